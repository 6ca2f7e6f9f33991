// How long a task should take: the worker's own scan timed on a sample of
// the task's portions, spread over it, and the result's bytes at the speed
// its file system was seen to write them.
#ifndef TARQ_RUN_TIME_H
#define TARQ_RUN_TIME_H

#include <string>

#include "tarq.h"

namespace tarq {

struct ScanSample {
  long long portions = 0;        // scanned
  double seconds_a_portion = 0;  // the scan and the check of its answer, on one core, `threads` at once
};

// Portions spread over the whole task (the first, then the middle one, then
// quarters...) scanned on `threads` threads at once, each to its own memory,
// and their answers checked as a run checks them, until budget_seconds have
// passed; at least one a thread, at most an eighth of them (or two a thread).
constexpr double kSampleBudgetSeconds = 0.02;
ScanSample sample_scan(const TaskParams& task, const GridCounts& grid, int threads,
                       double budget_seconds = kSampleBudgetSeconds);

struct RunTime {
  double start = 0;    // seconds the host has taken to come this far, as the run will again
  double compute = 0;  // seconds of the scans, spread over the slots
  double write = 0;    // seconds of the result to disk; 0 when its speed is not known
  // A result's last bytes reach the disk after the scans, at its sync
  // before the summary, and the answers are appended one by one on one
  // thread: on the tasks measured the sum came nearer than the longer. The
  // run's set-up and end (workers started, the library's set-up, threads
  // joined) took about as long again as the start, on the smallest tasks.
  double seconds() const { return 2 * start + compute + write; }
};

// A run syncs its result and its journal before its summary, however small.
constexpr int kSyncsAtTheEnd = 2;
// portions of the sample's cost on `slots` cores; bytes at bytes_per_second
// (0: not known), and the syncs at the end, each of sync_seconds.
RunTime run_time(const ScanSample& sample, long long portions, int slots, double bytes, double bytes_per_second,
                 double sync_seconds);

// "0.04 s", "12 s", "3 min 20 s", "2 h 05 min".
std::string duration_text(double seconds);

}  // namespace tarq

#endif

// The local engine's worker processes: each started in a process group of
// its own, its stdin, stdout and stderr pipes and a pidfd held by the host,
// and listed while it lives, so that a host ending through exit() leaves
// none behind.
#ifndef TARQ_WORKER_PROCESSES_H
#define TARQ_WORKER_PROCESSES_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "sys/posix.h"

namespace tarq {

// The descriptors a running worker holds in the host: its three pipes' ends and its pidfd.
constexpr int kDescriptorsPerWorker = 4;

struct StartedWorker {
  int slot = 0;
  pid_t pid = -1;
  Fd pidfd, in, out, err;  // in: open only for a long-lived worker
  std::chrono::steady_clock::time_point at;  // when it was started
  std::chrono::system_clock::time_point at_wall;  // one process a portion: once its text was written
  std::string error;  // why it could not be started; then nothing else is set
};

// Starts argv for slot (told to it in TARQ_SLOT): with text, one process a
// portion, the text on its stdin, which is then closed; without, a
// long-lived worker whose stdin stays open. Safe on several threads at once.
StartedWorker start_worker(const std::vector<std::string>& argv, int slot, const std::string* text);

// A worker reaped is no more to be killed at exit.
void forget_live_group(pid_t group);

// Makes sure the workers still running are killed when the host exits.
void kill_workers_at_exit();

}  // namespace tarq

#endif

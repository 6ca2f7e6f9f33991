// What a task will give before it runs: the portions, the root lines and
// the result's bytes, and whether the result's file system has room.
#ifndef TARQ_ESTIMATE_H
#define TARQ_ESTIMATE_H

#include <string>

#include "tarq.h"

namespace tarq {

struct ResultEstimate {
  long long portions = 0;
  double root_lines = 0;
  double bytes = 0;
};

// From the columns the workers scan (each cube's own, its faces shared
// with its neighbours) and where the sheet F = 0 lies in them: over up to
// kEstimateColumnsPerAxis columns along x and along y for the root lines,
// and kEstimateSamplesPerAxis for the bytes of their z. A sample of 1024
// by 1024 cost 10 ms of every run, a sixth of the default task's, for an
// error of 0.002 % where 256 by 256 gives 0.04 %.
constexpr long long kEstimateColumnsPerAxis = 1 << 20;
constexpr long long kEstimateSamplesPerAxis = 256;
ResultEstimate estimate_result(const TaskParams& task, const GridCounts& grid);

// "576 portions, about 749,000 root lines and 14.5 MB (14,539,008 bytes) expected"
std::string estimate_text(const ResultEstimate& estimate);

// The option that runs a task whose result will not fit.
constexpr char kNoSpaceCheckOption[] = "--no-space-check";

// "" when the file system of folder has bytes free, else the refusal,
// naming both figures and the option. Throws std::runtime_error when the
// free space cannot be read.
std::string space_refusal(double bytes, const std::string& folder);

// 14539008 as "14.5 MB", and as "14.5 MB (14,539,008 bytes)".
std::string bytes_text(double bytes);
std::string bytes_in_full(double bytes);

}  // namespace tarq

#endif

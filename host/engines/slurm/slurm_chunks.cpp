#include "engines/slurm/slurm_chunks.h"

#include <algorithm>

namespace tarq {

namespace {

// A Slurm element should hold seconds of work, not milliseconds: at the
// cost estimate's gigaflop and a core's measured speed on the worker,
// about this long; and a task spreads over at least this many elements.
// The speed is tarq-cli's in a whole run of task "-3 3 -6 6 0 1 0.002 100"
// on 15 cores (9,000 gigaflop in 1.8 s): its scan costs by the cube's
// columns, not by the cubesize³ calls that the estimate counts.
constexpr double kElementSeconds = 5;
constexpr double kWorkerGigaflopPerCoreSecond = 300;
constexpr long long kLeastElements = 32;

}  // namespace

int slurm_cpus(bool jobs_given, int jobs) { return jobs_given ? jobs : 1; }

int default_chunk(long long portions, double gigaflop, int cpus, int largest_array) {
  double by_cost = gigaflop > 0 ? kElementSeconds * kWorkerGigaflopPerCoreSecond * cpus / gigaflop : double(portions);
  long long spread = (portions + kLeastElements - 1) / kLeastElements;
  long long chunk = std::clamp<long long>(std::min<long long>(static_cast<long long>(by_cost), spread), 1, 100000);
  long long fitting = (portions + largest_array - 1) / std::max(1, largest_array);
  return static_cast<int>(std::max(chunk, fitting));
}

}  // namespace tarq

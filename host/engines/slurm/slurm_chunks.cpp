#include "engines/slurm/slurm_chunks.h"

#include <algorithm>
#include <cmath>

namespace tarq {

namespace {

// A core's speed on the worker, at the cost estimate's gigaflop: tarq-cli's
// in a whole run of task "-3 3 -6 6 0 1 0.002 100" on 15 cores (9,000
// gigaflop in 1.8 s); its scan costs by the cube's columns, not by the
// cubesize³ calls that the estimate counts.
constexpr double kWorkerGigaflopPerCoreSecond = 300;
// A node of the test cluster starts about one element every 3 s. An element
// holds at least twice that, so that spreading over the nodes pays; beyond
// one element a node, ten times that, so that starts cost a tenth.
constexpr double kElementStartSeconds = 3;
constexpr double kShortestElementSeconds = 2 * kElementStartSeconds;
constexpr double kLongElementSeconds = 10 * kElementStartSeconds;
// The largest --chunk, kept unless the array limit needs more.
constexpr long long kLargestChunk = 100000;

}  // namespace

int slurm_cpus(bool jobs_given, int jobs) { return jobs_given ? jobs : 1; }

int default_chunk(const ChunkInputs& in) {
  long long portions = std::max(1LL, in.portions);
  double element_seconds = portions * in.gigaflop / (kWorkerGigaflopPerCoreSecond * std::max(1, in.cpus));
  auto elements_of = [&](double seconds) { return static_cast<long long>(std::floor(element_seconds / seconds)); };
  long long elements = std::max(std::min<long long>(std::max(1, in.nodes), elements_of(kShortestElementSeconds)),
                                elements_of(kLongElementSeconds));
  elements = std::clamp(elements, 1LL, portions);
  long long chunk = std::min((portions + elements - 1) / elements, kLargestChunk);
  long long fitting = (portions + in.largest_array - 1) / std::max(1, in.largest_array);
  return static_cast<int>(std::max(chunk, fitting));
}

}  // namespace tarq

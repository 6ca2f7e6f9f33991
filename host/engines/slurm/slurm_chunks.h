// How a run's portions are spread over a Slurm job array: how many portions
// an element runs and on how many cores.
#ifndef TARQ_SLURM_CHUNKS_H
#define TARQ_SLURM_CHUNKS_H

namespace tarq {

// The cores each element asks for: --jobs when given, else one.
int slurm_cpus(bool jobs_given, int jobs);

// The portions an element runs when --chunk is not given: seconds of work at
// the cost estimate of `gigaflop` a portion, but never so many that the task
// spreads over fewer than a few dozen elements, and never so few that it
// needs more than largest_array elements.
int default_chunk(long long portions, double gigaflop, int cpus, int largest_array);

}  // namespace tarq

#endif

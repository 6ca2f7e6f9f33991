// How a run's portions are spread over a Slurm job array: how many portions
// an element runs and on how many cores.
#ifndef TARQ_SLURM_CHUNKS_H
#define TARQ_SLURM_CHUNKS_H

namespace tarq {

// The cores each element asks for: --jobs when given, else one.
int slurm_cpus(bool jobs_given, int jobs);

// What the default chunking weighs.
struct ChunkInputs {
  long long portions = 0;
  double gigaflop = 0;  // the cost estimate of one portion
  int cpus = 1;         // the cores an element asks for
  int nodes = 1;        // the cluster's nodes
  int largest_array = 1;
};

// The portions an element runs when --chunk is not given, from the task's
// whole work and the cluster's cost of starting an element: one element for
// a task of a few seconds, an element a node while each still holds several
// seconds of work, and elements of half a minute beyond that; never so few
// portions that the task needs more than largest_array elements.
int default_chunk(const ChunkInputs& in);

}  // namespace tarq

#endif

// The portion both worker benchmarks measure.
#ifndef TARQ_BENCH_CROSSED_CUBE_H
#define TARQ_BENCH_CROSSED_CUBE_H

#include <string>

#include "tarq.h"

// Portion 1 of a task over [0, 2]^2 x [0, 1]: a cube [0, 1]^3 that the root sheet crosses.
inline std::string crossed_cube_portion_text(int cubesize) {
  tarq::TaskParams task{0, 2, 0, 2, 0, 1, 1.0 / cubesize, cubesize};
  char text[tarq::kPortionTextCapacity];
  tarq::write_portion_text(text, task, *tarq::derive_grid(task), 1);
  return text;
}

#endif

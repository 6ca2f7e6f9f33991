/*
 * Rebuilds the coordinates a task's root lines can show and maps a printed coordinate back to its
 * place in the grid. TaskGrid first passes the task through a portion text, so that both axes
 * start from the values a worker reads and not from the host's own. Each GridAxis walks its cubes
 * once, in its constructor, and the lookups afterwards only read the two tables filled there.
 */
#include "results/task_grid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarq {

double as_printed(double v) {
  char text[kIntermediateTextCapacity];
  // Two roundings in turn: 12.3456789 becomes "12.345679" with six decimals, and reading that back
  // and printing it with six significant digits gives 12.3457.
  std::snprintf(text, sizeof text, "%lf", v);
  double rounded = 0;
  std::sscanf(text, "%lf", &rounded);
  std::snprintf(text, sizeof text, "%g", rounded);
  return std::strtod(text, nullptr);
}

GridAxis::GridAxis(double low, double high, double step, int cubesize, int cubes)
    : cubesize_(cubesize), cubes_(cubes), half_step_(step / 2) {
  walked_.assign(static_cast<std::size_t>(cubes), 0);
  // Each cube has cubesize + 1 slots, since its walk may also reach the first point of the next
  // cube. Slots the walk does not reach stay NAN.
  printed_.assign(static_cast<std::size_t>(cubes) * (cubesize + 1), NAN);
  for (int c = 0; c < cubes; ++c) {
    // As cube_origin places a cube along one axis.
    double origin = low + cubesize * (c * step);
    walk_axis(origin, high, step, cubesize, [&](long long i, double v) {
      printed_[static_cast<std::size_t>(c) * (cubesize + 1) + i] = as_printed(v);
      walked_[static_cast<std::size_t>(c)] = static_cast<int>(i) + 1;
    });
    if (walked_[c] > 0) points_ = std::max(points_, first(c) + walked_[c]);
  }
}

int GridAxis::kept(int c) const {
  long long end = c + 1 < cubes_ ? first(c + 1) : points_;
  // With a cubesize of 4 and walks of 5 points, cube 0 keeps 4 and the last cube all 5. The clamp
  // gives 0 for a cube that walked nothing.
  return static_cast<int>(std::clamp(end - first(c), 0LL, static_cast<long long>(walked_[c])));
}

double GridAxis::coordinate(long long index) const {
  // The last point belongs to no cube of its own: with 2 cubes of 4, index 8 divides to cube 2, is
  // limited to cube 1 and becomes its point 4.
  int c = static_cast<int>(std::min<long long>(index / cubesize_, cubes_ - 1));
  while (c > 0 && index - first(c) >= walked_[c]) --c;
  return printed_[static_cast<std::size_t>(c) * (cubesize_ + 1) + (index - first(c))];
}

int GridAxis::index_in(int c, double v, int hint) const {
  const double* walk = printed_.data() + static_cast<std::size_t>(c) * (cubesize_ + 1);
  if (hint >= 0 && hint < walked_[c] && walk[hint] == v) return hint;
  if (hint >= -1 && hint + 1 < walked_[c] && walk[hint + 1] == v) return hint + 1;
  const double* end = walk + walked_[c];
  const double* at = std::lower_bound(walk, end, v);
  // lower_bound gives the first coordinate not below v, and the one before it may be nearer: among
  // 0, 0.5 and 1, the value 0.7 lands on 1 and steps back to 0.5. The test below is written as a
  // negation so that a NaN is refused too.
  if (at == end || (at != walk && v - at[-1] < *at - v)) --at;
  if (at < walk || !(std::fabs(*at - v) <= half_step_)) return -1;
  return static_cast<int>(at - walk);
}

namespace {

// The task's values as the worker reads them from a portion text.
TaskParams carried_task(const TaskParams& task, const GridCounts& counts) {
  char text[kPortionTextCapacity];
  write_portion_text(text, task, counts, 1);
  Portion p;
  read_portion_text(std::string_view(text), p);
  return p.task;
}

}  // namespace

TaskGrid::TaskGrid(const TaskParams& task, const GridCounts& grid_counts)
    : carried(carried_task(task, grid_counts)),
      counts(grid_counts),
      x(carried.a1, carried.a2, carried.step, carried.cubesize, counts.n1),
      y(carried.b1, carried.b2, carried.step, carried.cubesize, counts.n2) {}

}  // namespace tarq

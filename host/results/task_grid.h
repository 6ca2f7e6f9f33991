// The grid of a task as its roots print it: for each axis, every cube's
// walk (the worker's own, from the values a portion text carries), each
// coordinate as a root line writes it.
#ifndef TARQ_TASK_GRID_H
#define TARQ_TASK_GRID_H

#include <vector>

#include "tarq.h"

namespace tarq {

// A coordinate as a root line prints it: six decimals, then "%g".
double as_printed(double v);

class GridAxis {
 public:
  GridAxis(double low, double high, double step, int cubesize, int cubes);

  int cubes() const { return cubes_; }
  // The grid's points along the axis, each a column index from 0.
  long long points() const { return points_; }
  // The first point of cube c.
  long long first(int c) const { return static_cast<long long>(c) * cubesize_; }
  // The points cube c keeps: all it scans but the last, which begins the next cube.
  int kept(int c) const;
  // Of the point at index: as the cube that keeps it prints it.
  double coordinate(long long index) const;
  // The index in cube c of the printed coordinate v, the nearest the cube
  // scans; -1 when v is not within half a step of one of them. hint, the
  // index found before, is looked at first, and the one after it: a scan's
  // lines come in that order.
  int index_in(int c, double v, int hint = -1) const;

 private:
  int cubesize_, cubes_;
  double half_step_;
  long long points_ = 0;
  std::vector<int> walked_;        // by cube: the points its walk reaches
  std::vector<double> printed_;    // by cube, cubesize + 1 each
};

struct TaskGrid {
  explicit TaskGrid(const TaskParams& task, const GridCounts& counts);
  TaskParams carried;  // the task as a portion text carries it to the worker
  GridCounts counts;
  GridAxis x, y;
};

}  // namespace tarq

#endif

// A finished result as its grid: the roots of each column, one slab of
// columns after the other along x (the columns one cube wide, every y),
// read on all cores and handed over in order. Each column is kept by one
// cube, the one in which it lies at the lowest x and y index (where the
// cube's walk begins, the copy least accumulated): a root on a face cubes
// share is taken from that cube's answer only, and its other copies,
// which can differ in the last digit, are passed over.
#ifndef TARQ_SLABS_H
#define TARQ_SLABS_H

#include <functional>
#include <vector>

#include "results/finished_result.h"
#include "results/task_grid.h"

namespace tarq {

struct Slab {
  int cube = 0;            // along x
  long long first_x = 0;   // the index of its first column
  int width = 0;           // its columns along x
  long long height = 0;    // the grid's points along y
  // The lowest root of each column, NaN for none; row by row, y the row.
  std::vector<double> z;
  struct Extra {
    int i;         // x index in the slab
    long long j;   // y index
    double z;
  };
  // The other roots of columns with several, by x, y and z.
  std::vector<Extra> extra;
  long long roots = 0;        // kept: z's values and the extra ones
  long long copies = 0;       // lines on faces kept by another cube
  long long portions = 0;     // read for this slab
  long long lines = 0;        // every root line read, copies too

  double& at(int i, long long j) { return z[static_cast<std::size_t>(j * width + i)]; }
  double at(int i, long long j) const { return z[static_cast<std::size_t>(j * width + i)]; }
};

// Reads every portion of result on `threads` threads and calls take(slab)
// on the calling thread for each slab in order of x, then progress() after
// each portion read (from the calling thread too). Memory: a few slabs.
void read_slabs(const FinishedResult& result, const TaskGrid& grid, int threads,
                const std::function<void(const Slab&)>& take, const std::function<void(long long portions)>& progress);

}  // namespace tarq

#endif

// The sheet seen from above, binned on all cores as a result is read: the
// highest z of the roots in each cell, NaN where a cell holds none.
#ifndef TARQ_RASTER_H
#define TARQ_RASTER_H

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarq {

struct Extent {
  double low = INFINITY, high = -INFINITY;
  void add(double v) {
    if (v < low) low = v;
    if (v > high) high = v;
  }
  void add(const Extent& e) {
    if (e.low > e.high) return;  // nothing seen
    add(e.low);
    add(e.high);
  }
};

// What a picture shows of a result.
struct Sheet {
  Extent x, y, z;
  long long lines = 0;           // root lines read
  long long distinct = -1;       // one a column, as an export keeps them; -1: not known (no journal)
  std::string task;              // empty: not known
  long width = 0, height = 0;    // the raster's cells
  double origin_x = 0, origin_y = 0, dx = 0, dy = 0;  // the first cell's centre and the cells' size
  std::vector<double> cells;     // row by row, from the lowest y up
};

// The plot area's width and height in pixels for a sheet of this extent.
using AreaFor = std::function<std::pair<double, double>(const Extent& x, const Extent& y)>;

// The sheet of a finished result through the journal in workdir, in one pass.
Sheet sheet_through_journal(const std::string& result, const std::string& workdir, const AreaFor& area);
// The sheet of a file of root lines, in two passes: the extent, then the cells.
Sheet sheet_of_lines(const std::string& result, const AreaFor& area);
// The sheet of a NetCDF export, from its grid.
Sheet sheet_of_netcdf(const std::string& file, const AreaFor& area);

}  // namespace tarq

#endif

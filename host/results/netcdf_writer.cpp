// NetCDF-4 by Debian's libnetcdf, following the CF conventions: the sheet
// as z(y, x) on the task's grid, deflated in chunks of one cube's columns.
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "results/export_formats.h"

namespace tarq {

namespace {

void check(int status, const std::string& what) {
  if (status != NC_NOERR) throw std::runtime_error("cannot write the NetCDF file (" + what + "): " + nc_strerror(status));
}

void put_text(int file, int var, const char* name, const std::string& text) {
  check(nc_put_att_text(file, var, name, text.size(), text.c_str()), name);
}

class NetcdfWriter : public ExportWriter {
 public:
  NetcdfWriter(const std::string& path, const TaskGrid& grid, const ExportSource& source) : grid_(grid) {
    check(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &file_), "create");
    define(source);
    check(nc_enddef(file_), "enddef");
    write_axis(x_, grid.x);
    write_axis(y_, grid.y);
  }
  ~NetcdfWriter() override {
    if (file_ >= 0) nc_close(file_);
  }

  void add(const Slab& slab) override {
    values_.assign(slab.z.begin(), slab.z.end());
    for (double& v : values_)
      if (std::isnan(v)) v = NC_FILL_DOUBLE;
    std::size_t start[2] = {0, static_cast<std::size_t>(slab.first_x)};
    std::size_t count[2] = {static_cast<std::size_t>(slab.height), static_cast<std::size_t>(slab.width)};
    if (!values_.empty()) check(nc_put_vara_double(file_, z_, start, count, values_.data()), "z");
    for (const Slab::Extra& e : slab.extra) add_extra(slab.first_x + e.i, e.j, e.z);
  }

  void finish(long long roots) override {
    check(nc_redef(file_), "redef");
    long long distinct = roots;
    check(nc_put_att_longlong(file_, NC_GLOBAL, "distinct_roots", NC_INT64, 1, &distinct), "distinct_roots");
    check(nc_enddef(file_), "enddef");
    int status = nc_close(file_);
    file_ = -1;
    check(status, "close");
  }

 private:
  void define(const ExportSource& source) {
    int dims[2];
    check(nc_def_dim(file_, "y", static_cast<std::size_t>(grid_.y.points()), &dims[0]), "y");
    check(nc_def_dim(file_, "x", static_cast<std::size_t>(grid_.x.points()), &dims[1]), "x");
    define_axis("y", dims[0], "Y", y_);
    define_axis("x", dims[1], "X", x_);
    check(nc_def_var(file_, "z", NC_DOUBLE, 2, dims, &z_), "z");
    std::size_t chunk[2] = {static_cast<std::size_t>(std::min<long long>(grid_.carried.cubesize, grid_.y.points())),
                            static_cast<std::size_t>(std::min<long long>(grid_.carried.cubesize, grid_.x.points()))};
    check(nc_def_var_chunking(file_, z_, NC_CHUNKED, chunk), "chunking");
    check(nc_def_var_deflate(file_, z_, 1, 1, 1), "deflate");
    double fill = NC_FILL_DOUBLE;
    check(nc_put_att_double(file_, z_, "_FillValue", NC_DOUBLE, 1, &fill), "_FillValue");
    put_text(file_, z_, "long_name", "z of the root of F(x, y, z) = 0 in the column (x, y)");
    put_text(file_, z_, "units", "1");
    put_text(file_, z_, "comment",
             "the lowest root of each grid column; a column without a root holds _FillValue. " +
                 std::string(kKeptCopyText));
    define_globals(source);
  }

  void define_axis(const char* name, int dim, const char* axis, int& var) {
    check(nc_def_var(file_, name, NC_DOUBLE, 1, &dim, &var), name);
    put_text(file_, var, "long_name", std::string(name) + " of the grid column, as the root lines print it");
    put_text(file_, var, "units", "1");
    put_text(file_, var, "axis", axis);
  }

  void define_globals(const ExportSource& source) {
    put_text(file_, NC_GLOBAL, "Conventions", "CF-1.8");
    put_text(file_, NC_GLOBAL, "title", "Roots of " + std::string(kFunctionText) + " = 0, task " + source.task);
    put_text(file_, NC_GLOBAL, "source", "tarq " + source.version);
    put_text(file_, NC_GLOBAL, "history", now() + " tarq-host export " + source.result);
    put_text(file_, NC_GLOBAL, "task", source.task);
    put_text(file_, NC_GLOBAL, "function", kFunctionText);
    put_text(file_, NC_GLOBAL, "tarq_version", source.version);
    put_text(file_, NC_GLOBAL, "kept_copy", kKeptCopyText);
    check(nc_put_att_double(file_, NC_GLOBAL, "step", NC_DOUBLE, 1, &source.step), "step");
    check(nc_put_att_int(file_, NC_GLOBAL, "cubesize", NC_INT, 1, &source.cubesize), "cubesize");
  }

  static std::string now() {
    char text[32];
    std::time_t t = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&t, &utc);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
  }

  void write_axis(int var, const GridAxis& axis) {
    std::vector<double> values(static_cast<std::size_t>(axis.points()));
    for (long long i = 0; i < axis.points(); ++i) values[static_cast<std::size_t>(i)] = axis.coordinate(i);
    check(nc_put_var_double(file_, var, values.data()), "coordinates");
  }

  // A column's roots beyond its lowest: three variables along their own dimension, made at the first.
  void add_extra(long long i, long long j, double z) {
    if (extra_x_ < 0) define_extra();
    std::size_t at = static_cast<std::size_t>(extras_++), one = 1;
    double x = grid_.x.coordinate(i), y = grid_.y.coordinate(j);
    check(nc_put_vara_double(file_, extra_x_, &at, &one, &x), "extra_x");
    check(nc_put_vara_double(file_, extra_y_, &at, &one, &y), "extra_y");
    check(nc_put_vara_double(file_, extra_z_, &at, &one, &z), "extra_z");
  }

  void define_extra() {
    check(nc_redef(file_), "redef");
    int dim;
    check(nc_def_dim(file_, "extra_root", NC_UNLIMITED, &dim), "extra_root");
    const char* names[3] = {"extra_x", "extra_y", "extra_z"};
    int* vars[3] = {&extra_x_, &extra_y_, &extra_z_};
    for (int k = 0; k < 3; ++k) {
      check(nc_def_var(file_, names[k], NC_DOUBLE, 1, &dim, vars[k]), names[k]);
      put_text(file_, *vars[k], "long_name",
               std::string(1, "xyz"[k]) + " of a root in a column that holds more than one (z holds its lowest)");
      put_text(file_, *vars[k], "units", "1");
    }
    check(nc_enddef(file_), "enddef");
  }

  const TaskGrid& grid_;
  int file_ = -1;
  int x_ = -1, y_ = -1, z_ = -1;
  int extra_x_ = -1, extra_y_ = -1, extra_z_ = -1;
  long long extras_ = 0;
  std::vector<double> values_;
};

}  // namespace

std::unique_ptr<ExportWriter> netcdf_writer(const std::string& path, const TaskGrid& grid, const ExportSource& source) {
  return std::make_unique<NetcdfWriter>(path, grid, source);
}

}  // namespace tarq

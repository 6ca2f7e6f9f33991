// NetCDF-4 by Debian's libnetcdf, following the CF conventions: the sheet
// as z(y, x) on the task's grid, deflated in chunks of one cube's columns.
// libnetcdf defines the file; the chunks of z are then shuffled and
// deflated on every core, as HDF5's own filters do it, and written whole
// through HDF5 (H5Dwrite_chunk): deflated by HDF5 on one thread, the export
// took twice the run's time on a 1.5 GB result.
#include <hdf5.h>
#include <netcdf.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "results/draft_file.h"
#include "results/export_formats.h"
#include "results/parallel.h"

namespace tarq {

namespace {

void check(int status, const std::string& what) {
  if (status != NC_NOERR) throw std::runtime_error("cannot write the NetCDF file (" + what + "): " + nc_strerror(status));
}

void check_hdf5(long long status, const std::string& what) {
  if (status < 0) throw std::runtime_error("cannot write the NetCDF file (" + what + ") through HDF5");
}

void put_text(int file, int var, const char* name, const std::string& text) {
  check(nc_put_att_text(file, var, name, text.size(), text.c_str()), name);
}

std::string now() {
  char text[32];
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The file as libnetcdf defines it: dimensions, coordinates, z's chunks and
// filters, the attributes; z itself is left to the chunks.
void define(const std::string& path, const TaskGrid& grid, const ExportSource& source, std::size_t chunk[2]) {
  int file = -1, dims[2], x = -1, y = -1, z = -1;
  check(nc_create(path.c_str(), NC_CLOBBER | NC_NETCDF4, &file), "create");
  // A variable with the same name as its dimension is what NetCDF readers take for that
  // dimension's coordinates.
  auto axis = [&](const char* name, long long points, const char* letter, int& dim, int& var) {
    check(nc_def_dim(file, name, static_cast<std::size_t>(points), &dim), name);
    check(nc_def_var(file, name, NC_DOUBLE, 1, &dim, &var), name);
    put_text(file, var, "long_name", std::string(name) + " of the grid column, as the root lines print it");
    put_text(file, var, "units", "1");
    put_text(file, var, "axis", letter);
  };
  // y is defined first so that z is laid out row by row with x running fastest, the order in which
  // pack fills a chunk.
  axis("y", grid.y.points(), "Y", dims[0], y);
  axis("x", grid.x.points(), "X", dims[1], x);
  check(nc_def_var(file, "z", NC_DOUBLE, 2, dims, &z), "z");
  check(nc_def_var_chunking(file, z, NC_CHUNKED, chunk), "chunking");
  // Shuffle on, deflate on, level 1. pack does this work itself and its bytes are stored as given,
  // so a filter changed here must be changed there too, or readers would undo the wrong steps.
  check(nc_def_var_deflate(file, z, 1, 1, 1), "deflate");
  // The same value pack puts in place of NaN; readers recognise an empty column by it.
  double fill = NC_FILL_DOUBLE;
  check(nc_put_att_double(file, z, "_FillValue", NC_DOUBLE, 1, &fill), "_FillValue");
  put_text(file, z, "long_name", "z of the root of F(x, y, z) = 0 in the column (x, y)");
  put_text(file, z, "units", "1");
  put_text(file, z, "comment",
           "the lowest root of each grid column; a column without a root holds _FillValue. " + std::string(kKeptCopyText));
  put_text(file, NC_GLOBAL, "Conventions", "CF-1.8");
  put_text(file, NC_GLOBAL, "title", "Roots of " + std::string(kFunctionText) + " = 0, task " + source.task);
  put_text(file, NC_GLOBAL, "source", "tarq " + source.version);
  put_text(file, NC_GLOBAL, "history", now() + " tarq-host export " + source.result);
  put_text(file, NC_GLOBAL, "task", source.task);
  put_text(file, NC_GLOBAL, "function", kFunctionText);
  put_text(file, NC_GLOBAL, "tarq_version", source.version);
  put_text(file, NC_GLOBAL, "kept_copy", kKeptCopyText);
  check(nc_put_att_double(file, NC_GLOBAL, "step", NC_DOUBLE, 1, &source.step), "step");
  check(nc_put_att_int(file, NC_GLOBAL, "cubesize", NC_INT, 1, &source.cubesize), "cubesize");
  check(nc_enddef(file), "enddef");
  for (auto [var, axis_of] : {std::pair<int, const GridAxis*>{x, &grid.x}, {y, &grid.y}}) {
    std::vector<double> values(static_cast<std::size_t>(axis_of->points()));
    for (long long i = 0; i < axis_of->points(); ++i) values[static_cast<std::size_t>(i)] = axis_of->coordinate(i);
    check(nc_put_var_double(file, var, values.data()), "coordinates");
  }
  // Closed before NetcdfWriter opens the same file through HDF5.
  check(nc_close(file), "close");
}

// One chunk of z as HDF5 stores it: its values, shuffled byte plane by
// byte plane (H5Z_FILTER_SHUFFLE), then deflated (H5Z_FILTER_DEFLATE, zlib).
struct Chunk {
  // Row, then column, of the chunk's first value, counted in the whole grid and not in the slab.
  hsize_t offset[2];
  std::vector<unsigned char> bytes;
};

// Fills a chunk of full size even at the grid's edge, since HDF5 stores chunks whole: places
// beyond the slab get the fill value, as do columns without a root. Runs on several threads at
// once, each call writing to its own chunk only.
void pack(const Slab& slab, std::size_t rows, std::size_t columns, Chunk& chunk) {
  std::size_t count = rows * columns;
  std::vector<unsigned char> planes(count * sizeof(double));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < columns; ++c) {
      long long row = static_cast<long long>(chunk.offset[0] + r);
      long long column = static_cast<long long>(chunk.offset[1] + c) - slab.first_x;
      double v = row < slab.height && column < slab.width ? slab.at(static_cast<int>(column), row) : NAN;
      if (std::isnan(v)) v = NC_FILL_DOUBLE;
      unsigned char bytes[sizeof(double)];
      std::memcpy(bytes, &v, sizeof v);  // in memory's order, as the shuffle takes them
      // Plane b holds byte b of every value. With 4 values in the chunk, byte 1 of the value at
      // row 0, column 2 goes to 1 * 4 + 0 + 2 = 6, after the four bytes of plane 0.
      for (std::size_t b = 0; b < sizeof(double); ++b) planes[b * count + r * columns + c] = bytes[b];
    }
  // The worst case for this input, so compress2 has room; it sets size to the length used, and the
  // second resize cuts the rest.
  uLongf size = compressBound(static_cast<uLong>(planes.size()));
  chunk.bytes.resize(size);
  if (compress2(chunk.bytes.data(), &size, planes.data(), static_cast<uLong>(planes.size()), 1) != Z_OK)
    throw std::runtime_error("cannot deflate a chunk of the NetCDF file");
  chunk.bytes.resize(size);
}

// The file passes between two libraries, one at a time: libnetcdf defines it and closes it, HDF5
// holds it open while add writes chunks, and finish closes HDF5 before libnetcdf opens it again
// for the root count and the extra roots. No add may follow finish, as z_ is closed by then.
class NetcdfWriter : public ExportWriter {
 public:
  NetcdfWriter(const std::string& path, const TaskGrid& grid, const ExportSource& source)
      : path_(path), grid_(grid), extra_(temp_folder() + "tarq-extra-") {
    // A chunk may not be larger than a fixed dimension: a cubesize of 64 on an axis of 40 points
    // gives chunks of 40.
    chunk_[0] = static_cast<std::size_t>(std::min<long long>(grid.carried.cubesize, grid.y.points()));
    chunk_[1] = static_cast<std::size_t>(std::min<long long>(grid.carried.cubesize, grid.x.points()));
    define(path, grid, source, chunk_);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // its errors are ours to tell
    file_ = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    check_hdf5(file_, "open");
    z_ = H5Dopen2(file_, "z", H5P_DEFAULT);
    check_hdf5(z_, "z");
  }
  // Closes what an export given up before finish left open; close_hdf5 sets both handles to -1, so
  // nothing is closed twice.
  ~NetcdfWriter() override {
    if (z_ >= 0) H5Dclose(z_);
    if (file_ >= 0) H5Fclose(file_);
  }

  void add(const Slab& slab) override {
    // The chunk columns the slab covers begin at its first column: slabs are one cube wide, chunks too.
    std::vector<Chunk> chunks;
    for (hsize_t row = 0; row < static_cast<hsize_t>(slab.height); row += chunk_[0])
      for (hsize_t column = static_cast<hsize_t>(slab.first_x); column < static_cast<hsize_t>(slab.first_x + slab.width);
           column += chunk_[1])
        chunks.push_back(Chunk{{row, column}, {}});
    // Packing is spread over the cores; the HDF5 calls below stay on the calling thread.
    on_all_cores(static_cast<long long>(chunks.size()), core_count(),
                 [&](long long i, int) { pack(slab, chunk_[0], chunk_[1], chunks[static_cast<std::size_t>(i)]); },
                 [](long long) {});
    // The 0 is the filter mask: no filter was skipped, so readers undo both.
    for (const Chunk& c : chunks)
      check_hdf5(H5Dwrite_chunk(z_, H5P_DEFAULT, 0, c.offset, c.bytes.size(), c.bytes.data()), "a chunk of z");
    for (const Slab::Extra& e : slab.extra) {
      // e.i counts from the slab's first column, e.j from the grid's first row.
      double row[3] = {grid_.x.coordinate(slab.first_x + e.i), grid_.y.coordinate(e.j), e.z};
      extra_.write_all(reinterpret_cast<const char*>(row), sizeof row);
      ++extras_;
    }
  }

  void finish(long long roots) override {
    close_hdf5();
    int file = -1;
    check(nc_open(path_.c_str(), NC_WRITE, &file), "open");
    check(nc_redef(file), "redef");
    long long distinct = roots;
    check(nc_put_att_longlong(file, NC_GLOBAL, "distinct_roots", NC_INT64, 1, &distinct), "distinct_roots");
    int vars[3] = {-1, -1, -1};
    if (extras_ > 0) define_extra(file, vars);
    check(nc_enddef(file), "enddef");
    if (extras_ > 0) copy_extra(file, vars);
    check(nc_close(file), "close");
  }

 private:
  void close_hdf5() {
    if (z_ >= 0) H5Dclose(z_);
    z_ = -1;
    if (file_ >= 0 && H5Fclose(file_) < 0) {
      // Cleared before the throw, or the destructor would close the handle again.
      file_ = -1;
      throw std::runtime_error("cannot write the NetCDF file " + path_ + " (close)");
    }
    file_ = -1;
  }

  // A column's roots beyond its lowest: three variables along a dimension of their own.
  static void define_extra(int file, int vars[3]) {
    int dim;
    // Grows as roots are written to it; entry i of the three variables is one root.
    check(nc_def_dim(file, "extra_root", NC_UNLIMITED, &dim), "extra_root");
    const char* names[3] = {"extra_x", "extra_y", "extra_z"};
    for (int k = 0; k < 3; ++k) {
      check(nc_def_var(file, names[k], NC_DOUBLE, 1, &dim, &vars[k]), names[k]);
      put_text(file, vars[k], "long_name",
               std::string(1, "xyz"[k]) + " of a root in a column that holds more than one (z holds its lowest)");
      put_text(file, vars[k], "units", "1");
    }
  }

  // Turns the x y z triples of the temporary file into three columns, 65536 roots (1.5 MiB) at a
  // time: 70000 roots go in batches of 65536 and 4464.
  void copy_extra(int file, const int vars[3]) const {
    constexpr std::size_t kRows = 1 << 16;
    std::vector<double> rows(kRows * 3), column(kRows);
    for (std::size_t at = 0; at < static_cast<std::size_t>(extras_);) {
      std::size_t want = std::min(kRows, static_cast<std::size_t>(extras_) - at);
      std::size_t got = read_some(extra_.fd(), reinterpret_cast<char*>(rows.data()), want * 3 * sizeof(double),
                                  "cannot read " + extra_.path(), static_cast<off_t>(at * 3 * sizeof(double)));
      // A short read may end inside a triple; only whole ones count and the rest is read again.
      // 100 bytes hold 4 roots of 24, and the next read starts at byte 96.
      std::size_t count = got / (3 * sizeof(double));
      if (count == 0) throw std::runtime_error("cannot read " + extra_.path() + ": it is shorter than written");
      for (int k = 0; k < 3; ++k) {
        for (std::size_t i = 0; i < count; ++i) column[i] = rows[i * 3 + static_cast<std::size_t>(k)];
        check(nc_put_vara_double(file, vars[k], &at, &count, column.data()), "extra roots");
      }
      at += count;
    }
  }

  std::string path_;
  // A reference: the grid must outlive the writer.
  const TaskGrid& grid_;
  std::size_t chunk_[2];
  hid_t file_ = -1, z_ = -1;
  DraftFile extra_;  // the extra roots as they come, x y z, until the end
  long long extras_ = 0;
};

}  // namespace

std::unique_ptr<ExportWriter> netcdf_writer(const std::string& path, const TaskGrid& grid, const ExportSource& source) {
  return std::make_unique<NetcdfWriter>(path, grid, source);
}

}  // namespace tarq

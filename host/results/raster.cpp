#include "results/raster.h"

#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "results/finished_result.h"
#include "results/parallel.h"
#include "results/root_lines.h"
#include "results/task_grid.h"
#include "tarq.h"

namespace tarq {

namespace {

// The cells of a sheet while threads bin roots into them, each keeping the
// highest z it was given. Cells are centred on grid points from the lowest
// x and y on, as large as a pixel of the plot area or as the grid's step,
// whichever is larger: a coarse grid shows no gaps between its columns,
// and a fine one costs no more than the picture has pixels.
class SharedCells {
 public:
  SharedCells(Sheet& sheet, double step_x, double step_y, std::pair<double, double> area, const std::string& name)
      : sheet_(sheet) {
    double span_x = sheet.x.high - sheet.x.low, span_y = sheet.y.high - sheet.y.low;
    if (!std::isfinite(span_x) || !std::isfinite(span_y)) throw std::runtime_error(name + " spans too wide a range to draw");
    double pixel = std::fmax(span_x / area.first, span_y / area.second);
    double cell_x = std::fmax(pixel, std::isfinite(step_x) ? step_x : 0);
    double cell_y = std::fmax(pixel, std::isfinite(step_y) ? step_y : 0);
    // A sheet that is one line or one point: its cells as wide as they are high.
    if (cell_x == 0) cell_x = cell_y;
    if (cell_y == 0) cell_y = cell_x;
    if (cell_x == 0) cell_x = cell_y = 1;
    sheet.width = std::lround(span_x / cell_x) + 1;
    sheet.height = std::lround(span_y / cell_y) + 1;
    sheet.origin_x = sheet.x.low;
    sheet.origin_y = sheet.y.low;
    sheet.dx = sheet.width > 1 ? span_x / static_cast<double>(sheet.width - 1) : cell_x;
    sheet.dy = sheet.height > 1 ? span_y / static_cast<double>(sheet.height - 1) : cell_y;
    count_ = static_cast<std::size_t>(sheet.width * sheet.height);
    cells_ = std::make_unique<std::atomic<double>[]>(count_);
    for (std::size_t i = 0; i < count_; ++i) cells_[i].store(NAN, std::memory_order_relaxed);
  }

  void add(Point p) {
    std::atomic<double>& cell = cells_[index(p.y, sheet_.origin_y, sheet_.dy, sheet_.height) * sheet_.width +
                                       index(p.x, sheet_.origin_x, sheet_.dx, sheet_.width)];
    double highest = cell.load(std::memory_order_relaxed);
    while (!(p.z <= highest) && !cell.compare_exchange_weak(highest, p.z, std::memory_order_relaxed)) {
    }
  }

  // Into the sheet, once every thread is done.
  void done() {
    sheet_.cells.resize(count_);
    for (std::size_t i = 0; i < count_; ++i) sheet_.cells[i] = cells_[i].load(std::memory_order_relaxed);
  }

 private:
  // Rounded half up by truncation: at or below -0.5 it is clamped anyway.
  static std::size_t index(double v, double low, double size, long count) {
    return static_cast<std::size_t>(std::clamp(static_cast<long>((v - low) / size + 0.5), 0L, count - 1));
  }

  Sheet& sheet_;
  std::size_t count_ = 0;
  std::unique_ptr<std::atomic<double>[]> cells_;
};

// What one thread has seen, on a cache line of its own.
struct alignas(64) Tally {
  Extent x, y, z;
  long long lines = 0, distinct = 0;
  double step_x = INFINITY, step_y = INFINITY;  // the smallest positive change from one line to the next
  Point last{NAN, NAN, NAN};
  void see(Point p) {
    x.add(p.x);
    y.add(p.y);
    z.add(p.z);
    double change_x = std::fabs(p.x - last.x), change_y = std::fabs(p.y - last.y);
    if (change_x > 0) step_x = std::min(step_x, change_x);
    if (change_y > 0) step_y = std::min(step_y, change_y);
    last = p;
    ++lines;
  }
};

Tally merged(const std::vector<Tally>& tallies) {
  Tally all;
  for (const Tally& t : tallies) {
    all.x.add(t.x);
    all.y.add(t.y);
    all.z.add(t.z);
    all.lines += t.lines;
    all.distinct += t.distinct;
    all.step_x = std::min(all.step_x, t.step_x);
    all.step_y = std::min(all.step_y, t.step_y);
  }
  return all;
}

}  // namespace

Sheet sheet_through_journal(const std::string& result, const std::string& workdir, const AreaFor& area) {
  FinishedResult finished(result, workdir);
  TaskGrid grid(finished.params(), finished.counts());
  Sheet sheet;
  sheet.task = finished.task();
  sheet.x = Extent{grid.x.coordinate(0), grid.x.coordinate(grid.x.points() - 1)};
  sheet.y = Extent{grid.y.coordinate(0), grid.y.coordinate(grid.y.points() - 1)};
  SharedCells cells(sheet, grid.carried.step, grid.carried.step, area(sheet.x, sheet.y), result);
  int threads = core_count();
  std::vector<Tally> tallies(static_cast<std::size_t>(threads));
  std::vector<std::vector<char>> buffers(static_cast<std::size_t>(threads));
  ReadProgress progress(finished.counts().maxPortionNumber);
  const GridCounts& counts = finished.counts();
  std::atomic<long long> lines_read{0};
  on_all_cores(
      counts.maxPortionNumber, threads,
      [&](long long item, int thread) {
        Tally& tally = tallies[static_cast<std::size_t>(thread)];
        long long before = tally.lines;
        CubeIndex cube = decode_portion(item + 1, counts.n2, counts.n3);
        int last_i = -1, last_j = -1;  // where the next line's column is looked for first
        finished.read_answer(static_cast<int>(item + 1), buffers[static_cast<std::size_t>(thread)],
                             [&](const char* begin, const char* end) {
                               return for_each_root(begin, end, [&](Point p) {
                                 int i = grid.x.index_in(cube.ix, p.x, last_i), j = grid.y.index_in(cube.jy, p.y, last_j);
                                 if (i < 0 || j < 0) return false;
                                 last_i = i;
                                 last_j = j;
                                 tally.see(p);
                                 tally.distinct += i < grid.x.kept(cube.ix) && j < grid.y.kept(cube.jy);
                                 cells.add(p);
                                 return true;
                               });
                             });
        lines_read += tally.lines - before;
      },
      [&](long long done) { progress.update(done, lines_read.load()); });
  progress.finish();
  Tally all = merged(tallies);
  if (all.lines == 0) throw std::runtime_error(result + " holds no root lines");
  sheet.z = all.z;
  sheet.lines = all.lines;
  sheet.distinct = all.distinct;
  cells.done();
  return sheet;
}

namespace {

// A file of root lines cut into pieces of whole lines, read on all cores.
class LinePieces {
 public:
  explicit LinePieces(const std::string& path) : path_(path), fd_(open_to_read(path)) {
    if (!fd_.open()) fail("cannot read the result file " + path);
    size_ = status_of(fd_, "cannot read the result file " + path).st_size;
  }
  long long count() const { return (size_ + kPiece - 1) / kPiece; }

  // Hands each root of the lines that begin in piece to visit; a line that
  // is not a root line is noted, and the first of the file named by failed().
  template <class Visit>
  void read(long long piece, std::vector<char>& buffer, Visit&& visit) {
    long long from = std::max(0LL, piece * kPiece - 1), to = std::min(size_, (piece + 1) * kPiece);
    buffer.resize(static_cast<std::size_t>(to - from + kOverhang));
    std::size_t held = read_at(buffer, from);
    const char* begin = buffer.data();
    const char* end = begin + held;
    if (piece > 0) {  // the line cut at the piece's start belongs to the piece before
      begin = static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(to - from)));
      if (begin == nullptr) return;
      ++begin;
    }
    const char* last = buffer.data() + (to - from) - 1;
    const char* newline = last < end ? static_cast<const char*>(std::memchr(last, '\n', static_cast<std::size_t>(end - last))) : nullptr;
    if (newline != nullptr) end = newline + 1;
    if (const char* bad = for_each_root(begin, end, visit)) {
      note(from + (bad - buffer.data()));
    } else if (newline == nullptr && from + static_cast<long long>(held) < size_) {
      const char* line = end;  // the start of the line that ran past the overhang
      while (line > begin && line[-1] != '\n') --line;
      note(from + (line - buffer.data()));
    }
  }

  // Throws naming the first line that is not a root line, if there was one.
  void failed() {
    if (first_bad_ < 0) return;
    std::vector<char> buffer(kPiece);
    long long line = 1;
    for (long long at = 0; at < first_bad_; at += kPiece) {
      std::size_t held = read_at(buffer, at);
      line += std::count(buffer.data(), buffer.data() + std::min<long long>(held, first_bad_ - at), '\n');
    }
    buffer.resize(60);
    std::size_t held = read_at(buffer, first_bad_);
    std::string start(buffer.data(), held);
    throw std::runtime_error(path_ + " line " + std::to_string(line) + " is not a root line: '" +
                             start.substr(0, start.find('\n')) + "'");
  }

 private:
  static constexpr long long kPiece = 1 << 20;
  // Far longer than any root line: a line that runs past it is not one.
  static constexpr long long kOverhang = 1 << 20;

  std::size_t read_at(std::vector<char>& buffer, long long at) const {
    std::size_t held = 0;
    while (held < buffer.size()) {
      std::size_t got = read_some(fd_, buffer.data() + held, buffer.size() - held, "cannot read the result file " + path_,
                                  at + static_cast<long long>(held));
      if (got == 0) break;
      held += got;
    }
    return held;
  }

  void note(long long offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_bad_ < 0 || offset < first_bad_) first_bad_ = offset;
  }

  std::string path_;
  Fd fd_;
  long long size_ = 0;
  std::mutex mutex_;
  long long first_bad_ = -1;
};

// One pass over every piece on all cores, each thread with its tally.
template <class See>
Tally each_root(LinePieces& pieces, See&& see) {
  int threads = core_count();
  std::vector<Tally> tallies(static_cast<std::size_t>(threads));
  std::vector<std::vector<char>> buffers(static_cast<std::size_t>(threads));
  on_all_cores(
      pieces.count(), threads,
      [&](long long piece, int thread) {
        Tally& tally = tallies[static_cast<std::size_t>(thread)];
        tally.last = Point{NAN, NAN, NAN};
        pieces.read(piece, buffers[static_cast<std::size_t>(thread)], [&](Point p) {
          see(tally, p);
          return true;
        });
      },
      [](long long) {});
  pieces.failed();
  return merged(tallies);
}

}  // namespace

Sheet sheet_of_lines(const std::string& result, const AreaFor& area) {
  LinePieces pieces(result);
  Tally survey = each_root(pieces, [](Tally& t, Point p) { t.see(p); });
  if (survey.lines == 0) throw std::runtime_error(result + " holds no root lines");
  Sheet sheet;
  sheet.x = survey.x;
  sheet.y = survey.y;
  sheet.z = survey.z;
  sheet.lines = survey.lines;
  SharedCells cells(sheet, survey.step_x, survey.step_y, area(sheet.x, sheet.y), result);
  Tally again = each_root(pieces, [&](Tally& t, Point p) {
    ++t.lines;
    cells.add(p);
  });
  if (again.lines != survey.lines) throw std::runtime_error(result + " changed while it was being read");
  cells.done();
  return sheet;
}

namespace {

void read_netcdf(int status, const std::string& file) {
  if (status != NC_NOERR) throw std::runtime_error("cannot read the NetCDF file " + file + ": " + nc_strerror(status));
}

std::vector<double> netcdf_values(int nc, const char* name, const std::string& file) {
  int var = -1, dim = -1;
  std::size_t length = 0;
  read_netcdf(nc_inq_varid(nc, name, &var), file);
  read_netcdf(nc_inq_vardimid(nc, var, &dim), file);
  read_netcdf(nc_inq_dimlen(nc, dim, &length), file);
  std::vector<double> values(length);
  if (length > 0) read_netcdf(nc_get_var_double(nc, var, values.data()), file);
  return values;
}

std::string netcdf_text(int nc, const char* name) {
  std::size_t length = 0;
  if (nc_inq_attlen(nc, NC_GLOBAL, name, &length) != NC_NOERR) return "";
  std::string text(length, '\0');
  if (nc_get_att_text(nc, NC_GLOBAL, name, text.data()) != NC_NOERR) return "";
  return text;
}

}  // namespace

// The grid's z read a band of rows at a time; the extra roots of columns
// with several, where there are any, with them.
Sheet sheet_of_netcdf(const std::string& file, const AreaFor& area) {
  int nc = -1;
  read_netcdf(nc_open(file.c_str(), NC_NOWRITE, &nc), file);
  std::unique_ptr<int, void (*)(int*)> closing(&nc, [](int* id) { nc_close(*id); });
  std::vector<double> xs = netcdf_values(nc, "x", file), ys = netcdf_values(nc, "y", file);
  if (xs.empty() || ys.empty()) throw std::runtime_error(file + " holds no grid");
  Sheet sheet;
  sheet.task = netcdf_text(nc, "task");
  sheet.x = Extent{xs.front(), xs.back()};
  sheet.y = Extent{ys.front(), ys.back()};
  double step_x = xs.size() > 1 ? (xs.back() - xs.front()) / static_cast<double>(xs.size() - 1) : INFINITY;
  double step_y = ys.size() > 1 ? (ys.back() - ys.front()) / static_cast<double>(ys.size() - 1) : INFINITY;
  SharedCells cells(sheet, step_x, step_y, area(sheet.x, sheet.y), file);
  int z = -1;
  read_netcdf(nc_inq_varid(nc, "z", &z), file);
  double fill = NC_FILL_DOUBLE;
  nc_get_att_double(nc, z, "_FillValue", &fill);
  auto add = [&](double x, double y, double v) {
    if (v == fill || std::isnan(v)) return;
    cells.add(Point{x, y, v});
    sheet.z.add(v);
    ++sheet.lines;
  };
  constexpr std::size_t kRows = 64;
  std::vector<double> band(kRows * xs.size());
  for (std::size_t row = 0; row < ys.size(); row += kRows) {
    std::size_t start[2] = {row, 0}, count[2] = {std::min(kRows, ys.size() - row), xs.size()};
    read_netcdf(nc_get_vara_double(nc, z, start, count, band.data()), file);
    for (std::size_t j = 0; j < count[0]; ++j)
      for (std::size_t i = 0; i < xs.size(); ++i) add(xs[i], ys[row + j], band[j * xs.size() + i]);
  }
  int extra = -1;
  if (nc_inq_varid(nc, "extra_z", &extra) == NC_NOERR) {
    std::vector<double> ex = netcdf_values(nc, "extra_x", file), ey = netcdf_values(nc, "extra_y", file),
                        ez = netcdf_values(nc, "extra_z", file);
    for (std::size_t k = 0; k < ez.size() && k < ex.size() && k < ey.size(); ++k) add(ex[k], ey[k], ez[k]);
  }
  if (sheet.lines == 0) throw std::runtime_error(file + " holds no roots");
  sheet.distinct = sheet.lines;
  cells.done();
  return sheet;
}

}  // namespace tarq

#include "results/plot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/plain_files.h"
#include "text/usage_error.h"
#include "sys/posix.h"
#include "sys/spawn.h"
#include "tarq.h"

namespace tarq {

namespace {

// The pictures gnuplot draws for us, by the extension of the picture's name.
struct PictureFormat {
  const char* extension;
  const char* terminal;   // gnuplot's terminal and its size
  const char* signature;  // how every such file begins
  const char* name;
};
constexpr PictureFormat kPictureFormats[] = {
    {".png", "pngcairo size 1000,800", "\x89PNG\r\n\x1a\n", "PNG"},
    {".svg", "svg size 1000,800", "<?xml", "SVG"},
    {".pdf", "pdfcairo size 10in,8in", "%PDF-", "PDF"},
};

bool ends_with_ignoring_case(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         std::equal(end.begin(), end.end(), text.end() - static_cast<std::ptrdiff_t>(end.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

const PictureFormat& format_of(const std::string& picture) {
  for (const PictureFormat& f : kPictureFormats)
    if (ends_with_ignoring_case(picture, f.extension)) return f;
  throw UsageError("cannot tell which picture to draw from the name " + picture +
                           ": it must end in .png, .svg or .pdf");
}

struct Extent {
  double low = INFINITY, high = -INFINITY;
  void add(double v) {
    low = std::min(low, v);
    high = std::max(high, v);
  }
};

// What the picture shows of a result file, found in one pass over it.
struct Survey {
  long long roots = 0;
  Extent x, y, z;
  // The smallest positive change of x and of y from one line to the next:
  // the grid's step, wherever two neighbouring columns both hold a root.
  double step_x = INFINITY, step_y = INFINITY;
};

// Reads the root lines of a file from start to end in blocks, in constant
// memory, handing each root to visit; throws naming the first line that is
// not a root line.
class RootReader {
 public:
  explicit RootReader(const std::string& result) : result_(result), fd_(open_to_read(result)) {
    if (!fd_.open()) fail("cannot read the result file " + result);
  }

  // Returns the number of lines read.
  template <class Visit>
  long long read_all(Visit visit) {
    long long lines = 0;
    std::size_t kept = 0;  // the start of a line cut by the block's end
    for (bool at_end = false; !at_end;) {
      std::size_t got = read_some(fd_, block_.data() + kept, block_.size() - kept, "cannot read the result file " + result_);
      at_end = got == 0;
      const char* begin = block_.data();
      const char* end = block_.data() + kept + got;
      for (;;) {
        const char* newline = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
        // The last line may lack its newline.
        if (newline == nullptr && !(at_end && begin < end)) break;
        const char* line_end = newline != nullptr ? newline : end;
        visit(parse(begin, line_end, ++lines));
        begin = newline != nullptr ? newline + 1 : end;
      }
      kept = end - begin;
      if (kept == block_.size()) refuse(begin, end, lines + 1);
      std::memmove(block_.data(), begin, kept);
    }
    return lines;
  }

 private:
  // "%g %g %g" as the worker writes it is read by from_chars; anything else
  // is decided by the rule the host has always applied, which is slower.
  // Both round to the nearest double, so they agree on every value.
  Point parse(const char* begin, const char* end, long long number) const {
    double v[3];
    const char* at = begin;
    bool plain = true;
    for (int i = 0; i < 3 && plain; ++i) {
      std::from_chars_result r = std::from_chars(at, end, v[i]);
      plain = r.ec == std::errc() && std::isfinite(v[i]) && (i == 2 ? r.ptr == end : r.ptr < end && *r.ptr == ' ');
      if (plain && i < 2) at = r.ptr + 1;
    }
    if (!plain) {
      std::string line(begin, end);
      char rest;
      if (std::sscanf(line.c_str(), "%lf %lf %lf %c", &v[0], &v[1], &v[2], &rest) != 3 || !std::isfinite(v[0]) ||
          !std::isfinite(v[1]) || !std::isfinite(v[2]))
        refuse(begin, end, number);
    }
    return Point{v[0], v[1], v[2]};
  }

  [[noreturn]] void refuse(const char* begin, const char* end, long long number) const {
    throw std::runtime_error(result_ + " line " + std::to_string(number) + " is not a root line: '" +
                             std::string(begin, std::min<std::ptrdiff_t>(end - begin, 60)) + "'");
  }

  const std::string& result_;
  Fd fd_;
  // Far longer than any root line: a line that fills it is not one.
  std::vector<char> block_ = std::vector<char>(1 << 20);
};

Survey survey_of(const std::string& result) {
  Survey s;
  Point last{NAN, NAN, NAN};
  s.roots = RootReader(result).read_all([&](Point p) {
    s.x.add(p.x);
    s.y.add(p.y);
    s.z.add(p.z);
    double dx = std::fabs(p.x - last.x), dy = std::fabs(p.y - last.y);
    if (dx > 0) s.step_x = std::min(s.step_x, dx);
    if (dy > 0) s.step_y = std::min(s.step_y, dy);
    last = p;
  });
  if (s.roots == 0) throw std::runtime_error(result + " holds no root lines");
  return s;
}

// The area a 1000x800 picture gives the sheet, in pixels, as gnuplot lays
// it out around the title, the axes' labels and the colour box.
constexpr double kPlotAreaWidth = 780, kPlotAreaHeight = 690;

// The sheet seen from above: the highest z of the roots in each cell, NaN
// where a cell holds none. Cells are centred on grid points from the lowest
// x and y on, as large as a pixel of the plot area or as the grid's step,
// whichever is larger: a coarse grid shows no gaps between its columns,
// and a fine one costs no more than the picture has pixels.
struct Raster {
  long width = 0, height = 0;
  double origin_x = 0, origin_y = 0, dx = 0, dy = 0;
  std::vector<double> z;  // row by row, from the lowest y up
};

Raster raster_of(const std::string& result, const Survey& s) {
  double span_x = s.x.high - s.x.low, span_y = s.y.high - s.y.low;
  if (!std::isfinite(span_x) || !std::isfinite(span_y))
    throw std::runtime_error(result + " spans too wide a range to draw");
  double pixel = std::fmax(span_x / kPlotAreaWidth, span_y / kPlotAreaHeight);
  double cell_x = std::fmax(pixel, std::isfinite(s.step_x) ? s.step_x : 0);
  double cell_y = std::fmax(pixel, std::isfinite(s.step_y) ? s.step_y : 0);
  // A sheet that is one line or one point: its cells as wide as they are high.
  if (cell_x == 0) cell_x = cell_y;
  if (cell_y == 0) cell_y = cell_x;
  if (cell_x == 0) cell_x = cell_y = 1;

  Raster r;
  r.width = std::lround(span_x / cell_x) + 1;
  r.height = std::lround(span_y / cell_y) + 1;
  r.origin_x = s.x.low;
  r.origin_y = s.y.low;
  r.dx = r.width > 1 ? span_x / static_cast<double>(r.width - 1) : cell_x;
  r.dy = r.height > 1 ? span_y / static_cast<double>(r.height - 1) : cell_y;
  r.z.assign(static_cast<std::size_t>(r.width * r.height), NAN);
  // Rounded half up by truncation: at or below -0.5 it is clamped anyway.
  auto cell = [](double v, double low, double size, long count) {
    return std::clamp(static_cast<long>((v - low) / size + 0.5), 0L, count - 1);
  };
  long long roots = RootReader(result).read_all([&](Point p) {
    double& highest = r.z[cell(p.y, r.origin_y, r.dy, r.height) * r.width + cell(p.x, r.origin_x, r.dx, r.width)];
    if (!(p.z <= highest)) highest = p.z;
  });
  if (roots != s.roots) throw std::runtime_error(result + " changed while it was being read");
  return r;
}

std::string title_of(const Survey& s) {
  char title[200];
  std::snprintf(title, sizeof title, "%lld roots over x %g to %g, y %g to %g; z from %g to %g", s.roots, s.x.low,
                s.x.high, s.y.low, s.y.high, s.z.low, s.z.high);
  return title;
}

// Run as "gnuplot -c": the raster's and the picture's paths and the title
// arrive as ARG1..ARG3, values that gnuplot never reads as commands; the
// script itself holds only numbers. The axes and the colour scale are fitted
// to the roots' extent, drawn as two invisible points, as gnuplot fitted them
// when it was given every root, not to the outer edges of the cells.
std::string script_for(const Survey& s, const Raster& r, const PictureFormat& format) {
  char text[2048];
  std::snprintf(text, sizeof text, R"(# tarq: the root sheet z = h(x, y) seen from above
set terminal %s font ",11"
set output ARG2
set title ARG3 noenhanced
set xlabel "x"
set ylabel "y"
set cblabel "z of the root"
set size ratio -1
set key off
set grid front lc rgb "#bbbbbb"
set palette defined (0 "#440154", 1 "#3b528b", 2 "#21908d", 3 "#5dc863", 4 "#fde725")
$extent << EOD
%.17g %.17g %.17g
%.17g %.17g %.17g
EOD
plot ARG1 binary array=(%ld,%ld) dx=%.17g dy=%.17g origin=(%.17g,%.17g) format='%%double' with image noautoscale, \
     $extent using 1:2:3 with points pointsize 0 linecolor palette
)",
                format.terminal, s.x.low, s.y.low, s.z.low, s.x.high, s.y.high, s.z.high, r.width, r.height, r.dx,
                r.dy, r.origin_x, r.origin_y);
  return text;
}

// gnuplot reads a file name that starts with '<' or '|' as a command to run,
// and "-", "+" or "" as special input; one that starts with '/' or "./" is
// always just a file.
std::string as_plain_file(const std::string& path) { return path.front() == '/' ? path : "./" + path; }

std::string folder_of(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// A file of a name nobody can guess, made where asked and removed again
// unless moved away: no planted file or symlink is ever written through.
class UniqueFile {
 public:
  // Made as "<prefix>XXXXXX" with the permissions any new file would get.
  explicit UniqueFile(const std::string& prefix) : path_(prefix + "XXXXXX") {
    fd_.reset(mkstemp(path_.data()));
    if (!fd_.open()) {
      int error = errno;
      path_.clear();
      fail("cannot make a file in " + folder_of(prefix), error);
    }
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_.get(), 0666 & ~mask);
  }
  ~UniqueFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;

  const std::string& path() const { return path_; }

  // Through the descriptor mkstemp opened, never by name again.
  void write_all(const char* data, std::size_t size) const {
    tarq::write_all(fd_, std::string_view(data, size), "cannot write " + path_);
  }

  // rename replaces whatever is at target, a symlink included, without following it.
  void move_to(const std::string& target) {
    if (std::rename(path_.c_str(), target.c_str()) != 0) fail("cannot move the picture to " + target);
    path_.clear();
  }

 private:
  std::string path_;
  Fd fd_;
};

std::string temp_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return std::string(tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp") + "/";
}

bool begins_with(const std::string& path, const std::string& signature) {
  std::ifstream in(path, std::ios::binary);
  std::string start(signature.size(), '\0');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  return in && start == signature;
}

// Runs gnuplot on the script; throws saying what went wrong, with the last
// line gnuplot wrote on stderr.
void run_gnuplot(const std::string& script, const std::string& data, const std::string& picture,
                 const PictureFormat& format, const std::string& title) {
  if (find_program("gnuplot").empty())
    throw std::runtime_error("gnuplot is not installed (Debian: apt-get install gnuplot-nox)");
  Captured gnuplot = run_captured({"gnuplot", "-c", script, as_plain_file(data), as_plain_file(picture), title});
  if (!ended_well(gnuplot.status)) {
    std::string said = gnuplot.err.substr(0, gnuplot.err.find_last_not_of('\n') + 1);
    said = said.substr(said.rfind('\n') + 1);
    throw std::runtime_error("gnuplot failed, " + describe_wait_status(gnuplot.status) +
                             (said.empty() ? "" : ": " + said));
  }
  if (!begins_with(picture, format.signature)) throw std::runtime_error(std::string("gnuplot wrote no ") + format.name);
}

}  // namespace

void check_picture_target(const std::string& result, const std::string& picture) {
  if (picture.empty()) throw UsageError("the picture needs a name, not ''");
  format_of(picture);
  // The picture is moved over its place by rename: a symbolic link there is
  // replaced, not followed, and so is never the result it names.
  struct stat target;
  if (::lstat(picture.c_str(), &target) == 0) {
    if (!S_ISREG(target.st_mode) && !S_ISLNK(target.st_mode))
      throw std::runtime_error("will not draw the picture over " + picture + ", which is " + file_kind(target.st_mode) +
                               ", not a regular file");
    struct stat input;
    if (!S_ISLNK(target.st_mode) && ::stat(result.c_str(), &input) == 0 && input.st_dev == target.st_dev &&
        input.st_ino == target.st_ino)
      throw std::runtime_error("will not draw the picture over " + picture + ": it is the result file " + result +
                               " itself");
  } else if (errno != ENOENT) {
    throw std::runtime_error("cannot see " + picture + ": " + std::strerror(errno));
  }
  std::string folder = folder_of(picture);
  if (::access(folder.c_str(), W_OK) != 0)
    throw std::runtime_error("cannot make a file in " + folder + ": " + std::strerror(errno));
}

void plot_result(const std::string& result, const std::string& picture) {
  if (result.empty()) throw std::runtime_error("plot needs a result file");
  check_picture_target(result, picture);
  const PictureFormat& format = format_of(picture);
  // Two streaming reads: the cells need the sheet's extent before its first
  // root is binned, and reading again is simpler than re-binning a raster
  // whenever the extent grows, and exact.
  Survey survey = survey_of(result);
  Raster raster = raster_of(result, survey);
  try {
    std::string script = script_for(survey, raster, format);
    UniqueFile script_file(temp_folder() + "tarq-plot-");
    script_file.write_all(script.data(), script.size());
    UniqueFile raster_file(temp_folder() + "tarq-raster-");
    raster_file.write_all(reinterpret_cast<const char*>(raster.z.data()), raster.z.size() * sizeof(double));
    // Drawn beside its place, then moved there whole: a failure leaves nothing that looks like a picture.
    UniqueFile draft(picture + ".");
    run_gnuplot(script_file.path(), raster_file.path(), draft.path(), format, title_of(survey));
    draft.move_to(picture);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("cannot plot " + result + ": " + e.what());
  }
}

}  // namespace tarq

#include "plot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "spawn.h"

namespace tarq {

namespace {

// Run as "gnuplot -c": the paths and the title arrive as ARG1..ARG3, values
// that gnuplot never reads as commands, whatever characters they hold.
constexpr char kScript[] = R"(# tarq: the root sheet z = h(x, y) seen from above
set terminal pngcairo size 1000,800 font ",11"
set output ARG2
set title ARG3 noenhanced
set xlabel "x"
set ylabel "y"
set cblabel "z of the root"
set size ratio -1
set key off
set grid front lc rgb "#bbbbbb"
set palette defined (0 "#440154", 1 "#3b528b", 2 "#21908d", 3 "#5dc863", 4 "#fde725")
plot ARG1 using 1:2:3 with points pointtype 5 pointsize 0.25 linecolor palette
)";

struct Extent {
  double low = INFINITY, high = -INFINITY;
  void add(double v) {
    low = std::fmin(low, v);
    high = std::fmax(high, v);
  }
};

// Reads every root line: three numbers, nothing else.
std::string title_of(const std::string& result) {
  std::ifstream in(result);
  if (!in) throw std::runtime_error("cannot read the result file " + result);
  Extent x, y, z;
  long long roots = 0;
  for (std::string line; std::getline(in, line);) {
    double v[3];
    char rest;
    if (std::sscanf(line.c_str(), "%lf %lf %lf %c", &v[0], &v[1], &v[2], &rest) != 3 || !std::isfinite(v[0]) ||
        !std::isfinite(v[1]) || !std::isfinite(v[2]))
      throw std::runtime_error(result + " line " + std::to_string(roots + 1) + " is not a root line: '" +
                               line.substr(0, 60) + "'");
    x.add(v[0]);
    y.add(v[1]);
    z.add(v[2]);
    ++roots;
  }
  if (roots == 0) throw std::runtime_error(result + " holds no root lines");
  char title[200];
  std::snprintf(title, sizeof title, "%lld roots over x %g to %g, y %g to %g; z from %g to %g", roots, x.low, x.high,
                y.low, y.high, z.low, z.high);
  return title;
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
    int fd = mkstemp(path_.data());
    if (fd < 0) {
      int error = errno;
      path_.clear();
      throw std::runtime_error("cannot make a file in " + folder_of(prefix) + ": " + std::strerror(error));
    }
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    fd_ = fd;
  }
  ~UniqueFile() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;

  const std::string& path() const { return path_; }

  // Through the descriptor mkstemp opened, never by name again.
  void write_all(const char* data, std::size_t size) const {
    for (std::size_t done = 0; done < size;) {
      ssize_t n = write(fd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
  }

  // rename replaces whatever is at target, a symlink included, without following it.
  void move_to(const std::string& target) {
    if (std::rename(path_.c_str(), target.c_str()) != 0)
      throw std::runtime_error("cannot move the picture to " + target + ": " + std::strerror(errno));
    path_.clear();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

std::string temp_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return std::string(tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp") + "/";
}

bool looks_like_png(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char signature[8] = {};
  in.read(signature, sizeof signature);
  return in && std::memcmp(signature, "\x89PNG\r\n\x1a\n", 8) == 0;
}

// Runs gnuplot on the script; throws saying what went wrong, with the last
// line gnuplot wrote on stderr.
void run_gnuplot(const std::string& script, const std::string& data, const std::string& png,
                 const std::string& title) {
  if (find_program("gnuplot").empty())
    throw std::runtime_error("gnuplot is not installed (Debian: apt-get install gnuplot-nox)");
  Captured gnuplot = run_captured({"gnuplot", "-c", script, as_plain_file(data), as_plain_file(png), title});
  if (gnuplot.status != 0) {
    std::string said = gnuplot.err.substr(0, gnuplot.err.find_last_not_of('\n') + 1);
    said = said.substr(said.rfind('\n') + 1);
    throw std::runtime_error("gnuplot failed, " + describe_wait_status(gnuplot.status) +
                             (said.empty() ? "" : ": " + said));
  }
  if (!looks_like_png(png)) throw std::runtime_error("gnuplot wrote no PNG");
}

}  // namespace

void plot_result(const std::string& result, const std::string& png) {
  if (result.empty() || png.empty()) throw std::runtime_error("plot needs a result file and a picture name");
  std::string title = title_of(result);
  try {
    UniqueFile script(temp_folder() + "tarq-plot-");
    script.write_all(kScript, sizeof kScript - 1);
    // Drawn beside its place, then moved there whole: a failure leaves nothing that looks like a picture.
    UniqueFile draft(png + ".");
    run_gnuplot(script.path(), result, draft.path(), title);
    draft.move_to(png);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("cannot plot " + result + ": " + e.what());
  }
}

}  // namespace tarq

#include "plot.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

extern char** environ;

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

bool looks_like_png(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char signature[8] = {};
  in.read(signature, sizeof signature);
  return in && std::memcmp(signature, "\x89PNG\r\n\x1a\n", 8) == 0;
}

// Runs gnuplot on the script; returns what went wrong, or "" if nothing did.
std::string run_gnuplot(const std::string& script, const std::string& data, const std::string& png,
                        const std::string& title) {
  std::string argv_text[] = {"gnuplot", "-c", script, data, png, title};
  char* argv[7] = {};
  for (int i = 0; i < 6; ++i) argv[i] = argv_text[i].data();
  pid_t pid;
  int failed = posix_spawnp(&pid, "gnuplot", nullptr, nullptr, argv, environ);
  if (failed == ENOENT) return "gnuplot is not installed (Debian: apt-get install gnuplot-nox)";
  if (failed != 0) return std::string("cannot start gnuplot: ") + std::strerror(failed);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "gnuplot failed";
  if (!looks_like_png(png)) return "gnuplot wrote no PNG";
  return "";
}

}  // namespace

void plot_result(const std::string& result, const std::string& png) {
  std::string title = title_of(result);
  // Drawn beside its place, then moved there whole: a failure leaves nothing that looks like a picture.
  std::string partial = png + ".partial";
  char script[] = "/tmp/tarq-plot-XXXXXX";
  int fd = mkstemp(script);
  if (fd < 0 || write(fd, kScript, sizeof kScript - 1) != static_cast<ssize_t>(sizeof kScript - 1))
    throw std::runtime_error(std::string("cannot write the plot script: ") + std::strerror(errno));
  close(fd);
  std::string failure = run_gnuplot(script, result, partial, title);
  unlink(script);
  if (failure.empty() && std::rename(partial.c_str(), png.c_str()) != 0)
    failure = "cannot move the picture to " + png + ": " + std::strerror(errno);
  if (!failure.empty()) {
    unlink(partial.c_str());
    throw std::runtime_error("cannot plot " + result + ": " + failure);
  }
}

}  // namespace tarq

#include "task/estimate.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "calc.h"
#include "scan.h"
#include "text/wording.h"

namespace tarq {

namespace {

double cube_start(const TaskParams& t, int axis, int c) {
  Point origin = cube_origin(t, CubeIndex{c, c, c});
  return axis == 0 ? origin.x : axis == 1 ? origin.y : origin.z;
}

double upper_bound(const TaskParams& t, int axis) { return axis == 0 ? t.a2 : axis == 1 ? t.b2 : t.c2; }

// The coordinates the workers visit along one axis, cube after cube: a
// cube's last plane is its neighbour's first, and so counts twice.
class AxisColumns {
 public:
  // t as the portion texts carry it to the workers.
  AxisColumns(const TaskParams& t, int axis, int cubes) : task_(t), axis_(axis), per_cube_(t.cubesize + 1LL) {
    double lo = cube_start(t, axis, 0), hi = upper_bound(t, axis);
    // Cubes ending a whole cube short of the bound hold all their points;
    // the others are walked as the worker walks them, by repeated addition.
    double whole = std::floor((hi - lo) / (t.cubesize * t.step)) - 1;
    whole_cubes_ = static_cast<long long>(std::clamp<double>(whole, 0, cubes));
    for (long long c = whole_cubes_; c < cubes; ++c) {
      double v = cube_start(t, axis, static_cast<int>(c));
      for (long long i = 0; i <= t.cubesize && v <= hi; ++i, v += t.step) tail_.push_back(v);
    }
  }
  long long count() const { return whole_cubes_ * per_cube_ + static_cast<long long>(tail_.size()); }
  double at(long long index) const {
    long long in_whole = whole_cubes_ * per_cube_;
    if (index >= in_whole) return tail_[static_cast<std::size_t>(index - in_whole)];
    return cube_start(task_, axis_, static_cast<int>(index / per_cube_)) +
           static_cast<double>(index % per_cube_) * task_.step;
  }

 private:
  const TaskParams& task_;
  int axis_;
  long long per_cube_;
  long long whole_cubes_;
  std::vector<double> tail_;
};

struct Sample {
  double coordinate;
  double weight;    // the columns it stands for
  int text_length;  // of its coordinate in a root line
};

// Every column, or `most` evenly spread, each for its share.
std::vector<Sample> samples_of(const AxisColumns& axis, long long most) {
  long long count = axis.count();
  long long taken = std::min(count, most);
  std::vector<Sample> samples;
  char text[kCoordinateTextCapacity];
  for (long long s = 0; s < taken; ++s) {
    auto index = static_cast<long long>((static_cast<double>(s) + 0.5) * static_cast<double>(count) / taken);
    double v = axis.at(index);
    samples.push_back(Sample{v, static_cast<double>(count) / taken, write_coordinate_text(v, text)});
  }
  return samples;
}

// The y columns ordered by their factor of the sheet, with running sums of
// their weights and of their texts' bytes: for one x, the columns whose
// sheet lies within a range of heights are one stretch of them.
class ColumnsByHeight {
 public:
  explicit ColumnsByHeight(const std::vector<Sample>& ys) {
    std::vector<std::pair<double, const Sample*>> order;
    for (const Sample& y : ys) order.emplace_back(y_factor(y.coordinate), &y);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    weights_.push_back(0);
    bytes_.push_back(0);
    for (const auto& [factor, y] : order) {
      factors_.push_back(factor);
      weights_.push_back(weights_.back() + y->weight);
      bytes_.push_back(bytes_.back() + y->weight * y->text_length);
    }
  }
  // The stretch of columns with low < factor < high.
  std::pair<std::size_t, std::size_t> between(double low, double high) const {
    auto begin = std::upper_bound(factors_.begin(), factors_.end(), low);
    auto end = std::lower_bound(begin, factors_.end(), high);
    return {static_cast<std::size_t>(begin - factors_.begin()), static_cast<std::size_t>(end - factors_.begin())};
  }
  double weight(std::pair<std::size_t, std::size_t> s) const { return weights_[s.second] - weights_[s.first]; }
  double bytes(std::pair<std::size_t, std::size_t> s) const { return bytes_[s.second] - bytes_[s.first]; }
  double factor(std::size_t i) const { return factors_[i]; }
  std::size_t count() const { return factors_.size(); }

 private:
  std::vector<double> factors_;
  std::vector<double> weights_, bytes_;  // of the first i columns
};

std::string three_digits(double v, const char* unit) {
  char text[32];
  std::snprintf(text, sizeof text, v < 9.995 ? "%.2f %s" : v < 99.95 ? "%.1f %s" : "%.0f %s", v, unit);
  return text;
}

std::string about(double n) {
  if (n < 1000) return grouped(std::llround(n));
  double unit = std::pow(10.0, std::floor(std::log10(n)) - 2);
  return grouped(std::llround(std::round(n / unit) * unit));
}

// The bytes of a root line's z, on average: the root's z is where the sheet
// is, and its text's bytes vary little, so a sparser sample of the columns
// that hold a root tells them. a_sheet: the sheet's height in one of those columns.
double z_bytes_a_line(const AxisColumns& x_axis, const AxisColumns& y_axis, double bottom, double top, double a_sheet) {
  std::vector<Sample> xs = samples_of(x_axis, kEstimateSamplesPerAxis);
  std::vector<double> y_factors;
  std::vector<Sample> sparse_ys = samples_of(y_axis, kEstimateSamplesPerAxis);
  for (const Sample& y : sparse_ys) y_factors.push_back(y_factor(y.coordinate));
  // The texts are written on every core, the sums made in one order as ever.
  std::vector<unsigned char> z_lengths(xs.size() * sparse_ys.size());
  std::atomic<std::size_t> next_row{0};
  auto write_rows = [&] {
    char row_text[kCoordinateTextCapacity];
    for (std::size_t i; (i = next_row++) < xs.size();) {
      double factor = x_factor(xs[i].coordinate);
      for (std::size_t j = 0; j < sparse_ys.size(); ++j) {
        double sheet = factor * y_factors[j];
        if (bottom < sheet && sheet < top)
          z_lengths[i * sparse_ys.size() + j] = static_cast<unsigned char>(write_coordinate_text(sheet, row_text));
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t h = 1; h < std::min<std::size_t>(std::thread::hardware_concurrency(), xs.size()); ++h)
    helpers.emplace_back(write_rows);
  write_rows();
  for (std::thread& helper : helpers) helper.join();
  char z_text[kCoordinateTextCapacity];
  double sampled_lines = 0, z_bytes = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    double factor = x_factor(xs[i].coordinate);
    for (std::size_t j = 0; j < sparse_ys.size(); ++j) {
      double sheet = factor * y_factors[j];
      if (!(bottom < sheet && sheet < top)) continue;
      double weight = xs[i].weight * sparse_ys[j].weight;
      sampled_lines += weight;
      z_bytes += weight * z_lengths[i * sparse_ys.size() + j];
    }
  }
  // A region of roots too narrow for the sparse sample: one of its texts.
  return sampled_lines > 0 ? z_bytes / sampled_lines : write_coordinate_text(a_sheet, z_text);
}

}  // namespace

ResultEstimate estimate_result(const TaskParams& task, const GridCounts& grid) {
  ResultEstimate estimate;
  estimate.portions = grid.maxPortionNumber;
  if (grid.maxPortionNumber < 1) return estimate;
  // The workers compute with the values as the portion text carries them.
  char text[kPortionTextCapacity];
  write_portion_text(text, task, grid, 1);
  Portion carried;
  read_portion_text(std::string_view(text), carried);
  const TaskParams& t = carried.task;

  AxisColumns z(t, 2, grid.n3);
  if (z.count() < 2) return estimate;
  // F = z - sheet rises with z: a column has its one root where the sheet
  // lies strictly between its lowest and highest point.
  double bottom = z.at(0), top = z.at(z.count() - 1);
  AxisColumns x_axis(t, 0, grid.n1), y_axis(t, 1, grid.n2);

  // Where the roots are, and the bytes of their x and y, over every column
  // (or as many as kEstimateColumnsPerAxis): the sheet is x's factor times y's.
  ColumnsByHeight ys(samples_of(y_axis, kEstimateColumnsPerAxis));
  double xy_bytes = 0;
  double a_sheet = 0;  // of one column with a root
  for (const Sample& x : samples_of(x_axis, kEstimateColumnsPerAxis)) {
    double factor = x_factor(x.coordinate);
    auto stretch = factor > 0 ? ys.between(bottom / factor, top / factor)
                   : bottom < 0 && 0 < top ? std::pair<std::size_t, std::size_t>{0, ys.count()}
                                           : std::pair<std::size_t, std::size_t>{0, 0};
    estimate.root_lines += x.weight * ys.weight(stretch);
    xy_bytes += x.weight * (ys.weight(stretch) * (x.text_length + 3) + ys.bytes(stretch));
    if (stretch.first < stretch.second) a_sheet = factor * ys.factor(stretch.first);
  }

  estimate.bytes = xy_bytes + estimate.root_lines * z_bytes_a_line(x_axis, y_axis, bottom, top, a_sheet);
  return estimate;
}

std::string bytes_text(double bytes) {
  const char* units[] = {"kB", "MB", "GB", "TB", "PB"};
  if (bytes < 1000) return grouped(std::llround(bytes)) + (std::llround(bytes) == 1 ? " byte" : " bytes");
  int unit = 0;
  double v = bytes / 1000;
  while (v >= 999.5 && unit < 4) v /= 1000, ++unit;
  return three_digits(v, units[unit]);
}

std::string bytes_in_full(double bytes) {
  std::string text = bytes_text(bytes);
  return bytes < 1000 ? text : text + " (" + grouped(std::llround(bytes)) + " bytes)";
}

std::string estimate_text(const ResultEstimate& e) {
  return grouped(e.portions) + (e.portions == 1 ? " portion" : " portions") + ", about " + about(e.root_lines) +
         (std::llround(e.root_lines) == 1 ? " root line" : " root lines") + " and " + bytes_in_full(e.bytes) +
         " expected";
}

std::string space_refusal(double bytes, const std::string& folder) {
  struct statvfs fs;
  if (statvfs(folder.c_str(), &fs) != 0)
    throw std::runtime_error("cannot read the free space of " + folder + ": " + std::strerror(errno));
  double free = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
  if (bytes <= free) return "";
  return "the result is expected to take about " + bytes_in_full(bytes) + ", but the file system of " + folder +
         " has " + bytes_in_full(free) + " free; free space there, give a larger step, or run anyway with " +
         kNoSpaceCheckOption;
}

}  // namespace tarq

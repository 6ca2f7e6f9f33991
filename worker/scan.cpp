#include "scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "calc.h"

namespace tarq {

namespace {

// Beyond this the per-axis tables would not pay for themselves; the literal
// scan of such a cube takes longer than anyone waits anyway.
constexpr long long kFastScanMaxCubesize = 1 << 20;

int sign_of(double v) {
  if (v > 0) return 1;
  if (v == 0) return 0;
  return -1;  // a value that is not a number counts as negative
}

// How far below the current z the root lies.
double interpolation_offset(double value, double previous, double step) {
  double sum = std::fabs(value) + std::fabs(previous);
  if (sum < 1e-6) return step * 0.5;
  return (std::fabs(value) * step) / sum;
}

// The coordinates one axis loop visits, reached by repeated addition.
std::vector<double> axis_points(double start, double bound, double step, int cubesize) {
  std::vector<double> points;
  double v = start;
  for (long long i = 0; i <= cubesize && v <= bound; ++i, v += step) points.push_back(v);
  return points;
}

// The six-decimal text of the largest double: a sign, its 309 integer
// digits, the point and six decimals (to_chars writes no NUL).
constexpr int kLargestDoubleIntegerDigits = std::numeric_limits<double>::max_exponent10 + 1;
constexpr int kSixDecimalTextCapacity = 1 + kLargestDoubleIntegerDigits + 1 + 6;

struct CoordinateText {
  char text[kCoordinateTextCapacity];
  int length;
};

CoordinateText coordinate_text(double v) {
  CoordinateText t;
  t.length = write_coordinate_text(v, t.text);
  return t;
}

}  // namespace

int write_coordinate_text(double v, char (&out)[kCoordinateTextCapacity]) {
  char fixed[kSixDecimalTextCapacity];
  std::to_chars_result end = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed, 6);
  double parsed = 0;
  std::from_chars(fixed, end.ptr, parsed);
  return static_cast<int>(std::to_chars(out, out + sizeof out, parsed, std::chars_format::general, 6).ptr - out);
}

Point portion_origin(const Portion& portion) {
  return cube_origin(portion.task, decode_portion(portion.n, portion.n2, portion.n3));
}

void literal_scan(const TaskParams& t, Point origin, Output& out) {
  char line[kRootLineCapacity];
  double x = origin.x;
  for (long long i = 0; i <= t.cubesize && x <= t.a2; ++i, x += t.step) {
    double y = origin.y;
    for (long long j = 0; j <= t.cubesize && y <= t.b2; ++j, y += t.step) {
      double z = origin.z;
      double previous = 0;
      int previous_sign = 0;
      for (long long k = 0; k <= t.cubesize && z <= t.c2; ++k, z += t.step) {
        double value = calc(x, y, z);
        int sign = sign_of(value);
        if (k > 0 && previous_sign * sign == -1) {
          int length = format_root_line(line, Point{x, y, z - interpolation_offset(value, previous, t.step)});
          out.append(line, static_cast<std::size_t>(length));
        }
        previous_sign = sign;
        previous = value;
      }
    }
  }
}

bool fast_scan_applies(const TaskParams& t, Point origin) {
  if (!(t.step > 0) || !std::isfinite(t.step) || t.cubesize > kFastScanMaxCubesize) return false;
  if (!std::isfinite(t.a2) || !std::isfinite(t.b2) || !std::isfinite(t.c2)) return false;
  return std::isfinite(origin.x) && std::isfinite(origin.y) && std::isfinite(origin.z);
}

// F = z - x_factor(x) * y_factor(y), and z - h never decreases as z grows, so
// the signs along a column run -...-, 0...0, +...+: a column holds at most
// one root, where its first positive value directly follows a negative one.
// The z coordinates are the same for every column of the cube.
void fast_scan(const TaskParams& t, Point origin, Output& out) {
  std::vector<double> xs = axis_points(origin.x, t.a2, t.step, t.cubesize);
  std::vector<double> ys = axis_points(origin.y, t.b2, t.step, t.cubesize);
  std::vector<double> zs = axis_points(origin.z, t.c2, t.step, t.cubesize);
  if (xs.empty() || zs.size() < 2) return;

  std::vector<double> y_factors(ys.size());
  std::vector<CoordinateText> y_texts(ys.size());
  for (std::size_t j = 0; j < ys.size(); ++j) {
    y_factors[j] = y_factor(ys[j]);
    y_texts[j] = coordinate_text(ys[j]);
  }

  char line[kRootLineCapacity];
  for (double x : xs) {
    double b = x_factor(x);
    CoordinateText x_text = coordinate_text(x);
    for (std::size_t j = 0; j < ys.size(); ++j) {
      double h = b * y_factors[j];
      // A height that is not a number makes every value of the column negative.
      auto first_positive = std::partition_point(zs.begin(), zs.end(), [h](double z) { return !(z - h > 0); });
      if (first_positive == zs.begin() || first_positive == zs.end()) continue;
      double value = *first_positive - h;
      double previous = *(first_positive - 1) - h;
      if (!(previous < 0)) continue;

      double root_z = *first_positive - interpolation_offset(value, previous, t.step);
      if (!std::isfinite(root_z)) {
        // An offset that overflowed: printf's spelling of inf and nan decides.
        out.append(line, static_cast<std::size_t>(format_root_line(line, Point{x, ys[j], root_z})));
        continue;
      }
      char* p = std::copy_n(x_text.text, x_text.length, line);
      *p++ = ' ';
      p = std::copy_n(y_texts[j].text, y_texts[j].length, p);
      *p++ = ' ';
      CoordinateText z_text = coordinate_text(root_z);
      p = std::copy_n(z_text.text, z_text.length, p);
      *p++ = '\n';
      out.append(line, static_cast<std::size_t>(p - line));
    }
  }
}

void scan(const TaskParams& task, Point origin, Output& out) {
  if (fast_scan_applies(task, origin))
    fast_scan(task, origin, out);
  else
    literal_scan(task, origin, out);
}

}  // namespace tarq

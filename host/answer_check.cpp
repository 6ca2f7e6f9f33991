#include "answer_check.h"

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tarq.h"

namespace tarq {

namespace {

constexpr std::size_t kQuotedLength = 60;

std::string quoted(std::string_view line) {
  std::string q(line.substr(0, kQuotedLength));
  for (char& c : q)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return "'" + q + (line.size() > kQuotedLength ? "...'" : "'");
}

std::string number_text(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// The values one axis of the cube takes, walked as the worker's scan walks
// it: never past the bound, so they lie in the box too.
struct Axis {
  double lo = 0, hi = 0;
  long long points = 0;
};

Axis axis_of(double origin, double bound, double step, int cubesize) {
  Axis a{origin, origin, 0};
  walk_axis(origin, bound, step, cubesize, [&a](long long, double v) {
    a.hi = v;
    ++a.points;
  });
  return a;
}

// How far a printed coordinate may lie outside the values it came from: the
// six-decimal rounding (5e-7), the six significant digits of %g (5e-6 of
// the value), and for z the last bits of the interpolation's arithmetic.
double slack(double bound, double step) {
  return 1e-6 + 1e-5 * std::fabs(bound) + 8 * DBL_EPSILON * std::fabs(bound) + 8 * DBL_EPSILON * std::fabs(step);
}

// F's x and y factors are at most 1, so |F| <= |z| + 1; its product with the
// step is where the interpolation can overflow to a non-finite root z.
bool interpolation_can_overflow(const Axis& z, double step) {
  return !(step * (std::max(std::fabs(z.lo), std::fabs(z.hi)) + 1) < DBL_MAX / 2);
}

// At most a root line per column; a byte count beyond size_t, which no answer reaches, saturates.
AnswerBounds bounds_of_columns(long long columns) {
  constexpr std::size_t kLongestLine = kRootLineCapacity - 1;
  std::size_t lines = static_cast<std::size_t>(std::max(columns, 0LL));
  return AnswerBounds{columns, lines > SIZE_MAX / kLongestLine ? SIZE_MAX : lines * kLongestLine};
}

struct Cube {
  Axis axes[3];
  double step = 0;
  AnswerBounds bounds;
};

// A coordinate as %g writes it: read, then written again to compare.
bool read_any_coordinate(const char* begin, const char* end, double& v) {
  std::from_chars_result r = std::from_chars(begin, end, v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != end) return false;
  char canonical[32];
  char* canonical_end = std::to_chars(canonical, canonical + sizeof canonical, v, std::chars_format::general, 6).ptr;
  return canonical_end - canonical == end - begin && std::memcmp(canonical, begin, static_cast<std::size_t>(end - begin)) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one coordinate of [begin, end): it must be the text "%g" writes. The
// common form without an exponent is checked by its digits alone (at most six
// significant ones, no zero ending a fraction, the point where %g puts it),
// which is exact: such a text is what %g writes for the double it reads as.
bool read_coordinate(const char* begin, const char* end, double& v) {
  const char* p = begin;
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  const char* whole = p;
  while (p < end && is_digit(*p)) ++p;
  std::ptrdiff_t whole_digits = p - whole;
  const char* fraction = p;
  bool point = p < end && *p == '.';
  if (point) {
    fraction = ++p;
    while (p < end && is_digit(*p)) ++p;
  }
  std::ptrdiff_t fraction_digits = p - fraction;
  if (p != end || whole_digits == 0) return read_any_coordinate(begin, end, v);
  if (point && (fraction_digits == 0 || end[-1] == '0')) return false;
  std::ptrdiff_t significant;
  if (*whole == '0') {
    if (whole_digits > 1) return false;
    const char* first = fraction;
    while (first < end && *first == '0') ++first;
    if (first - fraction > 3) return false;  // %g writes 0.0001, but 1e-05
    significant = end - first;
  } else {
    if (whole_digits > 6) return false;  // %g writes 100000, but 1e+06
    significant = whole_digits + fraction_digits;
  }
  if (significant > 6) return false;
  // At most ten digits in all: exact as an integer, and one division by an
  // exact power of ten rounds as reading the text does.
  double digits = 0;
  for (const char* d = whole; d < end; ++d)
    if (*d != '.') digits = digits * 10 + (*d - '0');
  static const double kPowers[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
  v = digits / kPowers[fraction_digits];
  if (negative) v = -v;
  return true;
}

// "" or why the line (without its newline) is no root line of the cube.
std::string check_line(const Cube& cube, const char* begin, const char* end) {
  static const char* const kAxisNames[] = {"x", "y", "z"};
  const char* field = begin;
  for (int i = 0; i < 3; ++i) {
    const char* field_end = end;
    if (i < 2) {
      field_end = static_cast<const char*>(std::memchr(field, ' ', static_cast<std::size_t>(end - field)));
      if (field_end == nullptr) return "is not three numbers with single blanks";
    }
    double v;
    if (!read_coordinate(field, field_end, v)) return "is not three numbers as %g writes them";
    const Axis& axis = cube.axes[i];
    bool non_finite_allowed = i == 2 && interpolation_can_overflow(axis, cube.step);
    if (!std::isfinite(v) ? !non_finite_allowed
                          : !(v >= axis.lo - slack(axis.lo, cube.step) && v <= axis.hi + slack(axis.hi, cube.step)))
      return std::string("has ") + kAxisNames[i] + " " + number_text(v) + " outside the cube's [" +
             number_text(axis.lo) + ", " + number_text(axis.hi) + "]";
    field = field_end + 1;
  }
  return "";
}

// The cube of the portion, or why the text describes none.
std::string cube_of(std::string_view portion_text, Cube& cube) {
  Portion p;
  int fields = read_portion_text(portion_text, p);
  const TaskParams& t = p.task;
  // Within the limits the library sets a task: a cube and a grid of at most 2^31 each, squares first.
  long long cube_face = static_cast<long long>(t.cubesize) * t.cubesize;
  long long grid_plane = static_cast<long long>(p.n1) * p.n2;
  if (fields != 12 || t.cubesize < 1 || !fits_int32(cube_face) || !fits_int32(cube_face * t.cubesize) || p.n1 < 1 ||
      p.n2 < 1 || p.n3 < 1 || !fits_int32(grid_plane) || !fits_int32(grid_plane * p.n3) || p.n < 1 ||
      p.n > grid_plane * p.n3 || !(t.step >= 0))
    return "the portion text " + quoted(portion_text) + " describes no cube";
  Point origin = cube_origin(t, decode_portion(p.n, p.n2, p.n3));
  cube.axes[0] = axis_of(origin.x, t.a2, t.step, t.cubesize);
  cube.axes[1] = axis_of(origin.y, t.b2, t.step, t.cubesize);
  cube.axes[2] = axis_of(origin.z, t.c2, t.step, t.cubesize);
  cube.step = t.step;
  cube.bounds = bounds_of_columns(cube.axes[0].points * cube.axes[1].points);
  return "";
}

}  // namespace

AnswerBounds answer_bounds(const TaskParams& task) {
  long long side = std::max(task.cubesize + 1LL, 0LL);
  return bounds_of_columns(side * side);
}

std::string check_answer(std::string_view portion_text, std::string_view answer) {
  Cube cube;
  if (std::string why = cube_of(portion_text, cube); !why.empty()) return why;
  const char* p = answer.data();
  const char* end = p + answer.size();
  for (long long line = 1; p < end; ++line) {
    const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    std::string_view text(p, static_cast<std::size_t>((newline != nullptr ? newline : end) - p));
    if (line > cube.bounds.max_lines)
      return "more than the " + std::to_string(cube.bounds.max_lines) + " lines its cube has columns for, line " +
             std::to_string(line) + " " + quoted(text);
    if (newline == nullptr) return "line " + std::to_string(line) + " does not end with a newline: " + quoted(text);
    if (std::string why = check_line(cube, p, newline); !why.empty())
      return "line " + std::to_string(line) + " " + quoted(text) + " " + why;
    p = newline + 1;
  }
  return "";
}

}  // namespace tarq

#include "task/answer_check.h"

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

// A coordinate as %g writes it: read, then written again to compare.
bool read_any_coordinate(const char* begin, const char* end, double& v) {
  std::from_chars_result r = std::from_chars(begin, end, v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != end) return false;
  char canonical[32];
  char* canonical_end = std::to_chars(canonical, canonical + sizeof canonical, v, std::chars_format::general, 6).ptr;
  return canonical_end - canonical == end - begin && std::memcmp(canonical, begin, static_cast<std::size_t>(end - begin)) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number read from its digits: +-digits * 10^exponent, digits below 2^53
// and |exponent| at most kMostExponent, so that both are exact doubles and
// one multiplication or division rounds as reading the text does.
struct Decimal {
  std::uint64_t digits = 0;
  int exponent = 0;
  bool negative = false;
};
constexpr int kMostExponent = 22;
const double kPowersOfTen[] = {1,    1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Per exponent from -kMostExponent on, the digits a coordinate may have.
struct DigitBounds {
  double low[2 * kMostExponent + 1], high[2 * kMostExponent + 1];
};

struct Cube {
  Axis axes[3];
  double step = 0;
  AnswerBounds bounds;
  // Per axis, made once: the range a printed coordinate may take, and
  // whether it may be no finite number.
  double low[3] = {0, 0, 0}, high[3] = {0, 0, 0};
  bool non_finite_allowed[3] = {false, false, false};
  DigitBounds digit_bounds[3];
};

double value_of(const Decimal& d) {
  auto digits = static_cast<double>(d.digits);
  double v = d.exponent >= 0 ? digits * kPowersOfTen[d.exponent] : digits / kPowersOfTen[-d.exponent];
  return d.negative ? -v : v;
}

// A bound of an axis in units of 10^exponent, moved inward past the one
// rounding of its scaling (by ten times that rounding's most), so that
// digits at or inside it are surely in range; an infinity that takes none
// where the scaled bound is no normal number, whose rounding is no longer
// relative.
double digits_bound(double bound, int exponent, double inward) {
  double scaled = exponent >= 0 ? bound / kPowersOfTen[exponent] : bound * kPowersOfTen[-exponent];
  if (!std::isnormal(scaled)) return inward > 0 ? HUGE_VAL : -HUGE_VAL;
  return scaled + inward * std::fabs(scaled) * 1e-15;
}

// Whether the value of d surely lies in the axis's range, by its digits
// alone against the bounds scaled to its exponent. False says only "not surely".
bool surely_within(const DigitBounds& bounds, const Decimal& d) {
  auto digits = static_cast<double>(d.digits);  // below 2^53: exact
  if (d.negative) digits = -digits;
  int e = d.exponent + kMostExponent;
  return digits >= bounds.low[e] && digits <= bounds.high[e];
}

// The sign, digits and point a coordinate begins with, read up to the first
// other byte of [begin, limit): the one pass over its digits, which are
// summed as they go by (wrapping past 19 of them, more than any text taken has).
struct Mantissa {
  const char* whole = nullptr;
  const char* fraction = nullptr;  // past the point, or where the whole digits end
  const char* stop = nullptr;
  bool negative = false;
  bool point = false;
  std::uint64_t digits = 0;
};

Mantissa scan_mantissa(const char* begin, const char* limit) {
  Mantissa m;
  const char* p = begin;
  m.negative = p < limit && *p == '-';
  if (m.negative) ++p;
  m.whole = p;
  std::uint64_t digits = 0;
  while (p < limit && is_digit(*p)) digits = digits * 10 + static_cast<std::uint64_t>(*p++ - '0');
  m.fraction = p;
  m.point = p < limit && *p == '.';
  if (m.point) {
    m.fraction = ++p;
    while (p < limit && is_digit(*p)) digits = digits * 10 + static_cast<std::uint64_t>(*p++ - '0');
  }
  m.stop = p;
  m.digits = digits;
  return m;
}

// The exponent form %g writes for a value below 1e-4 or from 1e+6 on, read
// from its digits where that is plain: "d[.ddddd]e+XX" with no zero ending
// the fraction and two exponent digits, or three without a leading zero.
// False: let the general reading decide.
bool read_exponent_form(const Mantissa& m, const char* end, Decimal& d) {
  const char* whole = m.whole;
  const char* point_end = m.stop;
  const char* p = m.stop;
  std::ptrdiff_t fraction_digits = point_end - m.fraction;
  if (point_end - whole != (m.point ? fraction_digits + 2 : 1) || *whole == '0') return false;
  if (m.point && (fraction_digits == 0 || point_end[-1] == '0')) return false;
  if (fraction_digits > 5 || end - p < 4 || *p != 'e' || (p[1] != '-' && p[1] != '+')) return false;
  const char* first = p + 2;
  std::ptrdiff_t exponent_digits = end - first;
  if (exponent_digits > 3 || (exponent_digits == 3 && *first == '0')) return false;
  int exponent = 0;
  for (const char* e = first; e < end; ++e) {
    if (!is_digit(*e)) return false;
    exponent = exponent * 10 + (*e - '0');
  }
  if (p[1] == '-') exponent = -exponent;
  if (exponent >= -4 && exponent < 6) return false;  // %g writes these without an exponent
  int scale = exponent - static_cast<int>(fraction_digits);
  if (scale < -kMostExponent || scale > kMostExponent) return false;
  d.digits = m.digits;
  d.exponent = scale;
  return true;
}

enum class Reading { kDecimal, kOther, kRefused };

// Reads one coordinate, scanned as m and ending at end, which must be the text "%g"
// writes. The common forms are checked by their digits alone (at most six
// significant ones, no zero ending a fraction, the point where %g puts it,
// the exponent where %g writes one), which is exact: such a text is what %g
// writes for the double it reads as. kOther: the general reading decides.
Reading read_decimal(const Mantissa& m, const char* end, Decimal& d) {
  d.negative = m.negative;
  const char* whole = m.whole;
  const char* fraction = m.fraction;
  std::ptrdiff_t whole_digits = (m.point ? fraction - 1 : fraction) - whole;
  std::ptrdiff_t fraction_digits = m.stop - fraction;
  if (m.stop != end || whole_digits == 0) {
    if (whole_digits > 0 && read_exponent_form(m, end, d)) return Reading::kDecimal;
    return Reading::kOther;
  }
  if (m.point && (fraction_digits == 0 || end[-1] == '0')) return Reading::kRefused;
  std::ptrdiff_t significant;
  if (*whole == '0') {
    if (whole_digits > 1) return Reading::kRefused;
    const char* first = fraction;
    while (first < end && *first == '0') ++first;
    if (first - fraction > 3) return Reading::kRefused;  // %g writes 0.0001, but 1e-05
    significant = end - first;
  } else {
    if (whole_digits > 6) return Reading::kRefused;  // %g writes 100000, but 1e+06
    significant = whole_digits + fraction_digits;
  }
  if (significant > 6) return Reading::kRefused;
  // At most ten digits in all.
  d.digits = m.digits;
  d.exponent = -static_cast<int>(fraction_digits);
  return Reading::kDecimal;
}

// "" or why the line (without its newline) is no root line of the cube.
std::string check_line(const Cube& cube, const char* begin, const char* end) {
  static const char* const kAxisNames[] = {"x", "y", "z"};
  const char* field = begin;
  for (int i = 0; i < 3; ++i) {
    Mantissa m = scan_mantissa(field, end);
    // No blank is among the bytes scanned: the first one after them ends the field.
    const char* field_end = end;
    if (i < 2) {
      field_end = m.stop < end && *m.stop == ' '
                      ? m.stop
                      : static_cast<const char*>(std::memchr(m.stop, ' ', static_cast<std::size_t>(end - m.stop)));
      if (field_end == nullptr) return "is not three numbers with single blanks";
    }
    Decimal d;
    double v;
    Reading reading = read_decimal(m, field_end, d);
    if (reading == Reading::kRefused || (reading == Reading::kOther && !read_any_coordinate(field, field_end, v)))
      return "is not three numbers as %g writes them";
    field = field_end + 1;
    if (reading == Reading::kDecimal) {
      if (surely_within(cube.digit_bounds[i], d)) continue;
      v = value_of(d);
    }
    if (!std::isfinite(v) ? !cube.non_finite_allowed[i] : !(v >= cube.low[i] && v <= cube.high[i]))
      return std::string("has ") + kAxisNames[i] + " " + number_text(v) + " outside the cube's [" +
             number_text(cube.axes[i].lo) + ", " + number_text(cube.axes[i].hi) + "]";
  }
  return "";
}

// The cube of the portion, or false when its numbers describe none.
bool cube_of(const Portion& p, Cube& cube) {
  const TaskParams& t = p.task;
  // Within the limits the library sets a task: a cube and a grid of at most 2^31 each, squares first.
  long long cube_face = static_cast<long long>(t.cubesize) * t.cubesize;
  long long grid_plane = static_cast<long long>(p.n1) * p.n2;
  if (t.cubesize < 1 || !fits_int32(cube_face) || !fits_int32(cube_face * t.cubesize) || p.n1 < 1 || p.n2 < 1 ||
      p.n3 < 1 || !fits_int32(grid_plane) || !fits_int32(grid_plane * p.n3) || p.n < 1 || p.n > grid_plane * p.n3 ||
      !(t.step >= 0))
    return false;
  Point origin = cube_origin(t, decode_portion(p.n, p.n2, p.n3));
  cube.axes[0] = axis_of(origin.x, t.a2, t.step, t.cubesize);
  cube.axes[1] = axis_of(origin.y, t.b2, t.step, t.cubesize);
  cube.axes[2] = axis_of(origin.z, t.c2, t.step, t.cubesize);
  cube.step = t.step;
  cube.bounds = bounds_of_columns(cube.axes[0].points * cube.axes[1].points);
  for (int i = 0; i < 3; ++i) {
    const Axis& axis = cube.axes[i];
    cube.low[i] = axis.lo - slack(axis.lo, cube.step);
    cube.high[i] = axis.hi + slack(axis.hi, cube.step);
    cube.non_finite_allowed[i] = i == 2 && interpolation_can_overflow(axis, cube.step);
  }
  return true;
}

// The bounds by exponent, 270 scalings: made only for an answer with lines,
// since most portions of a task have no root and their answers none.
void add_digit_bounds(Cube& cube) {
  for (int i = 0; i < 3; ++i)
    for (int e = -kMostExponent; e <= kMostExponent; ++e) {
      cube.digit_bounds[i].low[e + kMostExponent] = digits_bound(cube.low[i], e, 1);
      cube.digit_bounds[i].high[e + kMostExponent] = digits_bound(cube.high[i], e, -1);
    }
}

std::string no_cube(std::string_view portion_text) {
  return "the portion text " + quoted(portion_text) + " describes no cube";
}

std::string check_lines(Cube& cube, std::string_view answer) {
  if (!answer.empty()) add_digit_bounds(cube);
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

}  // namespace

AnswerBounds answer_bounds(const TaskParams& task) {
  long long side = std::max(task.cubesize + 1LL, 0LL);
  return bounds_of_columns(side * side);
}

std::string check_answer(std::string_view portion_text, std::string_view answer) {
  Portion p;
  Cube cube;
  if (read_portion_text(portion_text, p) != 12 || !cube_of(p, cube)) return no_cube(portion_text);
  return check_lines(cube, answer);
}

std::string check_answer(const Portion& portion, std::string_view answer,
                         const std::function<std::string()>& portion_text) {
  Cube cube;
  if (!cube_of(portion, cube)) return no_cube(portion_text());
  return check_lines(cube, answer);
}

PortionNumbers::PortionNumbers(std::string_view any_text) { read_ = read_portion_text(any_text, numbers_) == 12; }

}  // namespace tarq

#include "scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// The coordinates of one axis, tabulated once for the whole cube.
std::vector<double> axis_points(double start, double bound, double step, int cubesize) {
  std::vector<double> points;
  walk_axis(start, bound, step, cubesize, [&points](long long, double v) { points.push_back(v); });
  return points;
}

// The six-decimal text of the largest double: a sign, its 309 integer
// digits, the point and six decimals (to_chars writes no NUL).
constexpr int kLargestDoubleIntegerDigits = std::numeric_limits<double>::max_exponent10 + 1;
constexpr int kSixDecimalTextCapacity = 1 + kLargestDoubleIntegerDigits + 1 + 6;

// The integer path takes |v| * 10^6 below 2^40: its integer has at most 13
// digits, and the double that strtod makes of the six-decimal text lies
// within 1.3e-10 of the text's value, too close for "%g" to round it across
// a sixth-digit tie on which the text itself does not sit.
constexpr double kIntegerPathLimit = 0x1p40;
constexpr int kMaxMicrosDigits = 13;
constexpr std::uint64_t kPowersOfTen[kMaxMicrosDigits] = {1,           10,           100,           1000,
                                                          10000,       100000,       1000000,       10000000,
                                                          100000000,   1000000000,   10000000000,   100000000000,
                                                          1000000000000};

// "00" "01" ... "99", for printing two digits with one lookup.
struct DigitPairs {
  char text[200];
};
constexpr DigitPairs make_digit_pairs() {
  DigitPairs pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs.text[2 * i] = static_cast<char>('0' + i / 10);
    pairs.text[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}
constexpr DigitPairs kDigitPairs = make_digit_pairs();

struct CoordinateText {
  char text[kCoordinateTextCapacity];
  int length;
};

// Room for a root line of two whole CoordinateText buffers and a coordinate text.
constexpr std::size_t kFastLineRoom = 3 * kCoordinateTextCapacity + 3;

CoordinateText coordinate_text(double v) {
  CoordinateText t{};
  t.length = write_coordinate_text(v, t.text);
  return t;
}

}  // namespace

int write_coordinate_text_by_integers(double v, char* out) {
  double scaled = std::fabs(v) * 1e6;
  if (!(scaled < kIntegerPathLimit)) return -1;
  auto micros = static_cast<std::uint64_t>(scaled);
  double fraction = scaled - static_cast<double>(micros);
  // Rounding is monotonic and micros + 0.5 is a double: a fraction below
  // (above) one half is below (above) it in the exact product too, while at
  // one half exactly the exact product may lie either side.
  if (fraction == 0.5) return -1;
  if (fraction > 0.5) ++micros;

  char* p = out;
  if (std::signbit(v)) *p++ = '-';
  if (micros == 0) {
    *p++ = '0';
    return static_cast<int>(p - out);
  }
  int digits = 1;
  while (digits < kMaxMicrosDigits && micros >= kPowersOfTen[digits]) ++digits;
  // The value is micros * 10^-6, its leading digit at 10^exponent.
  int exponent = digits - 7;
  std::uint64_t significand;
  if (digits > 6) {
    std::uint64_t unit = kPowersOfTen[digits - 6];
    std::uint64_t rest = micros % unit;
    significand = micros / unit;
    // Which way a tie goes depends on the binary value that strtod makes of the text.
    if (rest == unit / 2) return -1;
    if (rest > unit / 2 && ++significand == 1000000) {
      significand = 100000;
      ++exponent;
    }
  } else {
    significand = micros * kPowersOfTen[6 - digits];
  }

  // Two digits at a time, three independent lookups.
  auto six = static_cast<std::uint32_t>(significand);
  char significant[6];
  std::memcpy(significant, kDigitPairs.text + 2 * (six / 10000), 2);
  std::memcpy(significant + 2, kDigitPairs.text + 2 * (six / 100 % 100), 2);
  std::memcpy(significant + 4, kDigitPairs.text + 2 * (six % 100), 2);
  int kept = 6;
  while (significant[kept - 1] == '0') --kept;

  if (exponent < -4 || exponent >= 6) {
    *p++ = significant[0];
    if (kept > 1) {
      *p++ = '.';
      p = std::copy(significant + 1, significant + kept, p);
    }
    int magnitude = exponent < 0 ? -exponent : exponent;
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    *p++ = static_cast<char>('0' + magnitude / 10);
    *p++ = static_cast<char>('0' + magnitude % 10);
  } else if (exponent >= 0) {
    int integer_digits = exponent + 1;
    p = std::copy(significant, significant + integer_digits, p);
    if (kept > integer_digits) {
      *p++ = '.';
      p = std::copy(significant + integer_digits, significant + kept, p);
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    p = std::fill_n(p, -exponent - 1, '0');
    p = std::copy(significant, significant + kept, p);
  }
  return static_cast<int>(p - out);
}

int write_coordinate_text(double v, char* out) {
  int length = write_coordinate_text_by_integers(v, out);
  if (length >= 0) return length;
  char fixed[kSixDecimalTextCapacity];
  std::to_chars_result end = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed, 6);
  double parsed = 0;
  std::from_chars(fixed, end.ptr, parsed);
  return static_cast<int>(
      std::to_chars(out, out + kCoordinateTextCapacity, parsed, std::chars_format::general, 6).ptr - out);
}

std::size_t predicted_first_positive_index(double z0, double inverse_step, double h, std::size_t count) {
  double steps = (h - z0) * inverse_step;
  if (!(steps >= 0)) return 0;
  if (!(steps < static_cast<double>(count))) return count;
  return static_cast<std::size_t>(steps) + 1;
}

std::size_t first_positive_index(const std::vector<double>& zs, double h, std::size_t guess) {
  auto positive = [h](double z) { return z - h > 0; };
  if (guess <= zs.size() && (guess == zs.size() || positive(zs[guess])) && (guess == 0 || !positive(zs[guess - 1])))
    return guess;
  return static_cast<std::size_t>(
      std::partition_point(zs.begin(), zs.end(), [&positive](double z) { return !positive(z); }) - zs.begin());
}

Point portion_origin(const Portion& portion) {
  return cube_origin(portion.task, decode_portion(portion.n, portion.n2, portion.n3));
}

void literal_scan(const TaskParams& t, Point origin, Output& out) {
  char line[kRootLineCapacity];
  walk_axis(origin.x, t.a2, t.step, t.cubesize, [&](long long, double x) {
    walk_axis(origin.y, t.b2, t.step, t.cubesize, [&](long long, double y) {
      double previous = 0;
      int previous_sign = 0;
      walk_axis(origin.z, t.c2, t.step, t.cubesize, [&](long long k, double z) {
        double value = calc(x, y, z);
        int sign = sign_of(value);
        if (k > 0 && previous_sign * sign == -1) {
          int length = format_root_line(line, Point{x, y, z - interpolation_offset(value, previous, t.step)});
          out.append(line, static_cast<std::size_t>(length));
        }
        previous_sign = sign;
        previous = value;
      });
    });
  });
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

  // Only for the guess of where each column turns positive: its rounding does not matter.
  double inverse_step = 1 / t.step;
  char line[kRootLineCapacity];
  for (double x : xs) {
    double b = x_factor(x);
    CoordinateText x_text = coordinate_text(x);
    for (std::size_t j = 0; j < ys.size(); ++j) {
      double h = b * y_factors[j];
      std::size_t k = first_positive_index(zs, h, predicted_first_positive_index(origin.z, inverse_step, h, zs.size()));
      if (k == 0 || k == zs.size()) continue;
      double value = zs[k] - h;
      double previous = zs[k - 1] - h;
      if (!(previous < 0)) continue;

      double root_z = zs[k] - interpolation_offset(value, previous, t.step);
      if (!std::isfinite(root_z)) {
        // An offset that overflowed: printf's spelling of inf and nan decides.
        out.append(line, static_cast<std::size_t>(format_root_line(line, Point{x, ys[j], root_z})));
        continue;
      }
      // Each text copied whole, a fixed size that takes a few moves, then cut to its length.
      char* start = out.reserve(kFastLineRoom);
      char* p = start;
      std::memcpy(p, x_text.text, kCoordinateTextCapacity);
      p += x_text.length;
      *p++ = ' ';
      std::memcpy(p, y_texts[j].text, kCoordinateTextCapacity);
      p += y_texts[j].length;
      *p++ = ' ';
      // Straight into the block: a wide copy of bytes just stored one by one
      // stalls until those stores complete.
      p += write_coordinate_text(root_z, p);
      *p++ = '\n';
      out.commit(static_cast<std::size_t>(p - start));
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

#include "portable_math.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace tarq {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The value hi + lo, with |lo| at most half an ulp of hi.
struct DoubleDouble {
  double hi, lo;
};

DoubleDouble two_sum(double a, double b) {
  double s = a + b;
  double b_part = s - a;
  double a_part = s - b_part;
  return {s, (a - a_part) + (b - b_part)};
}

// Needs |a| >= |b|, or a = 0.
DoubleDouble fast_two_sum(double a, double b) {
  double s = a + b;
  return {s, b - (s - a)};
}

// Veltkamp's split: hi keeps the upper 26 bits, so every product of two
// halves is exact. Needs |a| below 2^995, where a * (2^27 + 1) is finite.
DoubleDouble split(double a) {
  double c = 134217729.0 * a;
  double hi = c - (c - a);
  return {hi, a - hi};
}

// Dekker's product: a * b exactly, as long as no partial product underflows.
DoubleDouble two_product(double a, double b) {
  double p = a * b;
  DoubleDouble x = split(a), y = split(b);
  return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

DoubleDouble add(DoubleDouble x, DoubleDouble y) {
  DoubleDouble s = two_sum(x.hi, y.hi);
  DoubleDouble t = two_sum(x.lo, y.lo);
  s = fast_two_sum(s.hi, s.lo + t.hi);
  return fast_two_sum(s.hi, s.lo + t.lo);
}

DoubleDouble multiply(DoubleDouble x, DoubleDouble y) {
  DoubleDouble p = two_product(x.hi, y.hi);
  return fast_two_sum(p.hi, p.lo + (x.hi * y.lo + x.lo * y.hi));
}

// The constants below are the values rounded from exact rational or
// 400-bit arithmetic. ln 2 in three parts, the first two of 42 bits so that
// k times them is exact for every |k| below 2^11.
constexpr double kLn2Part1 = 0x1.62e42fefa3800p-1;
constexpr double kLn2Part2 = 0x1.ef35793c76800p-45;
constexpr double kLn2Part3 = -0x1.9ff0342542fc3p-90;
constexpr double kInverseLn2 = 0x1.71547652b82fep+0;
// ln of the double nearest 1.2, not of 1.2 itself.
constexpr DoubleDouble kLnOf1_2 = {0x1.7565011e49675p-3, -0x1.c0e128769d46cp-59};

// 1/k! for k = 0 to 7; from 8 on a term stays below 2^-59 and its
// coefficient needs no more than a double.
constexpr DoubleDouble kInverseFactorials[] = {
    {1, 0},
    {1, 0},
    {0.5, 0},
    {0x1.5555555555555p-3, 0x1.5555555555555p-57},
    {0x1.5555555555555p-5, 0x1.5555555555555p-59},
    {0x1.1111111111111p-7, 0x1.1111111111111p-63},
    {0x1.6c16c16c16c17p-10, -0x1.f49f49f49f49fp-65},
    {0x1.a01a01a01a01ap-13, 0x1.a01a01a01a01ap-73},
};
constexpr double kInverseFactorialsFrom8[] = {
    0x1.a01a01a01a01ap-16, 0x1.71de3a556c734p-19, 0x1.27e4fb7789f5cp-22,
    0x1.ae64567f544e4p-26, 0x1.1eed8eff8d898p-29, 0x1.6124613a86d09p-33,
};
// The reduced argument is divided by 2^4 before the series and the result
// squared four times: |r / 16| <= 0.0217 makes 13 terms reach 2^-113.
constexpr double kSeriesScale = 0.0625;
constexpr int kSquarings = 4;
// Below this |a|, e^a is summed as 1 + a + a^2/2 + a^3/6 + a^4/24, the rest under 2^-130.
constexpr double kNearZero = 0x1p-26;

// Added and taken away again, it rounds a double below 2^51 to an integer.
constexpr double kRoundToInteger = 0x1.8p52;

// 2^k for k from -1022 to 1023, by its bit pattern.
double power_of_two(int k) {
  std::uint64_t bits = static_cast<std::uint64_t>(k + 1023) << 52;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// s + e + f rounded once, for e + f within about half an ulp of s. e + f
// is first rounded to odd: an inexact sum keeps a last bit of 1, so that
// the final rounding never takes it for a tie (round-to-odd, Boldo and
// Melquiond).
double rounded_sum(double s, double e, double f) {
  DoubleDouble tail = two_sum(e, f);
  std::uint64_t bits;
  std::memcpy(&bits, &tail.hi, sizeof bits);
  if (tail.lo != 0 && (bits & 1) == 0) {
    // One ulp toward tail.lo: up in magnitude if they share a sign, down if not.
    bits += (tail.lo < 0) == (tail.hi < 0) ? 1 : -1;
    std::memcpy(&tail.hi, &bits, sizeof bits);
  }
  return s + tail.hi;
}

// (v.hi + v.lo) * 2^k rounded once, for a normalized v with |v.hi| in
// [0.25, 8). Where the result is normal the scaling is exact; where it is
// subnormal the whole sum is rounded to the subnormal grid, not v.hi first.
double scaled(DoubleDouble v, int k) {
  if (k > 1026) return v.hi * kInfinity;
  if (k < -1080) return v.hi * 0.0;
  if (k >= -1020) return v.hi * power_of_two(k / 2) * power_of_two(k - k / 2);
  // Shifted up by 2^(k + 60) and down by 2^-60, every step exact.
  double up = power_of_two(k + 60), down = 0x1p-60;
  double grid_anchor = power_of_two(-1022 - k);  // its ulp is 2^-1074 once scaled
  if ((v.hi < 0 ? -v.hi : v.hi) >= grid_anchor) return v.hi * up * down;
  if (v.hi < 0) grid_anchor = -grid_anchor;
  DoubleDouble s = two_sum(grid_anchor, v.hi);
  return (rounded_sum(s.hi, s.lo, v.lo) - grid_anchor) * up * down;
}

// e^a for a normalized double-double a.
double exp_of(DoubleDouble a) {
  if (a.hi != a.hi) return a.hi;
  if (a.hi > 710) return kInfinity;
  if (a.hi < -746) return 0;  // below half the least subnormal
  if ((a.hi < 0 ? -a.hi : a.hi) < kNearZero) {
    // 1 + a + a^2/2 + ... kept as 1 + t: a double-double e^a would lose the
    // bits below 2^-106 that decide such a sum near a midpoint, as e^(2^-53).
    DoubleDouble square = multiply(a, a);
    double higher = a.hi * square.hi * (kInverseFactorials[3].hi + a.hi * kInverseFactorials[4].hi);
    DoubleDouble t = add(a, add({square.hi * 0.5, square.lo * 0.5}, {higher, 0}));
    DoubleDouble one = two_sum(1, t.hi);
    return rounded_sum(one.hi, one.lo, t.lo);
  }
  double k = (a.hi * kInverseLn2 + kRoundToInteger) - kRoundToInteger;
  // r = a - k ln 2, |r| about ln 2 / 2 at most; the first difference is exact.
  DoubleDouble r = two_sum(a.hi - k * kLn2Part1, -(k * kLn2Part2));
  r = two_sum(r.hi, r.lo + (a.lo - k * kLn2Part3));

  DoubleDouble s = {r.hi * kSeriesScale, r.lo * kSeriesScale};
  double tail = kInverseFactorialsFrom8[5];
  for (int i = 4; i >= 0; --i) tail = tail * s.hi + kInverseFactorialsFrom8[i];
  DoubleDouble e = {tail, 0};
  for (int i = 7; i >= 0; --i) e = add(multiply(e, s), kInverseFactorials[i]);
  for (int i = 0; i < kSquarings; ++i) e = multiply(e, e);
  return scaled(e, static_cast<int>(k));
}

// u = m * 2^j with |m| in [1, 2), for a finite nonzero u.
double significand(double u, int& j) {
  int shift = 0;
  if ((u < 0 ? -u : u) < 0x1p-1000) {
    u *= 0x1p64;
    shift = -64;
  }
  std::uint64_t bits;
  std::memcpy(&bits, &u, sizeof bits);
  constexpr std::uint64_t kExponentBits = std::uint64_t{0x7ff} << 52;
  j = static_cast<int>((bits & kExponentBits) >> 52) - 1023 + shift;
  bits = (bits & ~kExponentBits) | (std::uint64_t{1023} << 52);
  double m;
  std::memcpy(&m, &bits, sizeof m);
  return m;
}

}  // namespace

double portable_exp(double a) { return exp_of({a, 0}); }

double portable_power_of_1_2(double e) {
  // Beyond 2^13, |e| ln 1.2 exceeds 1490: overflow or underflow in any case.
  if (!(e > -0x1p13 && e < 0x1p13)) return e != e ? e : e > 0 ? kInfinity : 0.0;
  DoubleDouble a = two_product(e, kLnOf1_2.hi);
  return exp_of(fast_two_sum(a.hi, a.lo + e * kLnOf1_2.lo));
}

double portable_cube(double u) {
  if (u != u || u == 0 || u - u != 0) return u * u * u;  // nan, zeros and infinities
  int j;
  double m = significand(u, j);
  // m^2 = square exactly, so m^3 = qf + gh exactly: four doubles.
  DoubleDouble square = two_product(m, m);
  DoubleDouble qf = two_product(square.hi, m);
  DoubleDouble gh = two_product(square.lo, m);
  DoubleDouble fg = two_sum(qf.lo, gh.hi);
  DoubleDouble cube = two_sum(qf.hi, fg.hi);
  cube = fast_two_sum(cube.hi, cube.lo + (fg.lo + gh.lo));
  return scaled(cube, 3 * j);
}

}  // namespace tarq

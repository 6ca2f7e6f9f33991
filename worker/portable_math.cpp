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

// x + y for |x| >= |y|, no cancellation to guard against: shorter than add.
DoubleDouble add_smaller(DoubleDouble x, DoubleDouble y) {
  DoubleDouble s = fast_two_sum(x.hi, y.hi);
  return fast_two_sum(s.hi, s.lo + (x.lo + y.lo));
}

DoubleDouble multiply(DoubleDouble x, DoubleDouble y) {
  DoubleDouble p = two_product(x.hi, y.hi);
  return fast_two_sum(p.hi, p.lo + (x.hi * y.lo + x.lo * y.hi));
}

// The constants below are the values rounded from exact rational or
// 500-bit arithmetic. ln 2 / 1024 in four parts, the first three of 32 bits
// so that k times them is exact for every |k| below 2^21.
constexpr double kLn2By1024Parts[] = {0x1.62e42ffp-11, -0x1.718432a2p-45, 0x1.3c7673p-79, 0x1.f97b57a079a19p-113};
constexpr double k1024ByLn2 = 0x1.71547652b82fep+10;
// ln of the double nearest 1.2, not of 1.2 itself, in three parts.
constexpr double kLnOf1_2Parts[] = {0x1.7565011e49675p-3, -0x1.c0e128769d46cp-59, -0x1.eee5b0fb9c9e1p-113};

// 2^(j/32) and 2^(j/1024) for j = 0 to 31.
constexpr DoubleDouble kPowersOf2By32[] = {
    {0x1.0000000000000p+0, 0x0.0p+0}, {0x1.059b0d3158574p+0, 0x1.d73e2a475b465p-55},
    {0x1.0b5586cf9890fp+0, 0x1.8a62e4adc610bp-54}, {0x1.11301d0125b51p+0, -0x1.6c51039449b3ap-54},
    {0x1.172b83c7d517bp+0, -0x1.19041b9d78a76p-55}, {0x1.1d4873168b9aap+0, 0x1.e016e00a2643cp-54},
    {0x1.2387a6e756238p+0, 0x1.9b07eb6c70573p-54}, {0x1.29e9df51fdee1p+0, 0x1.612e8afad1255p-55},
    {0x1.306fe0a31b715p+0, 0x1.6f46ad23182e4p-55}, {0x1.371a7373aa9cbp+0, -0x1.63aeabf42eae2p-54},
    {0x1.3dea64c123422p+0, 0x1.ada0911f09ebcp-55}, {0x1.44e086061892dp+0, 0x1.89b7a04ef80d0p-59},
    {0x1.4bfdad5362a27p+0, 0x1.d4397afec42e2p-56}, {0x1.5342b569d4f82p+0, -0x1.07abe1db13cadp-55},
    {0x1.5ab07dd485429p+0, 0x1.6324c054647adp-54}, {0x1.6247eb03a5585p+0, -0x1.383c17e40b497p-54},
    {0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54}, {0x1.71f75e8ec5f74p+0, -0x1.16e4786887a99p-55},
    {0x1.7a11473eb0187p+0, -0x1.41577ee04992fp-55}, {0x1.82589994cce13p+0, -0x1.d4c1dd41532d8p-54},
    {0x1.8ace5422aa0dbp+0, 0x1.6e9f156864b27p-54}, {0x1.93737b0cdc5e5p+0, -0x1.75fc781b57ebcp-57},
    {0x1.9c49182a3f090p+0, 0x1.c7c46b071f2bep-56}, {0x1.a5503b23e255dp+0, -0x1.d2f6edb8d41e1p-54},
    {0x1.ae89f995ad3adp+0, 0x1.7a1cd345dcc81p-54}, {0x1.b7f76f2fb5e47p+0, -0x1.5584f7e54ac3bp-56},
    {0x1.c199bdd85529cp+0, 0x1.11065895048ddp-55}, {0x1.cb720dcef9069p+0, 0x1.503cbd1e949dbp-56},
    {0x1.d5818dcfba487p+0, 0x1.2ed02d75b3707p-55}, {0x1.dfc97337b9b5fp+0, -0x1.1a5cd4f184b5cp-54},
    {0x1.ea4afa2a490dap+0, -0x1.e9c23179c2893p-54}, {0x1.f50765b6e4540p+0, 0x1.9d3e12dd8a18bp-54},
};
constexpr DoubleDouble kPowersOf2By1024[] = {
    {0x1.0000000000000p+0, 0x0.0p+0}, {0x1.002c605e2e8cfp+0, -0x1.d7c96f201bb2fp-55},
    {0x1.0058c86da1c0ap+0, -0x1.5e00e62d6b30dp-56}, {0x1.0085382faef83p+0, 0x1.da93f90835f75p-56},
    {0x1.00b1afa5abcbfp+0, -0x1.4f6b2a7609f71p-55}, {0x1.00de2ed0ee0f5p+0, -0x1.406ac4e81a645p-57},
    {0x1.010ab5b2cbd11p+0, 0x1.c1d0660524e08p-54}, {0x1.0137444c9b5b5p+0, -0x1.2b6aeb6176892p-56},
    {0x1.0163da9fb3335p+0, 0x1.b61299ab8cdb7p-54}, {0x1.019078ad6a19fp+0, -0x1.008eff5142bf9p-56},
    {0x1.01bd1e77170b4p+0, 0x1.5e7626621eb5bp-56}, {0x1.01e9cbfe113efp+0, -0x1.c11f5239bf535p-55},
    {0x1.02168143b0281p+0, -0x1.2bf310fc54eb6p-55}, {0x1.02433e494b755p+0, -0x1.314aa16278aa3p-54},
    {0x1.027003103b10ep+0, -0x1.082ef51b61d7ep-56}, {0x1.029ccf99d720ap+0, 0x1.64cbba902ca27p-58},
    {0x1.02c9a3e778061p+0, -0x1.19083535b085dp-56}, {0x1.02f67ffa765e6p+0, -0x1.b8db0e9dbd87ep-55},
    {0x1.032363d42b027p+0, 0x1.fea8d61ed6016p-54}, {0x1.03504f75ef071p+0, 0x1.bc2ee8e5799acp-54},
    {0x1.037d42e11bbccp+0, 0x1.56811eeade11ap-57}, {0x1.03aa3e170aafep+0, -0x1.f1a93c1b824d3p-54},
    {0x1.03d7411915a8ap+0, 0x1.b7c00e7b751dap-54}, {0x1.04044be896ab6p+0, 0x1.9dc3add8f9c02p-54},
    {0x1.04315e86e7f85p+0, -0x1.0a31c1977c96ep-54}, {0x1.045e78f5640b9p+0, 0x1.35bc86af4ee9ap-56},
    {0x1.048b9b35659d8p+0, 0x1.21cd53d5e8b66p-57}, {0x1.04b8c54847a28p+0, -0x1.e7992580447b0p-56},
    {0x1.04e5f72f654b1p+0, 0x1.4c3793aa0d08dp-55}, {0x1.051330ec1a03fp+0, 0x1.79a8be239ca45p-54},
    {0x1.0540727fc1762p+0, -0x1.abcae24b819dfp-54}, {0x1.056dbbebb786bp+0, 0x1.06c87433776c9p-55},
};

// 1/n! for n = 0 to 4; from 5 on a term of the series stays below 2^-64
// and its coefficient needs no more than a double.
constexpr DoubleDouble kInverseFactorials[] = {
    {1, 0},
    {1, 0},
    {0.5, 0},
    {0x1.5555555555555p-3, 0x1.5555555555555p-57},
    {0x1.5555555555555p-5, 0x1.5555555555555p-59},
};
constexpr double kInverseFactorialsFrom5[] = {0x1.1111111111111p-7, 0x1.6c16c16c16c17p-10, 0x1.a01a01a01a01ap-13,
                                              0x1.a01a01a01a01ap-16};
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

// e^(head + rest), where rest holds the bits of the argument below head's.
double exp_of(double head, DoubleDouble rest) {
  if (head != head) return head;
  if (head > 710) return kInfinity;
  if (head < -746) return 0;  // below half the least subnormal
  if ((head < 0 ? -head : head) < kNearZero) {
    // 1 + a + a^2/2 + ... kept as 1 + t: a double-double e^a would lose the
    // bits below 2^-106 that decide such a sum near a midpoint, as e^(2^-53).
    DoubleDouble a = add({head, 0}, rest);
    DoubleDouble square = multiply(a, a);
    double higher = a.hi * square.hi * (kInverseFactorials[3].hi + a.hi * kInverseFactorials[4].hi);
    DoubleDouble t = add(a, add({square.hi * 0.5, square.lo * 0.5}, {higher, 0}));
    DoubleDouble one = two_sum(1, t.hi);
    return rounded_sum(one.hi, one.lo, t.lo);
  }
  // a = k ln 2 / 1024 + r with |r| <= ln 2 / 2048 (and a little), so
  // e^a = 2^(k / 1024) e^r; head - k * part 1 is exact (Sterbenz), and r
  // is formed before its parts are rounded, to 2^-116 or better.
  double k = (head * k1024ByLn2 + kRoundToInteger) - kRoundToInteger;
  DoubleDouble r = two_sum(head - k * kLn2By1024Parts[0], -(k * kLn2By1024Parts[1]));
  r = add(r, add(rest, two_sum(-(k * kLn2By1024Parts[2]), -(k * kLn2By1024Parts[3]))));

  const double* c = kInverseFactorialsFrom5;
  DoubleDouble e = {((c[3] * r.hi + c[2]) * r.hi + c[1]) * r.hi + c[0], 0};
  for (int n = 4; n >= 0; --n) e = add_smaller(kInverseFactorials[n], multiply(e, r));
  int whole = static_cast<int>(k);
  int j = (whole % 1024 + 1024) % 1024;
  e = multiply(multiply(e, kPowersOf2By32[j / 32]), kPowersOf2By1024[j % 32]);
  return scaled(e, (whole - j) / 1024);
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

double portable_exp(double a) { return exp_of(a, {0, 0}); }

double portable_power_of_1_2(double e) {
  // Beyond 2^13, |e| ln 1.2 exceeds 1490: overflow or underflow in any case.
  if (!(e > -0x1p13 && e < 0x1p13)) return e != e ? e : e > 0 ? kInfinity : 0.0;
  // e ln 1.2 as head + rest: exact products of the first two parts, and the third.
  DoubleDouble first = two_product(e, kLnOf1_2Parts[0]);
  DoubleDouble rest = add({first.lo, e * kLnOf1_2Parts[2]}, two_product(e, kLnOf1_2Parts[1]));
  return exp_of(first.hi, rest);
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

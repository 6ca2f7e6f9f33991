// The worker's own exp and powers: against glibc's over the task's ranges,
// and against correctly rounded values (from 600-bit arithmetic) at the
// edges of their domains.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "portable_math.h"

namespace {

using tarq::portable_cube;
using tarq::portable_exp;
using tarq::portable_power_of_1_2;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// How many representable doubles lie between a and b (of one sign).
std::int64_t ulps_apart(double a, double b) {
  // The bits of a double, read as an integer, rise by one from each representable value to the
  // next larger in magnitude, so the difference of two patterns counts the steps. 1.0 is
  // 0x3ff0000000000000 and the double after it ends in 1: one ulp apart. The largest finite value
  // and infinity are neighbours in the same way.
  std::int64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  // For negative doubles the integers grow as the values fall, so the order is settled on the
  // integers, not on a and b.
  return x > y ? x - y : y - x;
}

// The exponent of 1.2 in F for u = |y|, as calc forms it.
double exponent_of_1_2(double u) { return 10 * (u * u) - std::pow(u, 3) - 26 * u; }

TEST(PortableMath, AgreesWithGlibcToAnUlpOverTheTasksRanges) {
  struct Case {
    const char* name;
    double lo, hi;  // the range of the random variable v
    // Plain function pointers: lambdas without captures convert to them, and portable_cube can
    // stand in the table as it is.
    double (*own)(double v);
    double (*glibc)(double v);
  };
  // The narrow ranges keep 1.2's exponent between about -20.2 and 0; the wide ones run on into
  // underflow. At x = 28 the argument of exp is -784, and at u = 21 the exponent is 4410 - 9261 -
  // 546 = -5397, both with a result of zero. The 1.2^e rows give both sides the same exponent, so
  // only the final power is compared.
  const Case cases[] = {
      {"exp(-x^2), x in [-3, 3]", -3, 3, [](double x) { return portable_exp(-(x * x)); },
       [](double x) { return std::exp(-std::pow(x, 2)); }},
      {"exp(-x^2), x in [-28, 28]", -28, 28, [](double x) { return portable_exp(-(x * x)); },
       [](double x) { return std::exp(-std::pow(x, 2)); }},
      {"u^3, u in [0, 6]", 0, 6, portable_cube, [](double u) { return std::pow(u, 3); }},
      {"u^3, u in [0, 21]", 0, 21, portable_cube, [](double u) { return std::pow(u, 3); }},
      {"1.2^e, e of u in [0, 6]", 0, 6, [](double u) { return portable_power_of_1_2(exponent_of_1_2(u)); },
       [](double u) { return std::pow(1.2, exponent_of_1_2(u)); }},
      {"1.2^e, e of u in [0, 21]", 0, 21, [](double u) { return portable_power_of_1_2(exponent_of_1_2(u)); },
       [](double u) { return std::pow(1.2, exponent_of_1_2(u)); }},
  };
  // With a million samples a case, the limit of kSamples / 500 below allows fewer than 2000
  // one-ulp differences, or 0.2%.
  constexpr int kSamples = 1000000;
  // One generator with a fixed seed serves the cases in turn, so a failing argument comes back on
  // the next run, but a case added or moved changes the samples of those after it.
  std::mt19937_64 rng(20261222);
  for (const Case& c : cases) {
    std::uniform_real_distribution<double> v(c.lo, c.hi);
    int one_ulp = 0, more = 0;
    for (int i = 0; i < kSamples; ++i) {
      double arg = v(rng);
      double own = c.own(arg), glibc = c.glibc(arg);
      if (own == glibc) continue;
      std::int64_t apart = ulps_apart(own, glibc);
      // The conditional names one of the two counters itself, so the increment lands in it.
      ++(apart == 1 ? one_ulp : more);
      // A non-fatal failure: the loop goes on and the tally below still covers every sample. The
      // hexadecimal form shows the argument exactly.
      if (apart > 1) ADD_FAILURE() << c.name << " at " << std::hexfloat << arg << ": " << own << " against glibc's " << glibc;
    }
    std::printf("%-26s %d samples: %d equal, %d one ulp apart, %d more\n", c.name, kSamples,
                kSamples - one_ulp - more, one_ulp, more);
    EXPECT_EQ(more, 0) << c.name;
    // glibc's functions are not correctly rounded: about 0.08% of them miss.
    EXPECT_LT(one_ulp, kSamples / 500) << c.name;
  }
}

TEST(PortableMath, IsCorrectlyRoundedAtTheEdgesOfTheDomain) {
  struct Case {
    double (*function)(double);
    const char* name;
    double arg, expected;
  };
  // Several rows are adjacent doubles on either side of a threshold, such as the last argument of
  // exp with a finite result and the next one up. Near 1 the spacing halves below it: exp(-2^-53)
  // reaches the neighbour 1 - 2^-53, while exp(2^-53) lies just above the midpoint to the upper
  // neighbour and rounds up. 1.2^-4087 is about 2^-1075.02, under half the least subnormal, hence
  // 0.
  const Case cases[] = {
      {portable_exp, "exp", 0, 1},
      {portable_exp, "exp", -0.0, 1},
      {portable_exp, "exp", -1, 0x1.78b56362cef38p-2},
      {portable_exp, "exp", -0.5, 0x1.368b2fc6f960ap-1},
      {portable_exp, "exp", -9, 0x1.02cf22526545ap-13},
      {portable_exp, "exp", -0x1p-53, 0x1.fffffffffffffp-1},  // just below 1
      {portable_exp, "exp", -0x1p-54, 1},
      {portable_exp, "exp", 0x1p-53, 0x1.0000000000001p+0},
      {portable_exp, "exp", 1e-300, 1},
      {portable_exp, "exp", 0x1.62e42fefa39efp+9, 0x1.fffffffffff2ap+1023},  // the largest finite result
      {portable_exp, "exp", 0x1.62e42fefa39f0p+9, kInf},
      {portable_exp, "exp", kInf, kInf},
      {portable_exp, "exp", -0x1.6232bdd7abcd2p+9, 0x1.000000000007cp-1022},  // near the least normal
      {portable_exp, "exp", -708.5, 0x0.e6cf6d08897acp-1022},                 // subnormal
      {portable_exp, "exp", -720, 0x0.0000993b4dc95p-1022},
      {portable_exp, "exp", -0x1.74910d52d3051p+9, 0x0.0000000000001p-1022},  // the least subnormal
      {portable_exp, "exp", -0x1.74910d52d3052p+9, 0},
      {portable_exp, "exp", -kInf, 0},
      {portable_cube, "cube", 3, 27},
      {portable_cube, "cube", -6, -216},
      {portable_cube, "cube", 0x1.ffff8p+17, 0x1.fffe800060000p+53},  // a tie exactly, to even
      {portable_cube, "cube", 0x1.5555555555555p-2, 0x1.2f684bda12f67p-5},
      {portable_cube, "cube", 0.1, 0x1.0624dd2f1a9fdp-10},
      {portable_cube, "cube", -0x1.4f8b588e368f1p-17, -0x1.203af9ee75617p-50},
      {portable_cube, "cube", 0x1.428a2f98d728ap+341, 0x1.ffffffffffffcp+1023},
      {portable_cube, "cube", 0x1.428a2f98d728bp+341, kInf},
      {portable_cube, "cube", -1e300, -kInf},
      {portable_cube, "cube", 0x1p-341, 0x0.8p-1022},
      {portable_cube, "cube", 0x1.8p-350, 0x0.0000003600000p-1022},
      {portable_cube, "cube", 0x1p-359, 0},
      {portable_cube, "cube", -0.0, -0.0},
      {portable_cube, "cube", -kInf, -kInf},
      {portable_power_of_1_2, "1.2^", 0, 1},
      {portable_power_of_1_2, "1.2^", -0.0, 1},
      {portable_power_of_1_2, "1.2^", 1, 0x1.3333333333333p+0},  // the base itself
      {portable_power_of_1_2, "1.2^", -1, 0x1.aaaaaaaaaaaabp-1},
      {portable_power_of_1_2, "1.2^", 2, 0x1.70a3d70a3d70ap+0},
      {portable_power_of_1_2, "1.2^", -20, 0x1.ab5c72f8fb29fp-6},
      {portable_power_of_1_2, "1.2^", -19.875, 0x1.b5366d4426621p-6},
      {portable_power_of_1_2, "1.2^", 3893, 0x1.fd8052bcbc2bbp+1023},
      {portable_power_of_1_2, "1.2^", 3894, kInf},
      {portable_power_of_1_2, "1.2^", -3885, 0x1.1489b2e924b18p-1022},
      {portable_power_of_1_2, "1.2^", -4000, 0x0.00000003a2d4fp-1022},
      {portable_power_of_1_2, "1.2^", -4087, 0},
      {portable_power_of_1_2, "1.2^", -1e300, 0},  // a huge |y| makes e huge
      {portable_power_of_1_2, "1.2^", kInf, kInf},
      {portable_power_of_1_2, "1.2^", -kInf, 0},
  };
  for (const Case& c : cases) {
    double got = c.function(c.arg);
    // A distance of zero means identical bits, which also works for infinities, where a
    // subtraction of the doubles would give NaN.
    EXPECT_EQ(ulps_apart(got, c.expected), 0)
        << c.name << "(" << std::hexfloat << c.arg << ") = " << got << ", not " << c.expected;
    // Tells -0.0 from 0.0: the cube of -0.0 keeps its sign, while a power that underflows must
    // give a positive zero.
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << c.name << "(" << c.arg << ")";
  }
  // NaN stands apart from the table because it has many bit patterns, and any of them will do
  // here.
  for (double (*function)(double) : {portable_exp, portable_cube, portable_power_of_1_2})
    EXPECT_TRUE(std::isnan(function(kNan)));
}

}  // namespace

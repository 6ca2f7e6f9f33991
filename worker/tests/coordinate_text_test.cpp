// A root's coordinate text against the C library's own round trip: snprintf
// "%lf", sscanf "%lf", snprintf "%g", over millions of values chosen where
// the integer path could go wrong.
#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "scan.h"

namespace {

#ifdef TARQ_SANITIZED_BUILD
constexpr int kValuesPerThousand = 50;  // the checked build is many times slower
#else
constexpr int kValuesPerThousand = 1000;
#endif

// "%lf" of the largest double: a sign, 309 digits, the point and six decimals, the NUL.
constexpr int kSixDecimalCapacity = 1 + 309 + 1 + 6 + 1;

std::string printf_round_trip(double v) {
  char fixed[kSixDecimalCapacity];
  std::snprintf(fixed, sizeof fixed, "%lf", v);
  double parsed = 0;
  EXPECT_EQ(std::sscanf(fixed, "%lf", &parsed), 1) << fixed;
  char text[32];
  int length = std::snprintf(text, sizeof text, "%g", parsed);
  return std::string(text, static_cast<std::size_t>(length));
}

using Rng = std::mt19937_64;

double uniform(Rng& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
std::int64_t integer(Rng& rng, std::int64_t lo, std::int64_t hi) {
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}
double random_sign(Rng& rng, double v) { return rng() & 1 ? -v : v; }

// A value and, now and then, its neighbours one ulp either side.
void with_neighbours(Rng& rng, double v, std::vector<double>& out) {
  out.push_back(v);
  if (rng() % 2 == 0) {
    out.push_back(std::nextafter(v, -INFINITY));
    out.push_back(std::nextafter(v, INFINITY));
  }
}

struct Source {
  const char* name;
  int thousands;  // values produced, in thousands, by a normal build
  std::function<void(Rng&, std::vector<double>&)> make_one;
  // The share of its values that the integer path must answer: the speed-up rests on it.
  double least_integer_share;
};

const Source kSources[] = {
    {"any finite bit pattern", 150,
     [](Rng& rng, std::vector<double>& out) {
       std::uint64_t bits = rng();
       double v;
       std::memcpy(&v, &bits, sizeof v);
       if (std::isfinite(v)) out.push_back(v);
     },
     0},
    {"magnitudes 1e-9 to 1e6", 1000,
     [](Rng& rng, std::vector<double>& out) { out.push_back(random_sign(rng, std::pow(10.0, uniform(rng, -9, 6)))); },
     0.98},
    {"magnitudes 1e6 to 1e12", 200,
     [](Rng& rng, std::vector<double>& out) { out.push_back(random_sign(rng, std::pow(10.0, uniform(rng, 6, 12)))); },
     0},
    {"coordinates of a task's box", 1000,
     [](Rng& rng, std::vector<double>& out) { out.push_back(uniform(rng, -40, 40)); }, 0.95},
    // Exactly representable ties at the sixth decimal are the odd multiples of 2^-7.
    {"exact ties at the sixth decimal", 300,
     [](Rng& rng, std::vector<double>& out) {
       with_neighbours(rng, random_sign(rng, std::ldexp(static_cast<double>(2 * integer(rng, 0, 1 << 26) + 1), -7)),
                       out);
     },
     0},
    // The doubles nearest to xxx.xxxxxx5, one side of the tie or the other.
    {"halfway at the sixth decimal", 500,
     [](Rng& rng, std::vector<double>& out) {
       double micros = static_cast<double>(integer(rng, 0, std::int64_t{1} << 41));
       with_neighbours(rng, random_sign(rng, (micros + 0.5) / 1e6), out);
     },
     0},
    // Up to four ulps either side of the doubles nearest to xxx.xxxxxx5.
    {"a few ulps from halfway at the sixth decimal", 300,
     [](Rng& rng, std::vector<double>& out) {
       double v = (static_cast<double>(integer(rng, 0, std::int64_t{1} << 39)) + 0.5) / 1e6;
       double toward = rng() & 1 ? INFINITY : -INFINITY;
       for (int ulps = static_cast<int>(integer(rng, 1, 4)); ulps > 0; --ulps) v = std::nextafter(v, toward);
       out.push_back(random_sign(rng, v));
     },
     0.5},
    // A six-decimal text whose digits beyond the sixth significant one are exactly one half.
    {"halfway at the sixth significant digit", 500,
     [](Rng& rng, std::vector<double>& out) {
       std::int64_t significand = integer(rng, 100000, 999999);
       int beyond = static_cast<int>(integer(rng, 1, 7));
       double unit = std::pow(10.0, beyond);
       double micros = static_cast<double>(significand) * unit + unit / 2;
       with_neighbours(rng, random_sign(rng, micros / 1e6), out);
       // And a little off the six-decimal value, where the first rounding takes it back there.
       out.push_back(random_sign(rng, (micros + uniform(rng, -0.49, 0.49)) / 1e6));
     },
     0},
    // Where "%g" switches between fixed and exponent forms, and where rounding crosses a power of ten.
    {"near 1e-5, 1e-4, 1e5 and 1e6", 400,
     [](Rng& rng, std::vector<double>& out) {
       static const double switches[] = {1e-6, 1e-5, 1e-4, 1e-3, 1, 1e5, 1e6, 1e7};
       double at = switches[integer(rng, 0, std::size(switches) - 1)];
       double v = at * (1 + uniform(rng, -2e-6, 2e-6));
       with_neighbours(rng, random_sign(rng, rng() % 3 ? v : std::round(v * 1e6) / 1e6 + 5e-7), out);
     },
     0},
    {"tiny", 100,
     [](Rng& rng, std::vector<double>& out) {
       out.push_back(random_sign(rng, std::ldexp(uniform(rng, 0.5, 1), static_cast<int>(integer(rng, -1074, -22)))));
     },
     1},
    // Around 2^40 / 10^6, where the integer path hands over.
    {"huge and at the integer path's limit", 100,
     [](Rng& rng, std::vector<double>& out) {
       out.push_back(random_sign(rng, std::ldexp(uniform(rng, 0.5, 1), static_cast<int>(integer(rng, 20, 1024)))));
       with_neighbours(rng, random_sign(rng, 0x1p40 / 1e6 * (1 + uniform(rng, -1e-9, 1e-9))), out);
     },
     0},
};

// One test per source, so that they run side by side.
class CoordinateTextFrom : public testing::TestWithParam<std::size_t> {};

TEST_P(CoordinateTextFrom, MatchesPrintfAndScanf) {
  const Source& source = kSources[GetParam()];
  Rng rng(20261222 + GetParam());
  std::vector<double> values;
  long long wanted = static_cast<long long>(source.thousands) * kValuesPerThousand;
  while (static_cast<long long>(values.size()) < wanted) source.make_one(rng, values);
  long long by_integers = 0;
  for (double v : values) {
    std::string expected = printf_round_trip(v);
    char text[tarq::kCoordinateTextCapacity];
    int length = tarq::write_coordinate_text_by_integers(v, text);
    if (length >= 0) {
      ++by_integers;
      ASSERT_EQ(std::string(text, static_cast<std::size_t>(length)), expected)
          << source.name << ", integer path: " << std::hexfloat << v;
    }
    length = tarq::write_coordinate_text(v, text);
    ASSERT_EQ(std::string(text, static_cast<std::size_t>(length)), expected) << source.name << ": " << std::hexfloat << v;
  }
  double share = static_cast<double>(by_integers) / static_cast<double>(values.size());
  EXPECT_GE(share, source.least_integer_share) << source.name;
  std::printf("%s: %zu values, %.1f%% by the integer path\n", source.name, values.size(), 100 * share);
}

INSTANTIATE_TEST_SUITE_P(Sources, CoordinateTextFrom, testing::Range<std::size_t>(0, std::size(kSources)),
                         [](const testing::TestParamInfo<std::size_t>& source) {
                           std::string name;
                           for (const char* c = kSources[source.param].name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

TEST(CoordinateText, ChosenValues) {
  struct Case {
    double value;
    const char* text;
    bool by_integers;  // whether the integer path may answer it
  };
  const Case cases[] = {
      {0.0, "0", true},
      {-0.0, "-0", true},
      {-1e-9, "-0", true},  // "%lf" prints -0.000000
      {4.9e-7, "0", true},
      {5.1e-7, "1e-06", true},
      {0.0078125, "0.007812", false},  // 2^-7: a tie at the sixth decimal, to the even 0.007812
      {0.0234375, "0.023438", false},
      {0.0000104, "1e-05", true},
      {0.0001, "0.0001", true},
      {0.0000996, "0.0001", true},       // rounded at the sixth decimal to 0.0001: fixed form
      {0.0000994, "9.9e-05", true},
      {99999.95, "99999.9", false},      // 99999.949999999997 in binary: a tie in its text only
      {123456.25, "123456", true},
      {999999.4, "999999", true},
      {999999.6, "1e+06", true},         // the sixth digit's carry makes a seventh
      {999999.5, "1e+06", false},        // an exact tie, to the even 1000000
      {1234567.0, "1.23457e+06", false},  // beyond the integer path's limit
      {-1.3877787807814457e-16, "-0", true},
      {DBL_MAX, "1.79769e+308", false},
      {DBL_TRUE_MIN, "0", true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(printf_round_trip(c.value), c.text) << std::hexfloat << c.value;
    char text[tarq::kCoordinateTextCapacity];
    int length = tarq::write_coordinate_text(c.value, text);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), c.text) << std::hexfloat << c.value;
    EXPECT_EQ(tarq::write_coordinate_text_by_integers(c.value, text) >= 0, c.by_integers) << std::hexfloat << c.value;
  }
}

}  // namespace

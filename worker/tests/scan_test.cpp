// The fast scan against the literal one, byte for byte, over many portion texts.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "calc.h"
#include "scan.h"

namespace {

using tarq::Portion;

// Runs one scan into an anonymous in-memory file and returns what it wrote, so that both scans go
// through a real descriptor and can be compared as strings.
std::string scan_text(tarq::ScanFunction scan, const Portion& portion) {
  int fd = memfd_create("scan", 0);
  EXPECT_GE(fd, 0);
  tarq::Output out(fd);
  scan(portion.task, tarq::portion_origin(portion), out);
  // Output holds bytes back until a block fills, so the flush must come before the file's size is
  // taken.
  EXPECT_TRUE(out.flush());
  std::string text(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  // The seek above left the file position at the end; pread reads from offset 0 regardless of it.
  EXPECT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  close(fd);
  return text;
}

// The number of cubes along the first axis, n1, is fixed at 1, so n2 and n3 alone shape the grid.
Portion portion_of(double a1, double a2, double b1, double b2, double c1, double c2, double step, int cubesize,
                   int n2, int n3, long n) {
  return Portion{{a1, a2, b1, b2, c1, c2, step, cubesize}, 1, n2, n3, n};
}

std::string describe(const Portion& p) {
  char text[1024];
  // Seventeen significant digits bring back the same double, so a failure message can be given to
  // the worker as an exact portion text.
  std::snprintf(text, sizeof text, "%.17g %.17g %.17g %.17g %.17g %.17g %.17g %d %d %d %d %ld", p.task.a1, p.task.a2,
                p.task.b1, p.task.b2, p.task.c1, p.task.c2, p.task.step, p.task.cubesize, p.n1, p.n2, p.n3, p.n);
  return text;
}

// The library writes six decimals; most portion texts carry such values.
double six_decimals(double v) { return std::round(v * 1e6) / 1e6; }

class PortionGenerator {
 public:
  Portion next() {
    double step = pick_step();
    // The cast truncates: nine times in ten the size is 1 to 39, otherwise 60 to 299.
    int cubesize = pick(10) == 0 ? static_cast<int>(uniform(60, 300)) : static_cast<int>(uniform(1, 40));
    // The length of a cube's edge, positive even for a negative step. With 20 steps of 0.1 it is
    // 2, and an upper bound falls between 0.4 below the lower one and 5 above it.
    double reach = cubesize * std::fabs(step);
    // Upper bounds mostly cut the cube somewhere, sometimes lie below the lower ones.
    auto upper = [&](double lo) { return six_decimals(lo + reach * uniform(-0.2, 2.5)); };
    double a1 = pick_low(), b1 = pick_low();
    double c1 = six_decimals(uniform(-1, 0.8));
    if (pick(10) == 0) c1 = six_decimals(-step * static_cast<int>(uniform(1, 20)));  // z = 0 on the grid
    double a2 = upper(a1), b2 = upper(b1), c2 = pick(3) ? six_decimals(c1 + uniform(0.5, 2)) : upper(c1);
    // With n2 = 2 and n3 = 3 the usual draw of n below gives 1 to 7, one more than the product, so
    // the end of the grid is crossed now and then too.
    int n2 = static_cast<int>(uniform(1, 4)), n3 = static_cast<int>(uniform(1, 4));
    // Mostly the first cubes; now and then a number outside the grid.
    long n = pick(8) == 0 ? static_cast<long>(uniform(-10, 1)) : static_cast<long>(uniform(1, n2 * n3 + 2));
    Portion p = portion_of(a1, a2, b1, b2, c1, c2, step, cubesize, n2, n3, n);
    // Comes last, after the bounds have been derived from an ordinary step, so that a NaN or
    // infinity stays in the one field it was put in.
    spoil(p);
    return p;
  }

 private:
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  int pick(int choices) { return std::uniform_int_distribution<int>(0, choices - 1)(rng_); }

  // Each special step has one chance in twelve; the other eight go to ordinary positive steps.
  double pick_step() {
    switch (pick(12)) {
      case 0: return 0;
      case 1: return -six_decimals(uniform(0.01, 0.3));
      case 2: return 0.1;
      case 3: return 0.25;  // exact in binary: values meet grid points exactly
      default: return six_decimals(uniform(0.002, 0.3));
    }
  }
  double pick_low() {
    switch (pick(10)) {
      case 0: return six_decimals(uniform(27, 40));   // F = z exactly out here
      case 1: return -1;                              // accumulates to about -1e-16: prints -0
      case 2: return six_decimals(uniform(4.5, 21));  // second crest and the steep fall
      default: return six_decimals(uniform(-3, 3));
    }
  }
  // Now and then a value no library would write.
  void spoil(Portion& p) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Pointers to the seven doubles of the task, so one draw can spoil any of them; pick(7) must
    // match the length of this list.
    double* fields[] = {&p.task.a1, &p.task.a2, &p.task.b1, &p.task.b2, &p.task.c1, &p.task.c2, &p.task.step};
    // Six of the thirty outcomes change something, so about one portion in five is spoiled.
    switch (pick(30)) {
      case 0: *fields[pick(7)] = nan; break;
      case 1: *fields[pick(7)] = inf; break;
      case 2: *fields[pick(7)] = -inf; break;
      case 3: p.task.step = 1e-300; break;  // too small to move a coordinate
      // Gives 0, -1 or -2: a cube without a positive size.
      case 4: p.task.cubesize = -pick(3); break;
      case 5: p.n = std::numeric_limits<int>::min(); break;
      default: break;
    }
  }

  // A fixed seed, and the generator's only state: the portions repeat from run to run, but one
  // more draw anywhere changes all that follow.
  std::mt19937_64 rng_{20261221};
};

TEST(FastScan, GivesTheLiteralOutputOnGeneratedPortions) {
  PortionGenerator generator;
  int fast = 0, with_roots = 0;
  for (int i = 0; i < 400; ++i) {
    Portion p = generator.next();
    std::string literal = scan_text(tarq::literal_scan, p);
    ASSERT_EQ(scan_text(tarq::scan, p), literal) << describe(p);
    fast += tarq::fast_scan_applies(p.task, tarq::portion_origin(p));
    with_roots += !literal.empty();
  }
  // The comparison means something only if both paths and many roots were exercised.
  EXPECT_GT(fast, 200);
  // At least one portion must be unfit for the fast path, or the choice between the paths would go
  // untested.
  EXPECT_LT(fast, 400);
  EXPECT_GT(with_roots, 50);
}

TEST(FastScan, GivesTheLiteralOutputOnChosenPortions) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // In the row with step 1.5e308, two steps added one at a time from -1.5e308 reach 1.5e308, while
  // the offset 2 * 1.5e308 alone is already infinite. In the row with y from 2e154, 10 y^2 and y^3
  // both overflow, and their difference is NaN.
  const Portion cases[] = {
      portion_of(0, 1, -1, 1, 0, 1, 0.5, 2, 2, 1, 1),
      portion_of(0, 1, -1, 1, 0, 1, 0.5, 2, 2, 1, 2),
      portion_of(0, 0, 0, 0, 0, 2, 0.5, 4, 1, 1, 1),          // zero at a grid point
      portion_of(-1, 0, 0.5, 0.5, 0, 1, 0.1, 10, 1, 1, 1),    // -0
      portion_of(0, 0, 0.334, 0.334, 0, 0.31, 0.1, 5, 1, 1, 1),
      portion_of(-3, 3, -6, 6, 0, 1, 0.01, 200, 3, 1, 2),     // a cube of the default task
      portion_of(0, 2, 0, 2, 0, 1, 0.005, 200, 2, 1, 1),      // forty thousand roots
      portion_of(1e300, 1e300, 0, 0.1, -1e300, 1e300, 1e300, 3, 1, 1, 1),   // offsets that overflow
      portion_of(1e300, 1e300, 0, 0.1, -1.5e308, 1.7e308, 1.5e308, 3, 1, 1, 1),
      portion_of(0, 1, 0, 1, -inf, 1, 0.5, 3, 1, 1, 1),
      portion_of(0, 1, 0, 1, 0, inf, 0.5, 3, 1, 1, 1),
      portion_of(0, 1, 2e154, 3e154, -1, 1, 1e154, 3, 1, 1, 1),   // y so large that the height is not a number
      portion_of(0.0078125, 0.0078125, 123456.5, 123456.5, -0.0078125, 1, 0.0078125, 200, 1, 1, 1),  // ties
  };
  for (const Portion& p : cases) EXPECT_EQ(scan_text(tarq::scan, p), scan_text(tarq::literal_scan, p)) << describe(p);
  // Index 6 is the row with forty thousand roots; a row inserted before it moves the index. This
  // makes sure that the largest comparison exercises the fast path.
  EXPECT_TRUE(tarq::fast_scan_applies(cases[6].task, tarq::portion_origin(cases[6])));
}

TEST(FastScan, CoordinateTextMatchesPrintfAndStrtod) {
  std::vector<double> values = {0.0000123, 1.2345650001, -1.3877787807814457e-16, 0.30000000000000004, 0.0078125,
                                -0.0078125, 123456.5, 123457.5, 999999.5, 9999995, 0.00001, 0.0000095, 0.0000005,
                                1e300, -1.7976931348623157e308, 5e-324, -0.0, 0.0};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
    // Whole numbers divided by a power of two are exact in binary, so true ties turn up: 1 / 2^7
    // is 0.0078125, halfway at the sixth decimal.
    values.push_back(std::ldexp(static_cast<double>(rng() % 100000000), -static_cast<int>(rng() % 40)));
    // Multiples of one half over a power of ten end in a decimal 5 half the time, which puts many
    // values next to a tie.
    values.push_back(static_cast<double>(rng() % 20000001) / 2 / std::pow(10.0, rng() % 12));
  }
  for (double v : values) {
    char line[tarq::kRootLineCapacity];
    int length = tarq::format_root_line(line, tarq::Point{v, v, v});
    std::string printed(line, static_cast<std::size_t>(length));
    char text[tarq::kCoordinateTextCapacity];
    // Both arguments are evaluated before the string is built, so text is already filled when it
    // is copied; the returned length makes a terminator unnecessary.
    std::string fast(text, static_cast<std::size_t>(tarq::write_coordinate_text(v, text)));
    ASSERT_EQ(fast + " " + fast + " " + fast + "\n", printed) << std::hexfloat << v;
  }
}


// The first index with z - h > 0, one value at a time.
std::size_t first_positive_by_walking(const std::vector<double>& zs, double h) {
  // The negated comparison matters for NaN: no difference is then greater than 0, and the walk
  // ends at zs.size(), as it does when every z is too low. For {0, 0.25, 0.5} and h = 0.25 the
  // answer is 2, since a difference of zero does not count.
  std::size_t k = 0;
  while (k < zs.size() && !(zs[k] - h > 0)) ++k;
  return k;
}

// Adds the step repeatedly instead of multiplying, so rounding errors build up: from 0 by 0.1 the
// fourth value is 0.30000000000000004.
std::vector<double> z_column(double z0, double step, int count) {
  std::vector<double> zs;
  for (double z = z0; static_cast<int>(zs.size()) < count; z += step) zs.push_back(z);
  return zs;
}

TEST(FastScan, FirstPositiveIndexHoldsForEveryGuessRightOrWrong) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<double> zs;
    std::vector<double> heights;
  };
  // The heights fall below, on, between and above the values. In the run of equal values, h = 0.5
  // must give 1, the first of the run, and h = 1 must pass all three ones to give 4.
  const Case cases[] = {
      {"exact steps", z_column(0, 0.25, 5), {-1, 0, 0.1, 0.25, 0.3, 0.5, 0.99, 1, 1.01, 7, nan, inf, -inf}},
      {"accumulated steps", z_column(-0.3, 0.1, 14), {-0.3, -0.2, -0.1, 0, 1e-17, 0.2, 0.3, 0.30000000000000004, 1}},
      {"one value", {0.5}, {0, 0.5, 1, nan}},
      {"no value", {}, {0, nan}},
      {"a run of equal values", {0, 1, 1, 1, 2}, {0.5, 1, 1.5}},
  };
  for (const Case& c : cases)
    for (double h : c.heights) {
      std::size_t expected = first_positive_by_walking(c.zs, h);
      // Guesses go past the end of the column as well; they may affect the work done but not the
      // index returned.
      for (std::size_t guess = 0; guess <= c.zs.size() + 2; ++guess)
        ASSERT_EQ(tarq::first_positive_index(c.zs, h, guess), expected) << c.what << ", h " << h << ", guess " << guess;
    }
}

TEST(FastScan, PredictedFirstPositiveIndexIsMostlyRightOnARealCube) {
  struct Case {
    double z0, step;
    int count;
  };
  const Case cases[] = {{0, 0.01, 201}, {-0.3, 0.1, 21}, {0.2, 0.002, 101}, {0, 1.0 / 3, 4}};
  for (const Case& c : cases) {
    std::vector<double> zs = z_column(c.z0, c.step, c.count);
    int right = 0, columns = 0;
    // About 600 values of x by 17 of y give some 10,200 columns for each case.
    for (double x = -3; x <= 3; x += 0.01)
      for (double y = -2; y <= 2; y += 0.25, ++columns) {
        double h = tarq::x_factor(x) * tarq::y_factor(y);
        // Takes the reciprocal of the step, not the step itself. The guess may be wrong now and
        // then, but the index found from it below may not.
        std::size_t guess = tarq::predicted_first_positive_index(c.z0, 1 / c.step, h, zs.size());
        right += guess == first_positive_by_walking(zs, h);
        ASSERT_EQ(tarq::first_positive_index(zs, h, guess), first_positive_by_walking(zs, h));
      }
    EXPECT_GT(right, columns * 99 / 100) << c.z0 << " " << c.step;
  }
  // Heights beyond either end and heights that are not numbers are guessed at the ends.
  EXPECT_EQ(tarq::predicted_first_positive_index(0, 4, -1, 5), 0u);
  // The values are 0 to 1 in steps of 0.25, so a height of 7 exceeds them all and the guess is the
  // count, 5.
  EXPECT_EQ(tarq::predicted_first_positive_index(0, 4, 7, 5), 5u);
  EXPECT_EQ(tarq::predicted_first_positive_index(0, 4, std::numeric_limits<double>::quiet_NaN(), 5), 0u);
  // An infinite reciprocal belongs to a step of zero; zero times infinity is NaN, which must not
  // become a wild index.
  EXPECT_EQ(tarq::predicted_first_positive_index(0, std::numeric_limits<double>::infinity(), 0, 5), 0u);
}

TEST(Output, KeepsEveryByteInOrderAcrossBlockBoundaries) {
  // The first two pieces leave one byte free in the first block, so the five bytes written in
  // place straddle its end. The lengths add up to seven blocks and 13 bytes, with an empty piece
  // among them.
  constexpr std::size_t block = tarq::Output::kBlockSize;
  // Pieces appended, or written in place when marked, ending on either side of each block's end.
  const std::pair<std::size_t, bool> pieces[] = {{1, false},         {block - 2, false}, {5, true},  {block, false},
                                                 {block + 1, false}, {3 * block + 7, false}, {40, true}, {0, false},
                                                 {block - 40, true}, {1, false}};
  std::string expected;
  // Serves both kinds of destination and rebuilds expected from nothing each time, so the two runs
  // get identical input.
  auto feed = [&](tarq::Output& out) {
    expected.clear();
    char next = 'a';
    for (const auto& [length, in_place] : pieces) {
      std::string piece(length, '\0');
      // The alphabet runs on from one piece to the next, so a byte lost, repeated or out of place
      // shows up in the comparison.
      for (char& c : piece) c = next = static_cast<char>(next == 'z' ? 'a' : next + 1);
      if (in_place) {
        // reserve must provide room for the whole piece in one stretch, and the bytes count as
        // output only once commit gets the same length.
        std::memcpy(out.reserve(length), piece.data(), length);
        out.commit(length);
      } else {
        out.append(piece.data(), length);
      }
      expected += piece;
    }
    EXPECT_TRUE(out.flush());
  };

  int fd = memfd_create("output", 0);
  ASSERT_GE(fd, 0);
  {
    tarq::Output out(fd);
    feed(out);
  }
  std::string written(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  ASSERT_EQ(pread(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  close(fd);
  EXPECT_EQ(written.size(), expected.size());
  // Compares inside EXPECT_TRUE so that a failure does not print several blocks of letters; the
  // size check above gives the first hint.
  EXPECT_TRUE(written == expected);

  // Text already in the string must survive: Output appends to it, which is where the 5 in the
  // size below comes from.
  std::string gathered = "kept ";
  {
    tarq::Output out(gathered);
    feed(out);
  }
  EXPECT_EQ(gathered.size(), 5 + expected.size());
  EXPECT_TRUE(gathered == "kept " + expected);
}

}  // namespace

// The shared definitions: task text, grid derivation, numbering, texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tarq.h"

namespace {

using tarq::GridCounts;
using tarq::TaskParams;

// Checks the shared header's functions directly, with neither the library nor the worker running.
// Cases that need a task start as literal text, which goes through read_task_text into TaskParams
// and, where counts are needed, on to derive_grid; the results then feed the portion texts and
// cube origins. Expected values stand as literals beside the inputs, so a change in rounding,
// truncation or overflow handling shows at the row that covers it. A text that does not convert
// eight fields is recorded as a failure, yet its partly filled task is still returned and the test
// goes on.
TaskParams task_of(const char* text) {
  TaskParams p;
  EXPECT_EQ(tarq::read_task_text(text, p), 8) << text;
  return p;
}

// A negative length means the text was cut at the buffer's end; that is recorded as a failure and
// the cut text still returned.
std::string portion_text(const TaskParams& p, const GridCounts& g, int n) {
  char text[tarq::kPortionTextCapacity];
  EXPECT_GE(tarq::write_portion_text(text, p, g, n), 0);
  return text;
}

struct GridCase {
  const char* task;
  int n1, n2, n3, max_portion, portion_size;
};

TEST(GridDerivation, CountsCubesOfEachTask) {
  // In the first row 1 / 0.1 plus a millionth truncates to 10 steps, (5 + 10 - 1) / 5 gives 2
  // cubes per axis, hence 8 portions of 5 * 5 * 5 = 125 calls. In the inverted row -2 plus a
  // millionth truncates toward zero to -1 step, and (1 - 1 - 1) / 1 keeps the -1.
  const GridCase cases[] = {
      {"0 1 0 1 0 1 0.1 5", 2, 2, 2, 8, 125},
      {"-2 2 -3 3 0 1.5 0.05 16", 5, 8, 2, 80, 4096},
      {"0 0.3 0 1 0 1 0.1 3", 1, 4, 4, 16, 27},         // 0.3/0.1 counts 3 steps, not 2
      {"0 2.9999 0 1 0 1 1 1", 2, 1, 1, 2, 1},          // a millionth short of 3 is 2
      {"0 10 0 11 0 9 1 10", 1, 2, 1, 2, 1000},         // 10, 11 and 9 steps of cubesize 10
      {"0 3 0 1 0 1 1 50", 1, 1, 1, 1, 125000},         // cubesize beyond the steps: one cube
      {"0 0.9999 0 1 0 1 1 1", 0, 1, 1, 0, 1},          // less than a step: no cube at all
      {"5 5 0 1 0 1 1 1", 0, 1, 1, 0, 1},               // a1 = a2
      {"2 0 0 1 0 1 1 1", -1, 1, 1, -1, 1},             // inverted box, kept as the counts say
      {"0 1 0 1 0 1 0.1 10.5", 1, 1, 1, 1, 1000},       // "10.5" reads as cubesize 10
      {"0\t1\n0 1\n\n0 1 \t 0.1 5 and more words", 2, 2, 2, 8, 125},
  };
  for (const GridCase& c : cases) {
    std::optional<GridCounts> g = tarq::derive_grid(task_of(c.task));
    // ASSERT, not EXPECT: the lines below dereference the optional, which must not be empty.
    ASSERT_TRUE(g) << c.task;
    EXPECT_EQ(g->n1, c.n1) << c.task;
    EXPECT_EQ(g->n2, c.n2) << c.task;
    EXPECT_EQ(g->n3, c.n3) << c.task;
    EXPECT_EQ(g->maxPortionNumber, c.max_portion) << c.task;
    EXPECT_EQ(g->portionSize, c.portion_size) << c.task;
  }
}

TEST(GridDerivation, RefusesTasksOutsideItsLimits) {
  // Each text converts all eight fields, which task_of checks, so the refusal comes from
  // derive_grid and not from the reader.
  const char* refused[] = {
      "0 1 0 1 0 1 0.1 0",            // cubesize 0 would divide by zero
      "0 1 0 1 0 1 0.1 -3",
      "0 1 0 1 0 1 0 5",              // step 0
      "0 1 0 1 0 1 0.0000004 5",      // written "0.000000" in every portion text
      "0 1 0 1 0 1 0.0000005 5",      // the double just below 5e-7: "0.000000" too
      "0 1 0 1 0 1 -0.1 5",
      "0 1 0 1 0 1 nan 5",
      "0 1 0 1 0 1 inf 5",
      "0 inf 0 1 0 1 0.1 5",          // bounds that are not finite
      "nan 1 0 1 0 1 0.1 5",
      "0 1 0 1 -1e400 1 0.1 5",
      "0 3e9 0 1 0 1 1 1",            // step count beyond 32 bits
      "3e9 0 0 1 0 1 1 1",            // and below
      "-1e308 1e308 0 1 0 1 1 1",     // the range itself overflows
      "0 1 0 1 0 1 0.1 1291",         // cubesize^3 beyond 32 bits
      "0 1 0 1 0 1 0.1 11255590",     // and beyond 64 bits
      "0 2000 0 2000 0 2000 1 1",     // n1*n2*n3 beyond 32 bits
      "0 2147483000 0 1 0 1 1 1000",  // cubesize + k1 - 1 beyond 32 bits
  };
  for (const char* text : refused) EXPECT_FALSE(tarq::derive_grid(task_of(text))) << text;
  // The accepted neighbour of the 1291 row: 1290 cubed is 2,146,689,000, just under the limit of
  // 2,147,483,647, while 1291 cubed is 2,151,685,171.
  EXPECT_TRUE(tarq::derive_grid(task_of("0 1 0 1 0 1 0.1 1290")));
}

// The worker computes with the step as the portion text writes it, so the
// smallest step taken is the one that is written "0.000001".
TEST(GridDerivation, TakesOnlyAStepThePortionTextCarries) {
  // A box of 0.001 keeps the counts small: 1000 steps of 0.000001 fit in one cube of 1290 per
  // axis, so in these rows the step alone decides whether there is a grid.
  const std::pair<const char*, double> cases[] = {
      {"0 0.001 0 0.001 0 0.001 0.0000004 1290", 0},
      {"0 0.001 0 0.001 0 0.001 0.0000005 1290", 0},
      {"0 0.001 0 0.001 0 0.001 0.00000051 1290", 0.000001},
      {"0 0.001 0 0.001 0 0.001 0.0000006 1290", 0.000001},
      {"0 0.001 0 0.001 0 0.001 0.000001 1290", 0.000001},
      {"0 1 0 1 0 1 0.0123456789 5", 0.012346},
  };
  for (const auto& [text, carried] : cases) {
    TaskParams task = task_of(text);
    EXPECT_EQ(tarq::carried_step(task.step), carried) << text;
    EXPECT_EQ(tarq::derive_grid(task).has_value(), carried > 0) << text;
    if (carried > 0) {
      // The step also goes through the real writer and reader, which ties carried_step's own
      // formatting to what a worker receives.
      std::string portion = portion_text(task, *tarq::derive_grid(task), 1);
      tarq::Portion read_back;
      ASSERT_EQ(tarq::read_portion_text(std::string_view(portion), read_back), 12) << portion;
      EXPECT_EQ(read_back.task.step, carried) << portion;
    }
  }
}

TEST(TaskText, CountsConvertedFields) {
  // For the two blank texts sscanf returns EOF, which read_task_text reports as 0. The last row
  // holds number forms the conversions accept: exponents, hexadecimal, a bare leading or trailing
  // point, and a plus sign.
  const std::pair<const char*, int> cases[] = {
      {"", 0},
      {"   ", 0},
      {"0 1 0 1 0 1 0.1", 7},
      {"0 1 0 1 zero 1 0.1 5", 4},
      {"0 1 0 1 0 1 0.1 x", 7},
      {"0 1 0 1 0 1 0.1 4294967301", 7},  // beyond 32 bits: refused, not wrapped to 5
      {"-0 1e0 0x0 1 .0 1. 1e-1 +5", 8},
  };
  for (const auto& [text, fields] : cases) {
    TaskParams p;
    EXPECT_EQ(tarq::read_task_text(text, p), fields) << '"' << text << '"';
  }
}

TEST(PortionText, WritesEveryFieldInOrder) {
  TaskParams first = task_of("0 1 0 1 0 1 0.1 5");
  EXPECT_EQ(portion_text(first, *tarq::derive_grid(first), 3),
            "0.000000 1.000000 0.000000 1.000000 0.000000 1.000000 0.100000 5 2 2 2 3\n");
  TaskParams second = task_of("-2 2 -3 3 0 1.5 0.05 16");
  EXPECT_EQ(portion_text(second, *tarq::derive_grid(second), 80),
            "-2.000000 2.000000 -3.000000 3.000000 0.000000 1.500000 0.050000 16 5 8 2 80\n");

  // derive_grid would refuse this step, so the counts are passed by hand; the writer itself checks
  // no limits and prints the step as zero.
  TaskParams tiny = task_of("0 1 0 1 0 1 0.0000001 5");
  EXPECT_EQ(portion_text(tiny, GridCounts{}, -7),
            "0.000000 1.000000 0.000000 1.000000 0.000000 1.000000 0.000000 5 0 0 0 -7\n");
  TaskParams odd = task_of("0 1 0 1 0 1 0.0123456789 5");
  EXPECT_EQ(portion_text(odd, GridCounts{}, std::numeric_limits<int>::min()),
            "0.000000 1.000000 0.000000 1.000000 0.000000 1.000000 0.012346 5 0 0 0 -2147483648\n");
}

TEST(PortionText, LongestTextsFitOnlyBelowTheLimit) {
  // 9e127 prints as 128 digits, a point and six decimals, 135 characters. Seven of these, three
  // minus signs, the integers at 11 characters each and the separators come to 1005, within the
  // 1024 of the buffer.
  TaskParams big = task_of("-9e127 9e127 -9e127 9e127 -9e127 9e127 9e127 1");
  EXPECT_TRUE(tarq::portion_texts_fit(big, GridCounts{-2147483647, -2147483647, -2147483647, 0, 0}));
  // Equal bounds give zero steps and zero cubes, so derive_grid accepts this task. Its six bounds
  // alone print more than 1200 characters, and only the fit check can refuse it.
  TaskParams huge = task_of("1e200 1e200 1e200 1e200 1e200 1e200 1 1");
  ASSERT_TRUE(tarq::derive_grid(huge));
  EXPECT_FALSE(tarq::portion_texts_fit(huge, *tarq::derive_grid(huge)));
}

TEST(PortionText, ReadsTwelveFieldsAcrossAnyWhiteSpace) {
  struct Case {
    const char* text;
    int fields;
  };
  // In the two rows beyond 32 bits fscanf converts all twelve fields; the count is then lowered to
  // the fields before the one that is too wide.
  const Case cases[] = {
      {"0.5 1 -1 1 0 1 0.5 2 1 2 1 2\n", 12},
      {"0.5\n1\t-1 1 0 1 0.5 2\n1 2 1 2 trailing words", 12},
      {"", 0},
      {"0 1 0 1 0 1 0.5 2 1 2 1", 11},
      {"0 1 0 1 0 1 0.5 2 1 x 1 2", 9},
      {"0 1 0 1 0 1 0.5 2 1 2 4294967297 2", 10},  // n3 beyond 32 bits
      {"0 1 0 1 0 1 0.5 2 1 2 1 4294967297", 11},  // n beyond 32 bits
  };
  for (const Case& c : cases) {
    tarq::Portion p;
    EXPECT_EQ(tarq::read_portion_text(std::string_view(c.text), p), c.fields) << c.text;
  }
}

struct DecodeCase {
  long n;
  int ix, jy, kz;
};

TEST(PortionNumber, DecodesWithKzFastest) {
  // With n2 = n3 = 2 a plane holds 4 cubes. Number 8 becomes 7: 7 / 4 = 1, remainder 3, then 3 / 2
  // = 1 and 3 % 2 = 1. Division truncates toward zero, so -4 becomes -5 and gives -1, 0, -1.
  const DecodeCase cases[] = {
      {1, 0, 0, 0}, {2, 0, 0, 1}, {3, 0, 1, 0}, {5, 1, 0, 0}, {8, 1, 1, 1},
      {0, 0, 0, -1},                         // outside the grid, by the same arithmetic
      {-4, -1, 0, -1},
      {2147483647, 536870911, 1, 0},
      {-2147483648L, 536870911, 1, 1},       // n - 1 wraps in 32 bits
  };
  for (const DecodeCase& c : cases) {
    tarq::CubeIndex cube = tarq::decode_portion(c.n, 2, 2);
    EXPECT_EQ(cube.ix, c.ix) << c.n;
    EXPECT_EQ(cube.jy, c.jy) << c.n;
    EXPECT_EQ(cube.kz, c.kz) << c.n;
  }
}

TEST(PortionNumber, CubeOriginOfAnInnerAndOfTheLastPortion) {
  TaskParams first = task_of("0 1 0 1 0 1 0.1 5");
  tarq::CubeIndex c3 = tarq::decode_portion(3, 2, 2);
  tarq::Point o3 = tarq::cube_origin(first, c3);
  EXPECT_EQ(o3.x, 0.0);
  // Grouped as cube_origin groups it, so that exact comparison holds; another order of the
  // products could differ in the last bit.
  EXPECT_EQ(o3.y, 5 * (1 * 0.1));
  EXPECT_EQ(o3.z, 0.0);

  TaskParams second = task_of("-2 2 -3 3 0 1.5 0.05 16");
  tarq::CubeIndex c80 = tarq::decode_portion(80, 8, 2);
  // Number 80 becomes 79: 79 / 16 = 4, remainder 15, then 15 / 2 = 7 and 15 % 2 = 1. The x origin
  // is therefore -2 + 16 * (4 * 0.05) = 1.2.
  EXPECT_EQ(c80.ix, 4);
  EXPECT_EQ(c80.jy, 7);
  EXPECT_EQ(c80.kz, 1);
  tarq::Point o80 = tarq::cube_origin(second, c80);
  EXPECT_NEAR(o80.x, 1.2, 1e-12);
  EXPECT_NEAR(o80.y, 2.6, 1e-12);
  EXPECT_NEAR(o80.z, 0.8, 1e-12);
}

TEST(GridWalk, AddsTheStepAgainAndAgainUpToTheBoundWithoutTolerance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double origin, bound, step;
    int cubesize;
    std::vector<double> visited;
  };
  // With a step of zero only the index ends the walk, after cubesize + 1 visits. A step that is
  // not a number still allows the first visit, because it is added only afterwards.
  const Case cases[] = {
      // 0.1 added three times to 0 is just above 0.3.
      {"no tolerance at the bound", 0, 0.3, 0.1, 5, {0, 0.1, 0.1 + 0.1}},
      {"cubesize + 1 points at most", 0, 10, 1, 2, {0, 1, 2}},
      {"an origin above the bound", 2, 1, 0.5, 4, {}},
      {"a step of zero", 1, 1, 0, 2, {1, 1, 1}},
      {"cubesize 0", 0, 1, 0.5, 0, {0}},
      {"a negative cubesize", 0, 1, 0.5, -1, {}},
      {"a step that is not a number", 0, 1, nan, 3, {0}},
      {"a bound that is not a number", 0, nan, 0.5, 3, {}},
  };
  for (const Case& c : cases) {
    std::vector<double> visited;
    std::vector<long long> indices;
    tarq::walk_axis(c.origin, c.bound, c.step, c.cubesize, [&](long long i, double v) {
      indices.push_back(i);
      visited.push_back(v);
    });
    // Compared exactly, which is why the expected values above are written as the same additions.
    EXPECT_EQ(visited, c.visited) << c.name;
    for (std::size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(indices[i], static_cast<long long>(i)) << c.name;
  }
  // Ten steps of 0.1 from -1 end just below zero, where -1 + 10 * 0.1 is zero.
  double last = 1;
  tarq::walk_axis(-1, 1, 0.1, 10, [&last](long long, double v) { last = v; });
  EXPECT_EQ(last, -1.3877787807814457e-16);
}

TEST(RootLine, RoundsToSixDecimalsBeforePrinting) {
  double minus_tiny = -1;
  for (int i = 0; i < 10; ++i) minus_tiny += 0.1;
  // The detour through six decimals shows in 1.2345650001: printed directly with %g it would round
  // up to 1.23457, but as 1.234565 it gives 1.23456. The sign of a negative value that rounds to
  // zero survives as -0.
  const std::pair<tarq::Point, const char*> cases[] = {
      {{0.0000123, 1.2345650001, 0.30000000000000004}, "1.2e-05 1.23456 0.3\n"},
      {{minus_tiny, -0.0, 0.0000004}, "-0 -0 0\n"},
      {{0.001, 0, 0.999999}, "0.001 0 0.999999\n"},
      {{123456.5, 1234567, -0.0078125}, "123456 1.23457e+06 -0.007812\n"},
  };
  for (const auto& [root, line] : cases) {
    char text[tarq::kRootLineCapacity];
    int length = tarq::format_root_line(text, root);
    // Building the string from the returned length checks that length along with the bytes.
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), line);
  }
}

}  // namespace

// The estimate before a run against what real runs of tarq-host give, and
// the refusal of a result that will not fit its file system.
#include "task/estimate.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "process.h"

namespace {

using tarq::test::TempDir;

tarq::ResultEstimate estimate_of(const std::string& text) {
  tarq::TaskParams task;
  EXPECT_EQ(tarq::read_task_text(text.c_str(), task), 8);
  std::optional<tarq::GridCounts> grid = tarq::derive_grid(task);
  EXPECT_TRUE(grid.has_value());
  return grid ? tarq::estimate_result(task, *grid) : tarq::ResultEstimate{};
}

double relative_error(double estimate, double real) { return std::fabs(estimate - real) / real; }

// Root lines are counted over every column the workers scan, so they miss
// only where the sheet meets a grid point to the last bit; the bytes of the
// roots' z come from a sample of 256 by 256 columns, whose texts differ in
// their trailing zeros. Measured: lines within 0.005 %, bytes within 0.04 %.
constexpr double kLinesTolerance = 0.001;
constexpr double kBytesTolerance = 0.005;

TEST(Estimate, MatchesRealRuns) {
  const char* tasks[] = {
      "-3 3 -6 6 0 1 0.01 50",             // the default: the sheet lies wholly in the box
      "-3 3 -6 6 0.2 0.8 0.01 50",         // c1 and c2 cut the sheet
      "-1 2 -2 5 -1 0.3 0.007 33",         // c2 cuts it; cubes cut off at the upper bounds
      "0 3 0 6 0.0001 0.05 0.003 64",      // low on the sheet: z written with exponents
      "-0.5 0.5 -0.5 0.5 0.9 1 0.001 40",  // a narrow cap at the sheet's top
      "-2 2 -1 1 0 0.999 0.0123456789 40", // a step the portion texts carry rounded
  };
  for (const char* task : tasks) {
    SCOPED_TRACE(task);
    TempDir dir;
    tarq::test::ProcessResult run =
        tarq::test::run_process({TARQ_HOST_PATH, "run", task, "--workdir", dir.path() + "/host", "--jobs", "4"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string result = tarq::test::read_file(dir.path() + "/tasks/tarq/result.dat");
    auto lines = static_cast<double>(std::count(result.begin(), result.end(), '\n'));
    auto bytes = static_cast<double>(result.size());

    tarq::ResultEstimate estimate = estimate_of(task);
    EXPECT_LT(relative_error(estimate.root_lines, lines), kLinesTolerance) << estimate.root_lines << " for " << lines;
    EXPECT_LT(relative_error(estimate.bytes, bytes), kBytesTolerance) << estimate.bytes << " for " << bytes;
  }
}

TEST(Estimate, ABoxWithoutRootsOrPortions) {
  struct Case {
    const char* task;
    long long portions;
  };
  // The sheet lies between 0 and 1: above it, below it, and a box with no portions.
  const Case cases[] = {{"-3 3 -6 6 1.5 3 0.01 50", 864}, {"-3 3 -6 6 -2 -0.5 0.01 50", 864}, {"0 0.001 0 1 0 1 0.01 5", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    tarq::ResultEstimate estimate = estimate_of(c.task);
    EXPECT_EQ(estimate.portions, c.portions);
    EXPECT_EQ(estimate.root_lines, 0);
    EXPECT_EQ(estimate.bytes, 0);
  }
}

TEST(Estimate, HundredTimesTheLinesForATenthOfTheStep) {
  // A task that writes 2.8 GB in its first 10 s: a result of the order of a hundred gigabytes.
  tarq::ResultEstimate coarse = estimate_of("-3 3 -6 6 0 1 0.001 1000");
  tarq::ResultEstimate fine = estimate_of("-3 3 -6 6 0 1 0.0001 1000");
  EXPECT_NEAR(fine.root_lines / coarse.root_lines, 100, 1);
  EXPECT_GT(fine.bytes, 1e11);
  EXPECT_LT(fine.bytes, 3e11);
}

TEST(Estimate, Texts) {
  struct Case {
    double bytes;
    std::string text;
  };
  const Case cases[] = {{0, "0 bytes"},         {1, "1 byte"},          {999, "999 bytes"},
                        {1000, "1.00 kB"},      {14539008, "14.5 MB"},  {999499, "999 kB"},
                        {999500, "1.00 MB"},    {1.4e11, "140 GB"},     {18390616340962, "18.4 TB"}};
  for (const Case& c : cases) EXPECT_EQ(tarq::bytes_text(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(tarq::estimate_text(tarq::ResultEstimate{576, 749044, 14539008}),
            "576 portions, about 749,000 root lines and 14.5 MB (14,539,008 bytes) expected");
  EXPECT_EQ(tarq::estimate_text(tarq::ResultEstimate{1, 1, 20}), "1 portion, about 1 root line and 20 bytes expected");
}

TEST(Estimate, RefusesAResultLargerThanTheFreeSpace) {
  TempDir dir;
  std::string small = dir.path() + "/small";
  std::filesystem::create_directory(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a 1 MB tmpfs at " << small << " (" << std::strerror(errno)
                 << "): the space refusal is not tested against a full file system";
  std::string fits = tarq::space_refusal(500000, small);
  std::string refusal = tarq::space_refusal(14539008, small);
  std::string empty_task = tarq::space_refusal(0, small);
  umount(small.c_str());

  EXPECT_EQ(fits, "");
  EXPECT_EQ(empty_task, "");
  EXPECT_EQ(refusal, "the result is expected to take about 14.5 MB (14,539,008 bytes), but the file system of " +
                         small + " has 1.05 MB (1,048,576 bytes) free; free space there, give a larger step, or run " +
                         "anyway with --no-space-check");
}

TEST(Estimate, FreeSpaceOfAMissingFolder) {
  TempDir dir;
  try {
    tarq::space_refusal(1, dir.path() + "/missing");
    ADD_FAILURE() << "no error for a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read the free space of " + dir.path() + "/missing: No such file or directory");
  }
}

}  // namespace

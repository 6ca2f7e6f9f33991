// The answer check: a table of answers for one portion, then every answer
// the built worker writes for every portion of generated tasks.
#include "task/answer_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process.h"
#include "tarq.h"

namespace {

using tarq::test::ProcessResult;
using tarq::test::run_process;

// Portion 1 of task "0 1 -1 1 0 1 0.5 2": the cube [0, 1] x [-1, 0] x [0, 1], 3 x 3 columns.
const char kPortion1[] = "0.000000 1.000000 -1.000000 1.000000 0.000000 1.000000 0.500000 2 1 2 1 1\n";
// Eight lines for nine columns: x = 0, y = 0 has none, so an answer may be shorter than its cube
// has columns. The z values follow the formula in TaskMaker, such as e^(-0.25) = 0.778801 at x =
// 0.5, y = 0.
const char kRootsOfPortion1[] =
    "0 -1 0.045073\n0 -0.5 0.144112\n0.5 -1 0.035103\n0.5 -0.5 0.112234\n0.5 0 0.778801\n"
    "1 -1 0.016582\n1 -0.5 0.053016\n1 0 0.367879\n";

// Each answer is checked against the same portion text, so the verdicts differ by the answer
// alone. An empty answer is taken, since a cube may hold no root.
TEST(AnswerCheck, TakesRootLinesOfTheCubeAndRefusesAnythingElse) {
  struct Case {
    std::string answer;
    std::string says;  // "" when taken, else a part of the reason
  };
  const Case cases[] = {
      {kRootsOfPortion1, ""},
      {"", ""},
      {"0 -1 0.045073\n0 -1 0.045073\n0 -1 0.045073\n0 -1 0.045073\n0 -1 0.045073\n0 -1 0.045073\n"
       "0 -1 0.045073\n0 -1 0.045073\n0 -1 0.045073\n",
       ""},
      {"1.00001 -1.00001 1.00001\n", ""},  // within the rounding of six significant digits
      {"-0 -0 0\n", ""},                   // a minus zero of the six-decimal rounding
      {"0 -1 0.045073", "line 1 does not end with a newline: '0 -1 0.045073'"},
      {"0 -1 0.045073\n0 -1", "line 2 does not end with a newline"},
      {"0  -1 0.045073\n", "line 1 '0  -1 0.045073' is not three numbers as %g writes them"},
      {"0 -1 0.045073 \n", "is not three numbers as %g writes them"},
      {"0 -1\n", "is not three numbers with single blanks"},
      {"0 -1 0.045073 1\n", "is not three numbers as %g writes them"},
      {"+0 -1 0.045073\n", "is not three numbers as %g writes them"},
      {"0.0 -1 0.045073\n", "is not three numbers as %g writes them"},
      {"0 -1 4.5073e-02\n", "is not three numbers as %g writes them"},
      // The exponent forms: as %g writes them below 1e-4 and from 1e+6 on, and nothing else.
      {"1e-05 -1 1.4e-05\n", ""},
      {"0 -1 1.23456e-05\n", ""},
      {"0 -1 1e-100\n", ""},
      {"0 -1 1.40e-05\n", "is not three numbers as %g writes them"},
      {"0 -1 1.234567e-05\n", "is not three numbers as %g writes them"},
      {"0 -1 1.4e-5\n", "is not three numbers as %g writes them"},
      {"0 -1 1.4e-005\n", "is not three numbers as %g writes them"},
      {"0 -1 1.4E-05\n", "is not three numbers as %g writes them"},
      {"0 -1 14e-06\n", "is not three numbers as %g writes them"},
      {"0 -1 1e-04\n", "is not three numbers as %g writes them"},
      {"0 -1 0.00001\n", "is not three numbers as %g writes them"},
      {"0 -1 1e+05\n", "is not three numbers as %g writes them"},
      {"0 -1 -1e-05\n", "has z -1e-05 outside the cube's [0, 1]"},
      {"0 -1 1.5e+06\n", "has z 1.5e+06 outside the cube's [0, 1]"},
      {"0 -1 0.0450730\n", "is not three numbers as %g writes them"},
      {"0\t-1 0.045073\n", "is not three numbers as %g writes them"},
      {"\n", "line 1 '' is not three numbers"},
      {std::string("0 -1 0.04\0" "5073\n", 15), "line 1 '0 -1 0.04?5073' is not three numbers"},
      {"0 -1 infinity\n", "is not three numbers as %g writes them"},
      {"1.00002 -1 0.5\n", "has x 1.00002 outside the cube's [0, 1]"},
      {"0.5 0.5 0.5\n", "has y 0.5 outside the cube's [-1, 0]"},
      {"0.5 -1.00002 0.5\n", "has y -1.00002 outside the cube's [-1, 0]"},
      {"0.5 -0.5 -0.1\n", "has z -0.1 outside the cube's [0, 1]"},
      {"0.5 -0.5 1.5\n", "has z 1.5 outside the cube's [0, 1]"},
      {"0.5 -0.5 inf\n", "has z inf outside"},
      {"0.5 -0.5 -nan\n", "has z -nan outside"},
      {"nan -0.5 0.5\n", "has x nan outside"},
      {"-3 -4 1\n", "has x -3 outside"},
      {std::string(kRootsOfPortion1) + "0 0 0.5\n0 0 0.5\n", "more than the 9 lines its cube has columns for, line 10"},
  };
  // A refusal is matched by part of its reason, while an answer that is taken must give exactly
  // "".
  for (const Case& c : cases) {
    std::string why = tarq::check_answer(kPortion1, c.answer);
    if (c.says.empty())
      EXPECT_EQ(why, "") << c.answer;
    else
      EXPECT_NE(why.find(c.says), std::string::npos) << "answer: " << c.answer << "\nreason: " << why;
  }
}

// The bounds of a task's answers are those the check holds a whole cube to;
// a cube the box cuts is held to fewer lines.
TEST(AnswerCheck, BoundsAnswersAsTheCheckBoundsTheLinesOfAWholeCube) {
  struct Case {
    std::string task;
    int portion;
    std::string line;      // a root line of the portion's cube
    long long cube_lines;  // the most lines the check takes for it
  };
  // In the second task three steps of 0.3 fit into 1, which makes two cubes of edge 2 along each
  // axis and eight in all. Portion 8 is the far corner with two grid values per axis, so 2 x 2 = 4
  // lines, against 3 x 3 = 9 for a whole cube.
  const Case cases[] = {
      {tarq::test::kSmallTask, 1, "0 -1 0.045073\n", 9},
      // Steps of 0.3 up to 1: the last cube along each axis holds 0.6 and 0.9 only.
      {"0 1 0 1 0 1 0.3 2", 8, "0.6 0.9 0.6\n", 4},
  };
  for (const Case& c : cases) {
    tarq::TaskParams task;
    ASSERT_EQ(tarq::read_task_text(c.task.c_str(), task), 8) << c.task;
    std::optional<tarq::GridCounts> grid = tarq::derive_grid(task);
    ASSERT_TRUE(grid) << c.task;
    char text[tarq::kPortionTextCapacity];
    // The portion text comes from the same writer the library offers, so the check sees the cut
    // cube as a real run would describe it.
    ASSERT_GT(tarq::write_portion_text(text, task, *grid, c.portion), 0);
    tarq::AnswerBounds bounds = tarq::answer_bounds(task);
    EXPECT_EQ(bounds.max_lines, 9) << c.task;
    // Each number is at most 13 characters long, so a line is 3 x 13 + 2 blanks + 1 newline = 42.
    EXPECT_EQ(bounds.max_bytes, 9u * 42u) << c.task;  // "-1.23457e+308" three times, blanks and newline
    EXPECT_LE(c.cube_lines, bounds.max_lines) << c.task;

    // Tests the limit from both sides: exactly cube_lines lines are taken, and one more is refused
    // with that number in the reason.
    std::string most;
    for (long long i = 0; i < c.cube_lines; ++i) most += c.line;
    EXPECT_EQ(tarq::check_answer(text, most), "") << c.task;
    EXPECT_NE(tarq::check_answer(text, most + c.line)
                  .find("more than the " + std::to_string(c.cube_lines) + " lines its cube has columns for"),
              std::string::npos)
        << c.task;
  }
  // Only the cubesize is set, because it alone decides the bounds expected here. 1290 is the
  // largest whose cube fits 32 bits, and gives 1291 x 1291 = 1666681 lines of 42 bytes, about 70
  // MB.
  tarq::TaskParams largest;
  largest.cubesize = 1290;
  EXPECT_EQ(tarq::answer_bounds(largest).max_lines, 1291LL * 1291);
  EXPECT_EQ(tarq::answer_bounds(largest).max_bytes, 1291u * 1291u * 42u);
}

TEST(AnswerCheck, QuotesABadLineCutShort) {
  // The line is 513 characters long, so a reason under 200 can hold only its beginning and the
  // dots that mark the cut.
  std::string long_line = "0 -1 0.045073" + std::string(500, '7') + "\n";
  std::string why = tarq::check_answer(kPortion1, long_line);
  EXPECT_NE(why.find("line 1 '0 -1 0.045073777"), std::string::npos) << why;
  EXPECT_NE(why.find("...'"), std::string::npos) << why;
  EXPECT_LT(why.size(), 200u) << why;
}

TEST(AnswerCheck, RefusesAPortionTextThatDescribesNoCube) {
  // The grid is 1 x 2 x 1, so the portion numbers are 1 and 2, and both 0 and 3 fall outside. A
  // cubesize of 2000 makes a cube of 8000000000.
  const char* const texts[] = {
      "",
      "garbage\n",
      "0.000000 1.000000 -1.000000 1.000000 0.000000 1.000000 0.500000 2 1 2 1\n",     // eleven fields
      "0.000000 1.000000 -1.000000 1.000000 0.000000 1.000000 0.500000 2 1 2 1 3\n",   // number beyond the grid
      "0.000000 1.000000 -1.000000 1.000000 0.000000 1.000000 0.500000 2 1 2 1 0\n",   // number below it
      "0.000000 1.000000 -1.000000 1.000000 0.000000 1.000000 0.500000 0 1 2 1 1\n",   // no cubesize
      "0.000000 1.000000 -1.000000 1.000000 0.000000 1.000000 0.500000 2000 1 2 1 1\n",// a cube beyond 32 bits
      "0.000000 1.000000 -1.000000 1.000000 0.000000 1.000000 -0.500000 2 1 2 1 1\n",  // a negative step
      "0.000000 1.000000 -1.000000 1.000000 0.000000 1.000000 0.500000 2 1 0 1 1\n",   // no cubes along y
  };
  for (const char* text : texts) {
    // The empty answer would be taken for a valid portion, so a refusal can come only from the
    // text.
    std::string why = tarq::check_answer(text, "");
    EXPECT_NE(why.find("describes no cube"), std::string::npos) << text << why;
  }
}

// Generated tasks the library accepts, of a few kinds that stress the bounds.
class TaskMaker {
 public:
  // The seed is fixed, so that a failing task comes back when the same build is run again.
  explicit TaskMaker(unsigned seed) : random_(seed) {}

  // A box around the root sheet z = e^(-x^2) * 1.2^(10|y|^2 - |y|^3 - 26|y|), in steps of step.
  std::string near_the_sheet(double step, int cubesize, bool exponent_form) {
    // The box is centred on the sheet's own height at (x, y), so the sheet passes through its
    // middle and roots are likely.
    double x = uniform(-1.5, 1.5), y = uniform(-0.6, 0.6);
    double u = std::fabs(y);
    double height = std::exp(-x * x) * std::pow(1.2, 10 * u * u - u * u * u - 26 * u);
    // Half a box of 0.6 to 1.5 cube edges makes the whole box 1.2 to 3 edges wide: room for a
    // whole cube along each axis, with few portions to run.
    double half = step * cubesize * uniform(0.6, 1.5);
    return task_text({x - half, x + half, y - half, y + half, height - half, height + half}, step, cubesize,
                     exponent_form);
  }

  // Anywhere in a wide box, negative coordinates included.
  std::string anywhere(double scale, double step, int cubesize) {
    double lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
      // The width may come out at 0.3 of a cube edge, less than one step when cubesize is 1. Such
      // a task has no portions, and the test passes over it.
      lo[i] = uniform(-scale, scale);
      hi[i] = lo[i] + uniform(0.3, 3) * step * cubesize;
    }
    return task_text({lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]}, step, cubesize, random_() % 2 == 0);
  }

  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random_); }
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }

 private:
  static std::string task_text(std::vector<double> bounds, double step, int cubesize, bool exponent_form) {
    std::string text;
    char number[64];
    for (double b : bounds) {
      // Each bound brings its own blank after it, so step and cubesize can follow directly. Nine
      // decimals keep steps as small as 1e-7 from vanishing in the fixed form.
      std::snprintf(number, sizeof number, exponent_form ? "%.9e " : "%.9f ", b);
      text += number;
    }
    std::snprintf(number, sizeof number, exponent_form ? "%.6e %d" : "%.9f %d", step, cubesize);
    return text + number;
  }
  std::mt19937 random_;
};

// Returns 0 for any task that has no portions to run: an unreadable text, no grid, portion texts
// that do not fit, or an axis without a cube.
long long count_portions(const std::string& task) {
  tarq::TaskParams p;
  if (tarq::read_task_text(task.c_str(), p) < 8) return 0;
  std::optional<tarq::GridCounts> grid = tarq::derive_grid(p);
  if (!grid || !tarq::portion_texts_fit(p, *grid) || grid->n1 < 1 || grid->n2 < 1 || grid->n3 < 1) return 0;
  return grid->maxPortionNumber;
}

// The host lists the portion texts of each task and the worker is run once on each. The answer is
// then checked twice, against the text and against the portion's numbers.
TEST(AnswerCheck, TakesEveryAnswerTheWorkerWritesForGeneratedTasks) {
  TaskMaker make(20261222);
  // Fixed tasks at the edges of the number range. In the third, five steps are cut into cubes of
  // two, so the last cube along each axis is a short one.
  std::vector<std::string> tasks = {
      "-3 3 -6 6 0 1 0.5 3",
      "0 1e160 0 1e160 0 2e160 1e160 1",  // the interpolation overflows: the worker writes z -inf
      "-1e6 1e6 -1e6 1e6 -1e6 1e6 400000 2",
      "1e300 1.0000000001e300 -1e290 1e290 -1e290 1e290 1e290 3",
      "-0.000001 0.000001 -0.000001 0.000001 0.999999 1.000001 0.0000001 10",  // the step reads 0.000000
  };
  for (int i = 0; i < 12; ++i) tasks.push_back(make.near_the_sheet(make.uniform(0.01, 0.4), make.between(1, 9), i % 2 == 0));
  // Steps this small lose digits in the six decimals of a portion text, so the bounds the worker
  // reads differ from those of the task.
  for (int i = 0; i < 6; ++i) tasks.push_back(make.near_the_sheet(make.uniform(1e-7, 4e-6), make.between(1, 6), i % 2 == 0));
  for (int i = 0; i < 6; ++i) tasks.push_back(make.anywhere(20, make.uniform(0.05, 2), make.between(1, 6)));
  for (int i = 0; i < 4; ++i) tasks.push_back(make.anywhere(1e12, make.uniform(1e9, 1e11), make.between(1, 4)));

  long long answers = 0, root_lines = 0, non_finite = 0;
  int tasks_run = 0;
  for (const std::string& task : tasks) {
    long long portions = count_portions(task);
    // One process is started per portion, so larger tasks are passed over to keep the test short.
    // Of the 33 tasks at most 8 may be lost this way, or the count below fails.
    if (portions < 1 || portions > 60) continue;
    ++tasks_run;
    ProcessResult texts = run_process({TARQ_HOST_PATH, "portions", task});
    ASSERT_EQ(texts.exit_code, 0) << task << "\n" << texts.err;
    std::istringstream lines(texts.out);
    // Counts the texts from 0, so seen + 1 is the number of the current portion, and at the end it
    // must equal the count derived here.
    long long seen = 0;
    for (std::string text; std::getline(lines, text); ++seen) {
      // getline drops the newline that a portion text ends with.
      text += "\n";
      ProcessResult worker = run_process({TARQ_CLI_PATH}, text);
      ASSERT_EQ(worker.exit_code, 0) << text;
      EXPECT_EQ(tarq::check_answer(text, worker.out), "") << "task " << task << "\nportion " << text;
      // The host checks against the portion's numbers, not its text: the same verdicts.
      tarq::PortionNumbers numbers(text);
      ASSERT_TRUE(numbers.read()) << text;
      auto text_of = [&text] { return text; };
      tarq::Portion portion = numbers.of(static_cast<int>(seen + 1));
      EXPECT_EQ(tarq::check_answer(portion, worker.out, text_of), "") << "task " << task << "\nportion " << text;
      // One line outside the cube, one with too few numbers and one without its newline. The two
      // checks must give the same reason word for word, not merely both refuse.
      for (const char* wrong : {"0 0 1e300\n", "1 2\n", "7"})
        EXPECT_EQ(tarq::check_answer(portion, worker.out + wrong, text_of), tarq::check_answer(text, worker.out + wrong))
            << "task " << task << "\nportion " << text;
      ++answers;
      for (std::size_t at = 0; (at = worker.out.find('\n', at)) != std::string::npos; ++at) ++root_lines;
      if (worker.out.find("inf") != std::string::npos || worker.out.find("nan") != std::string::npos) ++non_finite;
    }
    EXPECT_EQ(seen, portions) << task;
  }
  // The generated tasks did reach the worker's roots, the overflowing one too.
  EXPECT_GE(tasks_run, 25);
  // Empty answers would pass every check above, so the test also demands that real root lines were
  // seen.
  EXPECT_GT(root_lines, 500);
  // Met by the task with bounds of 1e160, whose z overflows.
  EXPECT_GE(non_finite, 1);
  std::printf("%d tasks, %lld answers, %lld root lines checked\n", tasks_run, answers, root_lines);
}

// Every portion's numbers as the host takes them, from the first text and
// the number, are those a worker reads from that portion's own text.
TEST(AnswerCheck, PortionNumbersAreThoseEachTextReadsAs) {
  // The tasks run from 2 portions to tens of thousands, and include bounds that six decimals
  // cannot hold, such as -0.0000004.
  const char* tasks[] = {"0 1 -1 1 0 1 0.5 2",
                         "-3 3 -6 6 0 1 0.01 50",
                         "-3 3 -6 6 0 1 0.01 20",
                         "-3 3 -6 6 0 1 0.004 25",
                         "-1e6 1e6 -1e6 1e6 -1e6 1e6 400000 2",
                         "-0.000001 0.000001 -0.000001 0.000001 0.999999 1.000001 0.0000001 10",
                         "123456.789 123457.5 -0.0000004 0.3 -7 -6.9 0.0123 3"};
  for (const char* task : tasks) {
    tarq::TaskParams params;
    ASSERT_EQ(tarq::read_task_text(task, params), 8) << task;
    tarq::GridCounts grid = *tarq::derive_grid(params);
    tarq::PortionTexts texts(params, grid);
    char text[tarq::kPortionTextCapacity];
    texts.write(text, 1);
    // Made from the first portion's text alone. The loop below overwrites the same buffer while
    // `numbers` is in use, so they can agree only if it does not depend on what the buffer holds
    // later.
    tarq::PortionNumbers numbers(text);
    ASSERT_TRUE(numbers.read()) << task;
    // Counted and checked once per task, so that a fault common to all portions gives one message
    // instead of thousands.
    long long differ = 0;
    for (int n = 1; n <= grid.maxPortionNumber; ++n) {
      texts.write(text, n);
      tarq::Portion read, taken = numbers.of(n);
      // Twelve fields: the eight of the task, the three counts of the grid and the portion's
      // number.
      ASSERT_EQ(tarq::read_portion_text(std::string_view(text), read), 12) << text;
      const tarq::TaskParams &r = read.task, &t = taken.task;
      double read_fields[] = {r.a1, r.a2, r.b1, r.b2, r.c1, r.c2, r.step};
      double taken_fields[] = {t.a1, t.a2, t.b1, t.b2, t.c1, t.c2, t.step};
      // Compares the bits rather than the values, so that a minus zero differs from a zero:
      // -0.0000004 is written as -0.000000 and must be taken as such both ways. The doubles are
      // copied into arrays first, which leaves any padding of the struct out of the comparison.
      if (std::memcmp(read_fields, taken_fields, sizeof read_fields) != 0 || r.cubesize != t.cubesize ||
          read.n1 != taken.n1 || read.n2 != taken.n2 || read.n3 != taken.n3 || read.n != taken.n)
        ++differ;
    }
    EXPECT_EQ(differ, 0) << task;
  }
}

}  // namespace

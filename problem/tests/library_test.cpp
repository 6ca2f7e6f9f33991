// tarq-srv as a host drives it: set-up, numbers, portion texts, answers, failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "host_dir.h"
#include "tarq.h"

namespace {

using tarq::test::HostDir;
using tarq::test::kCannotOpen;
using tarq::test::kIncorrectArguments;
using tarq::test::ProcessResult;
using tarq::test::read_file;
using tarq::test::run_process;

// Drives the loaded library through the calls a host makes and watches the effects from outside.
// The calls run in a child process, which prints what it observes; the parent then compares the
// captured output, the error text, the exit code and the result file on disk. Set-up comes first
// wherever a real task is needed, since it fills the state that the number, text and cost calls
// read, and it also removes earlier answers. Fatal paths are recognised by exit code 255 and by
// the absence of whatever the child would have printed after the call.
TEST_F(HostDir, LoadingDoesNothingVisible) {
  tarq::test::write_file(result(), "old answers\n");
  ProcessResult r = host([](tarq::SrvLibrary&) {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(result()), "old answers\n");
}

// The static texts object is built from a zero task at load time, so a portion text can be had
// before set-up. With a last number of 0, a host's loop from 1 makes no pass.
TEST_F(HostDir, AnswersFromZeroStateBeforeSetUp) {
  ProcessResult r = host([](tarq::SrvLibrary& srv) {
    std::printf("%d %d %d %g\n", srv.getFirstPortionNumber(), srv.getLastPortionNumber(), srv.isFinished(),
                srv.getPortionSizeGigaflop());
    std::fputs(srv.getPortion(5), stdout);
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "1 0 0 0\n"
            "0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 0.000000 0 0 0 0 5\n");
}

TEST_F(HostDir, SetUpDerivesTheGridAndDeletesTheResultFile) {
  // The file has to exist beforehand, or its absence after set-up would prove nothing.
  tarq::test::write_file(result(), "old answers\n");
  ProcessResult r = host([&](tarq::SrvLibrary& srv) {
    srv.initialize("-2 2 -3 3 0 1.5 0.05 16");
    std::printf("exists %d\n", tarq::test::file_exists(result()));
    std::printf("%d %d %d %g\n", srv.getFirstPortionNumber(), srv.getLastPortionNumber(), srv.isFinished(),
                srv.getPortionSizeGigaflop());
    // The step is missing here because the library keeps it static; it can be seen only in the
    // portion texts below.
    std::printf("%g %g %g %g %g %g %d %d %d %d %d %d\n", srv.variable<double>("a1"), srv.variable<double>("a2"),
                srv.variable<double>("b1"), srv.variable<double>("b2"), srv.variable<double>("c1"),
                srv.variable<double>("c2"), srv.variable<int>("cubesize"), srv.variable<int>("n1"),
                srv.variable<int>("n2"), srv.variable<int>("n3"), srv.variable<int>("maxPortionNumber"),
                srv.variable<int>("portionSize"));
    // Of these only 80 lies within 1 to 80. getPortion checks no range and writes whatever number
    // it is given.
    for (int n : {80, 0, -3, 81}) std::fputs(srv.getPortion(n), stdout);
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "tarq> portion size (number of function calls): 4096\n"
            "tarq> number of portions: 80\n"
            "exists 0\n"
            "1 80 0 0.004096\n"
            "-2 2 -3 3 0 1.5 16 5 8 2 80 4096\n"
            "-2.000000 2.000000 -3.000000 3.000000 0.000000 1.500000 0.050000 16 5 8 2 80\n"
            "-2.000000 2.000000 -3.000000 3.000000 0.000000 1.500000 0.050000 16 5 8 2 0\n"
            "-2.000000 2.000000 -3.000000 3.000000 0.000000 1.500000 0.050000 16 5 8 2 -3\n"
            "-2.000000 2.000000 -3.000000 3.000000 0.000000 1.500000 0.050000 16 5 8 2 81\n");
}

TEST_F(HostDir, SecondSetUpRenewsTheTaskAndDeletesItsAnswers) {
  ProcessResult r = host([&](tarq::SrvLibrary& srv) {
    srv.initialize("0 1 0 1 0 1 0.1 5");
    srv.addPortion(1, "0 0 0.5\n");
    std::printf("exists %d\n", tarq::test::file_exists(result()));
    // The new box has 2, 4 and 2 steps; with cubesize 2 that makes 1 * 2 * 1 = 2 portions of 8
    // calls each.
    srv.initialize("0 1 -1 1 0 1 0.5 2");
    std::printf("exists %d, last %d\n", tarq::test::file_exists(result()), srv.getLastPortionNumber());
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "tarq> portion size (number of function calls): 125\n"
            "tarq> number of portions: 8\n"
            "exists 1\n"
            "tarq> portion size (number of function calls): 8\n"
            "tarq> number of portions: 2\n"
            "exists 0, last 2\n");
}

TEST_F(HostDir, CostEstimateIsPortionSizeOverAMillion) {
  ProcessResult r = host([](tarq::SrvLibrary& srv) {
    // One step per axis always fits in a single cube, so cubesize alone varies the estimate: 1,
    // 1000 and 1,000,000 calls.
    const std::pair<const char*, double> cases[] = {
        {"0 1 0 1 0 1 1 1", 0.000001}, {"0 1 0 1 0 1 1 10", 0.001}, {"0 1 0 1 0 1 1 100", 1.0}};
    for (const auto& [task, estimate] : cases) {
      srv.initialize(task);
      // Compared inside the child, because printing the value with %g would hide a difference
      // beyond six digits.
      std::printf("%s\n", srv.getPortionSizeGigaflop() == estimate ? "right" : "wrong");
    }
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "tarq> portion size (number of function calls): 1\ntarq> number of portions: 1\nright\n"
            "tarq> portion size (number of function calls): 1000\ntarq> number of portions: 1\nright\n"
            "tarq> portion size (number of function calls): 1000000\ntarq> number of portions: 1\nright\n");
}

TEST_F(HostDir, InvertedBoxKeepsItsNegativeCount) {
  ProcessResult r = host([](tarq::SrvLibrary& srv) {
    // Set-up does not refuse a negative count. The first number, 1, then lies above the last, -1,
    // so a loop over the range makes no pass.
    srv.initialize("2 0 0 1 0 1 1 1");
    std::printf("%d\n", srv.getLastPortionNumber());
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "tarq> portion size (number of function calls): 1\ntarq> number of portions: -1\n-1\n");
}

TEST_F(HostDir, RefusedTaskTextEndsTheHostUntouched) {
  // The rows cover the three checks of set-up in turn: too few fields, a grid outside the limits
  // and, in the last row, a valid grid whose portion texts would not fit the buffer.
  const char* refused[] = {"",
                           "0 1 0 1 0 1 0.1",
                           "zero one",
                           "0 1 0 1 0 1 0.1 0",
                           "0 1 0 1 0 1 0 5",
                           "0 0.01 0 0.01 0 1 0.0000004 1290",
                           "0 1 0 1 0 1 nan 5",
                           "0 inf 0 1 0 1 0.1 5",
                           "0 3e9 0 1 0 1 1 1",
                           "0 1 0 1 0 1 0.1 1291",
                           "0 2000 0 2000 0 2000 1 1",
                           "0 1 0 1 0 1 0.1 4294967301",
                           "1e200 1e200 1e200 1e200 1e200 1e200 1 1"};
  // Written once for all rows: set-up deletes the file only after every check has passed, so each
  // refusal must leave it as it was.
  tarq::test::write_file(result(), "old answers\n");
  for (const char* text : refused) {
    ProcessResult r = host([&](tarq::SrvLibrary& srv) {
      std::printf("before\n");  // still buffered: exit must flush it
      srv.initialize(text);
      std::printf("returned\n");
    });
    // The library exits with -1, of which the parent sees the low eight bits, 255.
    EXPECT_EQ(r.exit_code, 255) << text;
    EXPECT_EQ(r.err, kIncorrectArguments) << text;
    EXPECT_EQ(r.out, "before\n") << text;
    EXPECT_EQ(read_file(result()), "old answers\n") << text;
  }
}

// A null text is refused like a wrong one, before any file is touched.
TEST_F(HostDir, NullTextEndsTheHostUntouched) {
  struct Case {
    const char* what;
    std::function<void(tarq::SrvLibrary&)> calls;
    const char* result_after;  // nullptr: no result file
  };
  // In the last row a successful set-up has already deleted the file. It must stay absent, since
  // the null check comes before the open call that would create it.
  const Case cases[] = {
      {"initialize(NULL)", [](tarq::SrvLibrary& srv) { srv.initialize(nullptr); }, "old answers\n"},
      {"addPortion(1, NULL) before set-up", [](tarq::SrvLibrary& srv) { srv.addPortion(1, nullptr); },
       "old answers\n"},
      {"addPortion(1, NULL) after set-up",
       [](tarq::SrvLibrary& srv) {
         srv.initialize("0 1 -1 1 0 1 0.5 2");
         srv.addPortion(1, nullptr);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    // Renewed for each case, so that no case depends on what an earlier one left behind.
    tarq::test::write_file(result(), "old answers\n");
    ProcessResult r = host([&](tarq::SrvLibrary& srv) {
      c.calls(srv);
      std::printf("returned\n");
    });
    EXPECT_EQ(r.exit_code, 255) << c.what;
    EXPECT_EQ(r.err, kIncorrectArguments) << c.what;
    // Searched for rather than compared whole, because the case that sets up a task prints its two
    // lines first.
    EXPECT_EQ(r.out.find("returned"), std::string::npos) << c.what;
    if (c.result_after == nullptr)
      EXPECT_FALSE(tarq::test::file_exists(result())) << c.what;
    else
      EXPECT_EQ(read_file(result()), c.result_after) << c.what;
  }
}

TEST_F(HostDir, AnswersAreAppendedVerbatim) {
  ProcessResult r = host([](tarq::SrvLibrary& srv) {
    srv.initialize("0 1 0 1 0 1 0.1 5");
    // An empty answer writes no bytes, but opening with O_CREAT still creates the file.
    srv.addPortion(3, "");
    std::printf("%s\n", tarq::test::file_exists("../tasks/tarq/result.dat") ? "created" : "absent");
    // No newline is added between answers, so this unfinished line and the next answer join into
    // one.
    srv.addPortion(3, "A 1\nA 2");
    srv.addPortion(3, " continued\n");
    // The portion number is ignored, even out of range, and the text is written as bytes, not used
    // as a format: percent signs and backslashes arrive unchanged.
    srv.addPortion(-9, "100% \\n %d %s\n");
    // Repeated answers are kept; nothing is merged or replaced by number or by content.
    srv.addPortion(3, "A 1\n");
    srv.addPortion(99, "A 1\n");
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("created\n"), std::string::npos);
  EXPECT_EQ(read_file(result()), "A 1\nA 2 continued\n100% \\n %d %s\nA 1\nA 1\n");
}

TEST_F(HostDir, MissingResultDirectoryFailsAtTheFirstAnswer) {
  std::filesystem::remove_all(root_.path() + "/tasks");
  ProcessResult r = host([](tarq::SrvLibrary& srv) {
    // Set-up still succeeds, as it ignores a failed unlink. The first answer fails because O_CREAT
    // makes a file but not its directory.
    srv.initialize("0 1 0 1 0 1 0.1 5");
    std::printf("set up\n");
    srv.addPortion(1, "0 0 0.5\n");
    std::printf("returned\n");
  });
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.err, kCannotOpen);
  EXPECT_EQ(std::string(kCannotOpen).size(), 38u);
  EXPECT_EQ(r.out,
            "tarq> portion size (number of function calls): 125\n"
            "tarq> number of portions: 8\n"
            "set up\n");
}

TEST_F(HostDir, PortionTextsFromManyThreadsAreEachRight) {
  ProcessResult r = host([](tarq::SrvLibrary& srv) {
    srv.initialize("-2 2 -3 3 0 1.5 0.05 16");
    std::vector<std::thread> threads;
    // One slot per thread: each thread writes only its own element, so no lock is needed, and the
    // slots are read only after every join.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&srv, &wrong, t] {
        for (int i = 0; i < 20000; ++i) {
          // The ranges do not overlap (thread 1 takes 100000 to 119999), so a text written by
          // another thread could not pass for the expected one.
          int n = t * 100000 + i;
          std::string expected = "-2.000000 2.000000 -3.000000 3.000000 0.000000 1.500000 0.050000 16 5 8 2 " +
                                 std::to_string(n) + "\n";
          if (srv.getPortion(n) != expected) ++wrong[t];
        }
      });
    for (std::thread& t : threads) t.join();
    for (int w : wrong) std::printf("%d ", w);
  });
  EXPECT_EQ(r.exit_code, 0);
  // 13 is the length of the searched text with its newline, so the comparison starts right after
  // the set-up lines.
  EXPECT_EQ(r.out.substr(r.out.find("portions: 80\n") + 13), "0 0 0 0 0 0 0 0 ");
}

// The texts are made without printf, and must be the bytes printf makes: every
// portion of each task, and numbers outside it, against write_portion_text.
TEST_F(HostDir, PortionTextsAreThoseOfPrintfForEveryPortion) {
  // The last two tasks hold small values that print as zero, 1e-7 as 0.000000 and -0.0000004 as
  // -0.000000, besides steps that six decimals round.
  const char* tasks[] = {tarq::test::kSmallTask,     tarq::test::kLargerTask,    "-3 3 -6 6 0 1 0.01 50",
                         "-3 3 -6 6 0 1 0.01 20",    "-3 3 -6 6 0 1 0.004 25",   "-3 3 -6 6 0 1 0.002 50",
                         "-1e5 1e5 -2.5 -1 1e-7 3 0.123456789 7", "123456.789 123457.5 -0.0000004 0.3 -7 -6.9 0.0123 3"};
  for (const char* task : tasks) {
    ProcessResult r = host([task](tarq::SrvLibrary& srv) {
      srv.initialize(task);
      tarq::TaskParams params;
      tarq::read_task_text(task, params);
      tarq::GridCounts grid = *tarq::derive_grid(params);
      // Numbers outside the grid, among them both ends of the 32-bit range; the lowest has the
      // longest text, 11 characters.
      std::vector<int> numbers = {0, -1, -2147483647 - 1, 2147483647, grid.maxPortionNumber + 1};
      // The cap bounds the running time should a task have more portions than that.
      for (int n = srv.getFirstPortionNumber(); n <= srv.getLastPortionNumber() && n <= 3000000; ++n) numbers.push_back(n);
      long long wrong = 0;
      char expected[tarq::kPortionTextCapacity];
      for (int n : numbers) {
        tarq::write_portion_text(expected, params, grid, n);
        // The counter rises only on a mismatch, since && stops at the first false operand. All
        // mismatches are counted, but only the first three are printed.
        if (std::strcmp(srv.getPortion(n), expected) != 0 && ++wrong < 4)
          std::printf("portion %d: '%s', not '%s'\n", n, srv.getPortion(n), expected);
      }
      std::printf("compared %zu, %lld wrong\n", numbers.size(), wrong);
    });
    ASSERT_EQ(r.exit_code, 0) << task << ": " << r.err;
    // The leading space matters: without it, a count such as 10 would match as well.
    EXPECT_NE(r.out.find(" 0 wrong\n"), std::string::npos) << task << ": " << r.out;
  }
}

// A whole task: every portion text through the built worker, every answer back.
TEST_F(HostDir, WholeTaskThroughTheWorker) {
  ProcessResult r = host([](tarq::SrvLibrary& srv) {
    srv.initialize(tarq::test::kSmallTask);
    for (int n = srv.getFirstPortionNumber(); n <= srv.getLastPortionNumber(); ++n) {
      ProcessResult worker = run_process({TARQ_CLI_PATH}, srv.getPortion(n));
      // Status 3 sets a failed worker apart from the library's own fatal exit, 255.
      if (worker.exit_code != 0) std::exit(3);
      srv.addPortion(n, worker.out.c_str());
    }
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Portions run one after another in number order, so the appended answers have a fixed order and
  // the file can be compared whole.
  EXPECT_EQ(read_file(result()), tarq::test::small_task_roots());
}

}  // namespace

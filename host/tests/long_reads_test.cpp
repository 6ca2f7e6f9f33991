// The host's long reads through the built tarq-host: a resume over an
// attempts log that a power cut ended in a NUL tail, and `status` of a run
// of 10^7 portions, each in bounded memory and time, stop signals answered.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process.h"
#include "store/attempts_log.h"
#include "store/work_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace tarq::test;

constexpr long kMemoryBoundKb = 64 * 1024;

class LongReads : public ::testing::Test {
 protected:
  std::string work() const { return root_.path() + "/run/host"; }
  std::string log() const { return work() + "/attempts.tsv"; }
  std::string result() const { return root_.path() + "/run/tasks/tarq/result.dat"; }
  HostEnd host(std::vector<std::string> args) {
    HostProcess process(root_.path(), std::move(args));
    return process.wait();
  }
  // A finished run of the larger task cut back to its first ten entries, as
  // a run stopped there leaves it; its clean result's lines.
  std::vector<std::string> unfinished_run() {
    HostEnd done = host({"run", kLargerTask, "--workdir", work()});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    std::vector<std::string> clean = sorted_lines(read_file(result()));
    std::string journal = read_file(work() + "/journal");
    std::size_t end = 0;
    for (int line = 0; line < 12; ++line) end = journal.find('\n', end) + 1;  // task, result, ten entries
    write_file(work() + "/journal", journal.substr(0, end));
    return clean;
  }
  // What a power cut leaves: the log's size grown, its new bytes never
  // written, so NUL. Made sparse, the bytes cost no disk.
  void nul_tail(long long bytes) { fs::resize_file(log(), fs::file_size(log()) + static_cast<std::uintmax_t>(bytes)); }
  TempDir root_;
};

TEST_F(LongReads, AResumeReadsANulTailOfTheAttemptsLogInBoundedTimeAndMemoryAndCutsItOff) {
  std::vector<std::string> clean = unfinished_run();
  std::uintmax_t rows_size = fs::file_size(log());
  nul_tail(256LL << 20);
  HostEnd resumed = host({"run", kLargerTask, "--resume", "--workdir", work()});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(sorted_lines(read_file(result())), clean);
  // Bounds far above what the read needs (tens of milliseconds, a few
  // megabytes), far below what a pass over the tail for every block took.
  EXPECT_LT(resumed.seconds, 2.0);
  EXPECT_LT(resumed.peak_memory_kb, kMemoryBoundKb);
  std::printf("resumed over a 256 MB NUL tail in %.2f s, peak memory %ld KiB\n", resumed.seconds, resumed.peak_memory_kb);
  EXPECT_NE(resumed.err.find("tarq-host: the attempts log " + log() + " ended in " + std::to_string(256LL << 20) +
                             " bytes that are no row, as a crash leaves; they are cut off\n"),
            std::string::npos)
      << resumed.err;
  // The rows before the tail stay, and this run's follow them.
  std::string rows = read_file(log());
  EXPECT_GT(rows.size(), rows_size);
  EXPECT_EQ(rows.find('\0'), std::string::npos);
  EXPECT_EQ(tarq::read_attempt_rows(rows).size(), 75u + 65u);
}

TEST_F(LongReads, AStopSignalEndsTheReadOfAHugeAttemptsLogWithinASecond) {
  for (int signal : {SIGINT, SIGTERM}) {
    fs::remove_all(root_.path() + "/run");
    unfinished_run();
    nul_tail(1LL << 40);  // a terabyte: no read of it ends by itself within the test
    HostProcess resumed(root_.path(), {"run", kLargerTask, "--resume", "--workdir", work()});
    // The log is being read once the host holds it open.
    auto reading = [&] {
      std::error_code ignored;
      for (const fs::directory_entry& fd : fs::directory_iterator("/proc/" + std::to_string(resumed.pid()) + "/fd", ignored))
        if (fs::read_symlink(fd.path(), ignored) == log()) return true;
      return false;
    };
    ASSERT_TRUE(eventually(reading)) << strsignal(signal);
    resumed.mark();
    kill(resumed.pid(), signal);
    bool ended = eventually([&] { return tarq::test::process_gone(resumed.pid()); }, 1.0);
    EXPECT_TRUE(ended) << strsignal(signal);
    if (!ended) kill(resumed.pid(), SIGKILL);
    HostEnd end = resumed.wait();
    EXPECT_EQ(end.exit_code, 130) << strsignal(signal) << "\n" << end.err;
    EXPECT_NE(end.err.find(std::string("tarq-host: interrupted by SIG") + sigabbrev_np(signal) + "; 10 of 75 portions recorded"),
              std::string::npos)
        << end.err;
    EXPECT_LT(end.seconds, 1.0) << strsignal(signal);
  }
}

// A finished run of 10^7 portions, made as its host would leave it: the
// journal's entries, one recorded row each in the attempts log (some 600
// MB), and a result of the size they name.
TEST_F(LongReads, StatusOfARunOfTenMillionPortionsStreams) {
  const std::string task = "0 1 0 1 0 1.25 0.001 5";
  tarq::TaskParams params;
  std::optional<tarq::GridCounts> grid = tarq::task_grid(task, params);
  ASSERT_TRUE(grid.has_value());
  const long long total = grid->maxPortionNumber;
  ASSERT_GE(total, 10'000'000);
  fs::create_directories(work());
  fs::create_directories(root_.path() + "/run/tasks/tarq");
  {
    std::ofstream journal(work() + "/journal", std::ios::binary);
    std::ofstream rows(log(), std::ios::binary);
    journal << task << "\nresult " << result() << "\n";
    rows << tarq::kAttemptsLogHeader;
    const std::string row_end = "\t1\tslot 1\t2026-12-22T07:03:39.123Z\t0.010\trecorded\t\t20\t1\n";
    for (long long n = 1; n <= total; ++n) {
      journal << n << ' ' << 20 * n << " 00c0ffee0000beef\n";
      rows << n << row_end;
    }
  }
  std::ofstream(result()).close();
  fs::resize_file(result(), static_cast<std::uintmax_t>(20 * total));
  HostEnd status = host({"status", "--workdir", work()});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find("portions: " + std::to_string(total) + " of " + std::to_string(total) + " (100.0%)\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("root lines: " + std::to_string(total) + "\n"), std::string::npos) << status.out;
  EXPECT_LT(status.peak_memory_kb, kMemoryBoundKb);
  std::printf("status of %lld portions (attempts log %ju MB) in %.2f s, peak memory %ld KiB\n", total,
              static_cast<std::uintmax_t>(fs::file_size(log()) >> 20), status.seconds, status.peak_memory_kb);
}

// Where a journaled portion has no recorded row, its root lines are not
// known: not counted as none.
TEST_F(LongReads, StatusSaysRootLinesAreNotKnownWhereARowIsMissing) {
  unfinished_run();
  std::string journal = read_file(work() + "/journal");
  std::size_t first_entry = journal.find('\n', journal.find('\n') + 1) + 1;
  int first_journaled = std::stoi(journal.substr(first_entry));
  // Every row but the recorded one of the first portion journaled.
  std::string rows = read_file(log());
  std::string kept = rows.substr(0, rows.find('\n') + 1);
  for (std::size_t at = kept.size(); at < rows.size();) {
    std::size_t end = rows.find('\n', at) + 1;
    tarq::LoggedAttempt row;
    bool dropped = tarq::read_attempt_row(std::string_view(rows).substr(at, end - 1 - at), row) &&
                   row.portion == first_journaled && tarq::ended_recorded(row.ended);
    if (!dropped) kept += rows.substr(at, end - at);
    at = end;
  }
  ASSERT_LT(kept.size(), rows.size());
  write_file(log(), kept);
  HostEnd status = host({"status", "--workdir", work()});
  EXPECT_NE(status.out.find("root lines: not known (portions recorded without the attempts log)\n"), std::string::npos)
      << status.out;
}

}  // namespace

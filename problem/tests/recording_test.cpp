// Answer recording under faults of the disk and under load: every answer
// reaches the result file whole, or the host hears of it; none is lost or doubled.
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host_dir.h"

namespace {

using tarq::test::HostDir;
using tarq::test::ProcessResult;
using tarq::test::read_file;

using tarq::test::kCannotOpen;
using tarq::test::kCannotWrite;

TEST_F(HostDir, UnwritableResultFileIsAFailureNotALostAnswer) {
  std::filesystem::create_symlink("/dev/full", result());
  ProcessResult r = host([](tarq::SrvLibrary& srv) {
    srv.addPortion(1, "0 0 0.5\n");
    std::printf("returned\n");
  });
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.err, kCannotWrite);
  EXPECT_EQ(r.out, "");
}

TEST_F(HostDir, ResultDirectoryThatRefusesWritesIsAFailure) {
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(result_dir(), std::filesystem::perms(0555));
  ProcessResult r = host([](tarq::SrvLibrary& srv) {
    // Root writes anywhere: become nobody to meet the permissions a host's user meets.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) std::exit(9);
    srv.addPortion(1, "0 0 0.5\n");
    std::printf("returned\n");
  });
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.err, kCannotOpen);
  EXPECT_EQ(r.out, "");
}

TEST_F(HostDir, FullFileSystemIsAFailureNotACutAnswer) {
  // A real file system that fills up, as /dev/full cannot show: the answer
  // that does not fit is reported, the ones before it stay whole.
  if (mount("tarq-test", result_dir().c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  std::string small(1000, 'x');
  small.back() = '\n';
  ProcessResult r = host([&](tarq::SrvLibrary& srv) {
    for (int i = 0; i < 1000; ++i) {
      srv.addPortion(i, small.c_str());
      std::printf("%d\n", i);
      std::fflush(stdout);
    }
  });
  std::string file = read_file(result());
  umount(result_dir().c_str());
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.err, kCannotWrite);
  // Every answer reported as recorded is in the file, in one piece.
  int recorded = std::count(r.out.begin(), r.out.end(), '\n');
  EXPECT_GT(recorded, 10);
  EXPECT_GE(file.size(), recorded * small.size());
  EXPECT_EQ(file.compare(0, recorded * small.size(), [&] {
    std::string all;
    for (int i = 0; i < recorded; ++i) all += small;
    return all;
  }()), 0);
}

// An answer of its own bytes per (writer, index), each line carrying both,
// so that a torn or interleaved append shows as a line out of place. Most
// are a few kilobytes; one in 64 is a few hundred.
std::string answer_of(int writer, int index) {
  std::string text;
  int lines = (writer * 7 + index * 13) % 64 == 0 ? 15000 + (index * 31) % 10000 : 1 + (writer * 7 + index * 13) % 400;
  for (int i = 0; i < lines; ++i)
    text += std::to_string(writer) + " " + std::to_string(index) + " " + std::to_string(i) + "\n";
  return text;
}

void expect_every_answer_whole(const std::string& file, int writers, int answers) {
  std::map<std::pair<int, int>, int> seen;
  std::size_t at = 0;
  while (at < file.size()) {
    // strtol, not sscanf: sscanf measures the whole rest of the file at every call.
    char* end = nullptr;
    int writer = static_cast<int>(std::strtol(file.c_str() + at, &end, 10));
    int index = static_cast<int>(std::strtol(end, &end, 10));
    int line = static_cast<int>(std::strtol(end, &end, 10));
    ASSERT_EQ(*end, '\n') << "not an answer's line, at byte " << at;
    ASSERT_EQ(line, 0) << "an answer starts in the middle, at byte " << at;
    std::string answer = answer_of(writer, index);
    ASSERT_EQ(file.compare(at, answer.size(), answer), 0) << "answer " << writer << "/" << index << " is torn";
    ++seen[{writer, index}];
    at += answer.size();
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(writers * answers));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key.first << "/" << key.second;
}

TEST_F(HostDir, AnswersFromManyThreadsArriveWhole) {
  constexpr int kThreads = 8, kAnswers = 200;
  ProcessResult r = host([&](tarq::SrvLibrary& srv) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&srv, t] {
        for (int i = 0; i < kAnswers; ++i) srv.addPortion(i, answer_of(t, i).c_str());
      });
    for (std::thread& t : threads) t.join();
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_every_answer_whole(read_file(result()), kThreads, kAnswers);
}

TEST_F(HostDir, AnswersFromSeveralProcessesArriveWhole) {
  constexpr int kProcesses = 4, kAnswers = 200;
  std::vector<ProcessResult> results = tarq::test::run_in_children(
      kProcesses,
      [](int p) {
        tarq::SrvLibrary srv(TARQ_SRV_PATH);
        for (int i = 0; i < kAnswers; ++i) srv.addPortion(i, answer_of(100 + p, i).c_str());
      },
      work());
  for (const ProcessResult& r : results) ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_every_answer_whole(read_file(result()), kProcesses, kAnswers);
}

TEST_F(HostDir, ManyProcessesAndThreadsRecordThousandsOfAnswersWhole) {
  constexpr int kProcesses = 4, kThreads = 4, kAnswers = 1000;
  std::vector<ProcessResult> results = tarq::test::run_in_children(
      kProcesses,
      [](int p) {
        tarq::SrvLibrary srv(TARQ_SRV_PATH);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
          threads.emplace_back([&srv, p, t] {
            int writer = p * kThreads + t;
            for (int i = 0; i < kAnswers; ++i) srv.addPortion(i, answer_of(writer, i).c_str());
          });
        for (std::thread& t : threads) t.join();
      },
      work());
  for (const ProcessResult& r : results) ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_every_answer_whole(read_file(result()), kProcesses * kThreads, kAnswers);
}

}  // namespace

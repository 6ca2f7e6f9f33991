// Runs that survive: tarq-host killed, resumed, doubled, refused and fed
// answer files, always as built processes with the built library and worker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/attempts_log.h"
#include "fixtures.h"
#include "store/journal.h"
#include "journaled.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace tarq::test;

const std::string kTestsDir = TARQ_HOST_TESTS_DIR;
const std::string kPacedWorker = "sh " + kTestsDir + "/paced-worker.sh " + TARQ_CLI_PATH;
// 1,350 portions.
const char kLongTask[] = "-3 3 -6 6 0 1 0.05 8";
// 9,000 small portions: answers recorded in batches move the journal by
// dozens at a time, and the kills below must all land before the run ends.
const char kManyPortionsTask[] = "-3 3 -6 6 0 1 0.05 4";
constexpr long long kManyPortions = 9000;


// The number of entries in the journal file at that path, read as the host reads them.
long long entries_in(const std::string& journal_path) {
  return static_cast<long long>(tarq::test::journaled_entries(journal_path).size());
}

// A journal's text up to and including its first `entries` entries, and the
// result size the last of them recorded.
std::pair<std::string, long long> journal_prefix(const std::string& journal, std::size_t entries) {
  tarq::JournalReplay whole = tarq::replay_journal(journal);
  if (entries == 0) return {journal.substr(0, whole.header_length), 0};
  return {journal.substr(0, whole.entries[entries - 1].line_end), whole.entries[entries - 1].result_size};
}

// Waits (boundedly, for progress rather than for time) until the file exists.
bool await_file(const std::string& path) {
  for (int i = 0; i < 2000 && !file_exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return file_exists(path);
}

class Run : public ::testing::Test {
 protected:
  std::string dir(const std::string& name) const { return root_.path() + "/" + name; }
  std::string work(const std::string& run) const { return dir(run) + "/host"; }
  std::string result_path(const std::string& run) const { return dir(run) + "/tasks/tarq/result.dat"; }
  std::string result_of(const std::string& run) const {
    return file_exists(result_path(run)) ? read_file(result_path(run)) : "";
  }
  std::string journal_of(const std::string& run) const { return read_file(work(run) + "/journal"); }
  ProcessResult run(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"run", "--workdir", work(name)});
    return tarq_host(args);
  }
  // The result of an uninterrupted run of task, made once per test.
  std::string clean_result(const std::string& task) {
    ProcessResult r = run("clean", {task, "--fresh"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return result_of("clean");
  }
  TempDir root_;
};

TEST_F(Run, KilledAtRandomMomentsAndResumedLosesAndDoublesNothing) {
  std::vector<std::string> clean = sorted_lines(clean_result(kManyPortionsTask));
  ASSERT_GT(clean.size(), 20000u);

  // Each moment is one the run reaches, not a time: a random number of
  // answers more than the journal holds, or none (killed in its set-up).
  std::mt19937 random(1222);
  std::string journal_path = work("killed") + "/journal";
  auto journaled = [&] { return file_exists(journal_path) ? entries_in(journal_path) : 0; };
  int struck_mid_run = 0, left_a_tail = 0;
  for (int kill_number = 0; kill_number < 12; ++kill_number) {
    long long target = journaled() + (kill_number % 4 == 3 ? 0 : std::uniform_int_distribution<int>(1, 90)(random));
    std::vector<std::string> args = {"run", kManyPortionsTask, "--workdir", work("killed"), "--jobs", "4"};
    if (kill_number > 0) args.push_back("--resume");
    pid_t pid = start_host(args, dir("host-output"));
    for (int i = 0; i < 20000 && journaled() < target && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(pid, SIGKILL);
    wait_exit_code(pid);
    if (journaled() < kManyPortions) ++struck_mid_run;
    std::vector<tarq::JournalEntry> entries =
        file_exists(journal_path) ? tarq::test::journaled_entries(journal_path) : std::vector<tarq::JournalEntry>();
    long long journaled_size = entries.empty() ? 0 : entries.back().result_size;
    if (static_cast<long long>(result_of("killed").size()) > journaled_size) ++left_a_tail;
  }
  std::printf("%d of 12 kills left answers beyond the journal, to be cut back\n", left_a_tail);
  EXPECT_EQ(struck_mid_run, 12) << "every kill should strike a run in progress";
  ProcessResult last = run("killed", {kManyPortionsTask, "--resume"});
  ASSERT_EQ(last.exit_code, 0) << last.err;
  EXPECT_EQ(journaled(), kManyPortions);
  EXPECT_FALSE(file_exists(result_path("killed") + ".set-aside"));
  std::vector<std::string> resumed = sorted_lines(result_of("killed"));
  ASSERT_EQ(resumed.size(), clean.size());
  EXPECT_TRUE(resumed == clean);
}

TEST_F(Run, TornTailIsCutBackAndRedone) {
  std::string clean = clean_result(kLargerTask);
  struct Case {
    std::string name;
    long long torn_bytes;  // of portion 41's answer, in the result
    bool set_aside;        // killed between setting the result aside and putting it back
  };
  const Case cases[] = {{"torn", 5, false}, {"set-aside", 0, true}, {"torn-and-set-aside", 3, true}};
  for (const Case& c : cases) {
    ASSERT_EQ(run(c.name, {kLargerTask}).exit_code, 0);
    // As if killed while portion 41's answer was being written: the journal
    // ends before it (with a line torn mid-write), the result a few bytes into it.
    auto [kept, size_before] = journal_prefix(journal_of(c.name), 40);
    ASSERT_LT(size_before + 5, static_cast<long long>(clean.size()));
    write_file(work(c.name) + "/journal", kept + "41 9");
    fs::resize_file(result_path(c.name), static_cast<std::uintmax_t>(size_before + c.torn_bytes));
    if (c.set_aside) fs::rename(result_path(c.name), result_path(c.name) + ".set-aside");

    ProcessResult r = run(c.name, {kLargerTask, "--resume"});
    ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_NE(r.out.find("35 of 75 portions to run"), std::string::npos) << r.out;
    EXPECT_EQ(sorted_lines(result_of(c.name)), sorted_lines(clean)) << c.name;
    EXPECT_EQ(entries_in(work(c.name) + "/journal"), 75) << c.name;
    EXPECT_FALSE(file_exists(result_path(c.name) + ".set-aside")) << c.name;
  }
}

TEST_F(Run, ResultShorterThanItsJournalIsResumedFromItsIntactAnswers) {
  std::string clean = clean_result(kLargerTask);
  ASSERT_EQ(run("short", {kLargerTask}).exit_code, 0);
  // The journal without its last entry, the result one byte short of the entry before.
  std::string journal = journal_of("short");
  std::vector<tarq::JournalEntry> entries = tarq::test::journaled_entries(work("short") + "/journal");
  entries.pop_back();
  write_file(work("short") + "/journal", journal_prefix(journal, entries.size()).first);
  long long cut = entries.back().result_size - 1;
  ASSERT_GT(cut, 0);
  write_file(result_path("short"), result_of("short").substr(0, static_cast<std::size_t>(cut)));
  // The answers that end within the cut are intact, the rest are done again.
  long long intact = std::count_if(entries.begin(), entries.end(), [&](const tarq::JournalEntry& e) { return e.result_size <= cut; });
  ProcessResult r = run("short", {kLargerTask, "--resume"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("tarq-host: the result file " + result_path("short") + " holds intact answers of only the first " +
                       std::to_string(intact) + " of the 74 portions journaled; computing the other " +
                       std::to_string(74 - intact) + " again\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(std::to_string(75 - intact) + " of 75 portions to run"), std::string::npos) << r.out;
  EXPECT_EQ(sorted_lines(result_of("short")), sorted_lines(clean));
  EXPECT_EQ(entries_in(work("short") + "/journal"), 75);
}

// Read in one pass, the journal's first fault is named: a line that is no
// entry before a portion that cannot be one, wherever the two lie.
TEST_F(Run, ADamagedJournalIsRefusedAndNamedByItsFault) {
  struct Case {
    const char* name;
    std::string entries;  // in the form of an earlier host: no result's line, no checksums
    std::string fault;
  };
  const Case cases[] = {
      {"twice", "1 0\n2 0\n1 0\n", "portion 1 is there twice"},
      // No result file: the answer of portion 2 is not there, and what follows it is still checked.
      {"twice-past-the-intact", "1 0\n2 5\n3 5\n2 5\n", "portion 2 is there twice"},
      {"outside", "1 0\n76 0\n2 0\n", "portion 76 lies outside the task"},
      {"twice-then-rubbish", "1 0\n1 0\n2 0\nrubbish\n", "line 5 is no entry 'N SIZE HASH': 'rubbish'"},
      {"sizes-fall", "1 10\n2 5\n", "line 3 has a result size below the one before it"},
  };
  for (const Case& c : cases) {
    fs::create_directories(work(c.name));
    std::string journal = std::string(kLargerTask) + "\n" + c.entries;
    write_file(work(c.name) + "/journal", journal);
    ProcessResult r = run(c.name, {kLargerTask, "--resume"});
    EXPECT_NE(r.exit_code, 0) << c.name;
    EXPECT_NE(r.err.find("/journal is damaged (" + c.fault + "); --fresh starts over\n"), std::string::npos)
        << c.name << "\n" << r.err;
    EXPECT_EQ(journal_of(c.name), journal) << c.name;
  }
}

TEST_F(Run, ResumeOnAFinishedJournalRecordsNothingAndWhereNothingBeganStartsAtTheFirst) {
  std::string clean = clean_result(kLargerTask);
  ProcessResult first = run("fresh", {kLargerTask, "--resume"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("75 of 75 portions to run"), std::string::npos) << first.out;
  std::string result = result_of("fresh");
  EXPECT_EQ(sorted_lines(result), sorted_lines(clean));
  ProcessResult again = run("fresh", {kLargerTask, "--resume"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("all 75 portions are recorded already"), std::string::npos) << again.out;
  EXPECT_EQ(result_of("fresh"), result);
}

// A second host waits a moment for the lock (a host killed just now may
// leave it held by a starting child), then is refused, naming the first.
TEST_F(Run, SecondHostInTheSameFolderIsRefused) {
  std::string clean = clean_result(kLargerTask);
  std::string gate = dir("gate");
  write_file(gate, "");
  pid_t first = start_host({"run", kLargerTask, "--workdir", work("shared"), "--jobs", "2", "--worker-command",
                            "sh " + kTestsDir + "/gated-worker.sh " + gate + " " + TARQ_CLI_PATH},
                           dir("first-output"));
  ASSERT_TRUE(await_file(work("shared") + "/journal")) << read_file(dir("first-output"));
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"run", kLargerTask, "--workdir", work("shared")}},
      {{"run", kLargerTask, "--workdir", work("shared"), "--fresh"}},
      {{"run", kLargerTask, "--workdir", work("shared"), "--resume"}},
      {{"record", kLargerTask, dir("answer-1"), "--workdir", work("shared")}},
  };
  write_file(dir("answer-1"), "");
  for (const Case& c : cases) {
    ProcessResult second = tarq_host(c.args);
    EXPECT_EQ(second.exit_code, 75) << c.args[0];
    EXPECT_EQ(second.err, "tarq-host: another tarq-host (pid " + std::to_string(first) +
                              ") is running in the work folder " + work("shared") +
                              "; one host per work folder (lslocks shows who holds " + work("shared") + "/lock)\n");
    EXPECT_EQ(second.out, "");
  }
  fs::remove(gate);
  EXPECT_EQ(wait_exit_code(first), 0) << read_file(dir("first-output"));
  EXPECT_EQ(sorted_lines(result_of("shared")), sorted_lines(clean));
  EXPECT_EQ(entries_in(work("shared") + "/journal"), 75);
}

TEST_F(Run, UnfinishedJournalIsNeitherOverwrittenNorResumedWithAnotherTask) {
  std::string clean = clean_result(kLargerTask);
  // A run stopped by a portion that fails: some answers in, the journal unfinished.
  fs::create_directories(dir("answers"));
  ProcessResult texts = tarq_host({"portions", kLargerTask});
  ASSERT_EQ(texts.exit_code, 0) << texts.err;
  std::istringstream lines(texts.out);
  std::vector<std::string> record = {"record", kLargerTask, "--workdir", work("begun")};
  int n = 1;
  for (std::string text; std::getline(lines, text) && n <= 30; ++n) {
    write_file(dir("answers/" + std::to_string(n)), run_process({TARQ_CLI_PATH}, text + "\n").out);
    record.push_back(dir("answers/" + std::to_string(n)));
  }
  ProcessResult recorded = tarq_host(record);
  ASSERT_EQ(recorded.exit_code, 0) << recorded.err;
  EXPECT_NE(recorded.out.find("45 of 75 portions still to do: " + std::string(TARQ_HOST_PATH) + " run '" + kLargerTask +
                              "' --resume --workdir " + work("begun")),
            std::string::npos)
      << recorded.out;
  std::string result = result_of("begun"), journal = journal_of("begun");

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  };
  const Case cases[] = {
      {{kLargerTask}, 2,
       "tarq-host: the work folder " + work("begun") +
           " holds an unfinished run of this task (30 of 75 portions recorded): give --resume to finish it or --fresh "
           "to start over (see tarq-host --help)\n"},
      {{kSmallTask}, 2, "holds an unfinished run of task '" + std::string(kLargerTask) + "'"},
      {{kSmallTask, "--resume"}, 1,
       "tarq-host: the work folder " + work("begun") + " holds the journal of task '" + kLargerTask +
           "', not '" + kSmallTask + "': give that task to resume it, or --fresh to start over\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = run("begun", c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(result_of("begun"), result);
    EXPECT_EQ(journal_of("begun"), journal);
  }
  ProcessResult finished = run("begun", {kLargerTask, "--resume"});
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_NE(finished.out.find("45 of 75 portions to run"), std::string::npos) << finished.out;
  EXPECT_EQ(sorted_lines(result_of("begun")), sorted_lines(clean));
}

TEST_F(Run, EveryRefusalBeforeSetUpLeavesTheResultAsItWas) {
  ASSERT_EQ(run("kept", {kLargerTask}).exit_code, 0);
  std::string result = result_of("kept"), journal = journal_of("kept");
  ASSERT_GT(result.size(), 10000u);
  write_file(dir("not-executable"), "#!/bin/sh\n");
  write_file(dir("a-file"), "");
  fs::create_directories(dir("blocked"));
  write_file(dir("blocked/tasks"), "");
  std::string libm;
  for (const char* candidate : {"/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6",
                                "/lib64/libm.so.6", "/usr/lib/aarch64-linux-gnu/libm.so.6"})
    if (libm.empty() && file_exists(candidate)) libm = candidate;
  ASSERT_FALSE(libm.empty()) << "no libm.so.6 to stand for a library without the problem's names";

  struct Case {
    std::vector<std::string> args;  // after "run TASK --workdir KEPT"; a later --workdir wins
    std::string path;               // PATH, when it matters
    int exit_code;
    std::string says;
  };
  const Case cases[] = {
      {{"--worker-command", dir("missing-worker")}, "", 1,
       "tarq-host: cannot find the worker " + dir("missing-worker") + ": no executable file there\n"},
      {{"--worker-command", dir("not-executable")}, "", 1, "tarq-host: cannot find the worker " + dir("not-executable")},
      {{"--worker-command", "no-such-worker-in-path"}, "", 1, "tarq-host: cannot find the worker no-such-worker-in-path in PATH\n"},
      {{"--library", dir("missing.so")}, "", 1, "tarq-host: no problem library at " + dir("missing.so") + "\n"},
      {{"--library", libm}, "", 1, "tarq-host: the problem library has no symbol initialize\n"},
      {{"--plot", dir("sheet.png")}, dir("no-gnuplot-here"), 1, "tarq-host: --plot needs gnuplot, which is not installed"},
      {{"--workdir", dir("a-file/host")}, "", 1, "tarq-host: cannot make the work folder " + dir("a-file/host")},
      {{"--workdir", dir("blocked/host")}, "", 1, "tarq-host: cannot make the result folder " + dir("blocked/tasks/tarq")},
      {{"--jobs", "0"}, "", 2, "tarq-host: --jobs takes a whole number from 1, not '0'"},
      {{"--resume", kSmallTask}, "", 2, "tarq-host: one TASK only"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {TARQ_HOST_PATH, "run", kLargerTask, "--workdir", work("kept")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (!c.path.empty()) args.insert(args.begin(), {"/usr/bin/env", "PATH=" + c.path});
    ProcessResult r = run_process(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
    EXPECT_EQ(r.err.find(c.says), 0u) << r.err;
    EXPECT_EQ(result_of("kept"), result) << c.args.back();
    EXPECT_EQ(journal_of("kept"), journal) << c.args.back();
  }
  // Tasks without portions, or that the library would refuse: refused before it is loaded, naming the field.
  const Case tasks[] = {
      {{"1 0 0 1 0 1 0.1 5"}, "", 2, "tarq-host: the TASK '1 0 0 1 0 1 0.1 5' is refused: a2 is '0', below a1 1; expected a1 <= a2"},
      {{"0 1 0 1 1 0.5 0.1 5"}, "", 2, "is refused: c2 is '0.5', below c1 1"},
      {{"0 1 0 1 0 1 0.1"}, "", 2, "is refused: the TASK has 7 fields, not eight: cubesize is missing"},
      {{"0 1 0 1 0 1 0 5"}, "", 2, "is refused: step is '0'; expected the grid step, a number above 0"},
  };
  fs::create_directories(dir("tmp"));
  for (const Case& c : tasks) {
    for (const char* command : {"run", "portions"}) {
      std::vector<std::string> args = {"/usr/bin/env", "TMPDIR=" + dir("tmp"), TARQ_HOST_PATH, command, c.args[0]};
      if (std::string(command) == "run") args.insert(args.end(), {"--workdir", work("kept")});
      ProcessResult r = run_process(args);
      EXPECT_EQ(r.exit_code, c.exit_code) << command << " " << c.args[0];
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_EQ(result_of("kept"), result) << c.args[0];
      EXPECT_TRUE(fs::is_empty(dir("tmp"))) << command << " " << c.args[0] << " left a scratch folder";
    }
  }
  EXPECT_EQ(journal_of("kept"), journal);
}

TEST_F(Run, AnswersThatAreNoRootLinesOfTheCubeAreNotRecorded) {
  struct Case {
    std::string worker;
    std::string says;
  };
  const Case cases[] = {
      {"cat", " failed on all 3 attempts; the last one gave an answer refused: line 1 '-1.000000 1.000000 "
              "-1.000000 1.000000 0.000000 1.000000 0.05...' is not three numbers as %g writes them\n"},
      {"sh " + kTestsDir + "/outside-worker.sh",
       " failed on all 3 attempts; the last one gave an answer refused: line 1 '9 9 0.5' has x 9 outside the "
       "cube's [-1, -0.6]\n"},
  };
  // Answers are judged beside the loop, so any of the first portions (whose
  // texts begin alike and whose cubes share the x range) may be the first
  // to run out of attempts.
  for (const Case& c : cases) {
    ProcessResult r = run("refused", {kLargerTask, "--fresh", "--jobs", "1", "--worker-command", c.worker});
    EXPECT_EQ(r.exit_code, 1) << c.worker;
    std::size_t says = r.err.find(c.says);
    ASSERT_NE(says, std::string::npos) << r.err;
    std::string portion = r.err.substr(0, says);
    EXPECT_EQ(portion.rfind("tarq-host: portion ", 0), 0u) << r.err;
    EXPECT_EQ(portion.find_first_not_of("0123456789", std::strlen("tarq-host: portion ")), std::string::npos) << r.err;
    EXPECT_EQ(result_of("refused"), "") << c.worker;
    EXPECT_EQ(tarq::replay_journal(journal_of("refused")).task, kLargerTask);
    EXPECT_EQ(entries_in(work("refused") + "/journal"), 0);
  }
}

TEST_F(Run, AttemptsPastTheTimeoutAreStoppedAndRetried) {
  std::string clean = clean_result(kSmallTask);
  fs::create_directories(dir("state"));
  ProcessResult once = run("hang-once", {kSmallTask, "--timeout", "0.3", "--worker-command",
                                         "sh " + kTestsDir + "/hang-once-worker.sh " + dir("state") + " " + TARQ_CLI_PATH});
  ASSERT_EQ(once.exit_code, 0) << once.err;
  EXPECT_EQ(sorted_lines(result_of("hang-once")), sorted_lines(clean));

  fs::create_directories(dir("pids"));
  ProcessResult always = run("hangs", {kSmallTask, "--timeout", "0.2", "--retries", "1", "--jobs", "1",
                                       "--worker-command", "sh " + kTestsDir + "/slow-worker.sh " + dir("pids")});
  EXPECT_EQ(always.exit_code, 1);
  EXPECT_NE(always.err.find("tarq-host: portion 1 failed on all 2 attempts; the last one timed out after 0.2 s\n"),
            std::string::npos)
      << always.err;
  // Each attempt's whole process group went with it, its sleep included.
  for (const fs::directory_entry& e : fs::directory_iterator(dir("pids"))) {
    pid_t group = std::stoi(e.path().filename().string());
    EXPECT_TRUE(tarq::test::eventually([&] { return tarq::test::group_gone(group); }, 3))
        << "worker group " << group << " is still there";
  }
}

TEST_F(Run, WorkerWritingTooMuchIsStoppedAtTheLongestAnswerItsCubeAllows) {
  // The worker writes 300 MB; portion 1's cube has 9 x 9 columns of at most
  // one line each, so no answer of it is longer than 81 x 42 bytes.
  pid_t pid = start_host({"run", kLargerTask, "--workdir", work("endless"), "--jobs", "2", "--retries", "1",
                          "--worker-command", "head -c 300000000 /dev/zero"},
                         dir("output"));
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(read_file(dir("output")).find("failed on all 2 attempts; the last one wrote more than 3402 bytes, more than any answer of this portion can hold\n"),
            std::string::npos)
      << read_file(dir("output"));
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "the host's peak memory in KiB";
  std::printf("the host's peak memory: %ld KiB\n", usage.ru_maxrss);
  EXPECT_EQ(result_of("endless"), "");
}

TEST_F(Run, WorkerChatterOnStderrIsLoggedAndFailsNothing) {
  std::string clean = clean_result(kLargerTask);
  ProcessResult r = run("noisy", {kLargerTask, "--worker-command", "sh " + kTestsDir + "/noisy-worker.sh " + TARQ_CLI_PATH});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sorted_lines(result_of("noisy")), sorted_lines(clean));
  // Off a terminal the progress lines come first.
  std::size_t last_progress = r.err.rfind("tarq-host: 75 of 75 portions (100.0%)");
  ASSERT_NE(last_progress, std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(r.err.find('\n', last_progress) + 1),
            "tarq-host: workers wrote 75 lines on stderr, kept in " + work("noisy") + "/worker-stderr.log\n");
  std::string every_portion;
  for (int n = 1; n <= 75; ++n) every_portion += "portion " + std::to_string(n) + ": noisy worker: something was odd\n";
  EXPECT_EQ(sorted_lines(read_file(work("noisy") + "/worker-stderr.log")), sorted_lines(every_portion));
}

// Started from one folder with relative paths, the printed command resumes
// the same run from any other folder: every path in it is absolute.
TEST_F(Run, InterruptedRunNamesTheCommandThatResumesIt) {
  std::string clean = clean_result(kLargerTask);
  // No blank in the worker's folder: --worker-command splits at blanks.
  fs::create_directories(dir("started-here"));
  fs::create_directories(dir("elsewhere"));
  write_file(dir("started-here/my-worker"), "#!/bin/sh\nsleep 0.05\nexec " + std::string(TARQ_CLI_PATH) + "\n");
  fs::permissions(dir("started-here/my-worker"), fs::perms::owner_all);
  std::string library = fs::relative(TARQ_SRV_PATH, dir("started-here")).string();
  pid_t pid = start_host({"run", kLargerTask, "--workdir=it's here/host", "--jobs", "2", "--fresh", "--library", library,
                          "--worker-command", "./my-worker"},
                         dir("output"), dir("started-here"));
  ASSERT_TRUE(await_file(dir("started-here/it's here/tasks/tarq/result.dat")));
  kill(pid, SIGHUP);
  ASSERT_EQ(wait_exit_code(pid), 130);
  std::string output = read_file(dir("output"));
  std::string marker = "resume with: ";
  std::size_t at = output.find(marker);
  ASSERT_NE(at, std::string::npos) << output;
  std::string command = output.substr(at + marker.size());
  command = command.substr(0, command.find('\n'));
  std::string here = fs::canonical(dir("started-here")).string();
  EXPECT_EQ(command, fs::canonical(TARQ_HOST_PATH).string() + " run --resume '" + kLargerTask + "' --jobs 2 --library " +
                         (fs::path(here) / library).lexically_normal().string() + " --worker-command " + here + "/my-worker --workdir '" + here +
                         "/it'\\''s here/host'");
  EXPECT_NE(output.find("interrupted by SIGHUP;"), std::string::npos) << output;
  long long journaled = entries_in(dir("started-here/it's here/host/journal"));
  ASSERT_LT(journaled, 75) << output;
  // The command as a user pastes it into a shell, in another folder.
  ProcessResult resumed = run_process({"/bin/sh", "-c", "cd '" + dir("elsewhere") + "' && " + command});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_NE(resumed.out.find(std::to_string(75 - journaled) + " of 75 portions to run"), std::string::npos) << resumed.out;
  EXPECT_EQ(sorted_lines(read_file(dir("started-here/it's here/tasks/tarq/result.dat"))), sorted_lines(clean));
  EXPECT_TRUE(fs::is_empty(dir("elsewhere")));
}

TEST_F(Run, RecordMatchesFilesToPortionsByTheNumberInTheirNames) {
  std::string clean = clean_result(kLargerTask);
  ProcessResult texts = tarq_host({"portions", kLargerTask});
  ASSERT_EQ(texts.exit_code, 0) << texts.err;
  std::vector<std::string> files;
  std::vector<std::string> answers(1);
  std::istringstream lines(texts.out);
  const char* const patterns[] = {"answers/%d", "out/%d.out", "slurm/slurm-%d.txt"};
  for (std::string fs_dir : {"answers", "out", "slurm"}) fs::create_directories(dir(fs_dir));
  int n = 1;
  for (std::string text; std::getline(lines, text); ++n) {
    char name[64];
    std::snprintf(name, sizeof name, patterns[n % 3], n);
    answers.push_back(run_process({TARQ_CLI_PATH}, text + "\n").out);
    write_file(dir(name), answers.back());
    files.push_back(dir(name));
  }
  ASSERT_EQ(files.size(), 75u);
  std::string in_order;
  for (const std::string& a : answers) in_order += a;
  std::shuffle(files.begin(), files.end(), std::mt19937(75));

  auto record = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"record", kLargerTask, "--workdir", work("recorded")};
    args.insert(args.end(), files.begin(), files.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return tarq_host(args);
  };
  ProcessResult shuffled = record({});
  ASSERT_EQ(shuffled.exit_code, 0) << shuffled.err;
  EXPECT_EQ(result_of("recorded"), in_order);  // recorded in portion order, whatever the order given
  EXPECT_EQ(sorted_lines(in_order), sorted_lines(clean));
  EXPECT_EQ(entries_in(work("recorded") + "/journal"), 75);

  write_file(dir("notes.txt"), "");
  write_file(dir("slurm-999.txt"), "");
  fs::create_directories(dir("again"));
  write_file(dir("again/17"), answers[17]);
  // Portion 41's answer under portion 3's number: its lines lie outside portion 3's cube.
  ASSERT_NE(answers[41], "");
  struct Case {
    std::vector<std::string> files;  // added to the 75, or standing for one of them
    int exit_code;
    std::string says;
  };
  const Case cases[] = {
      {{dir("notes.txt")}, 2, "tarq-host: nothing recorded, no portion number in the name of: " + dir("notes.txt") + " (see"},
      {{dir("slurm-999.txt")}, 2, "tarq-host: nothing recorded, a number outside the task's portions 1..75 in: " + dir("slurm-999.txt")},
      {{dir("again/17")}, 2, "tarq-host: nothing recorded, portions given twice: 17 ("},
      {{dir("foreign-3")}, 1, "tarq-host: nothing recorded: the answer file " + dir("foreign-3") + " of portion 3 is refused: line 1"},
  };
  std::string result = result_of("recorded"), journal = journal_of("recorded");
  for (const Case& c : cases) {
    std::vector<std::string> saved = files;
    if (c.files[0] == dir("foreign-3")) {
      write_file(dir("foreign-3"), answers[41]);
      files.erase(std::find(files.begin(), files.end(), dir("answers/3")));
    }
    // --fresh: the folder's run is finished, and every file is refused before set-up all the same.
    std::vector<std::string> extra = c.files;
    extra.push_back("--fresh");
    ProcessResult r = record(extra);
    files = saved;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.files[0];
    EXPECT_EQ(r.err.find(c.says), 0u) << r.err;
    EXPECT_EQ(result_of("recorded"), result);
    EXPECT_EQ(journal_of("recorded"), journal);
  }
}

// Sibling work folders share the result of their parent folder: one run at a
// time may own it, and a finished run's result is not replaced by a sibling.
TEST_F(Run, SiblingWorkFoldersNeverShareAResult) {
  std::string clean = clean_result(kLargerTask);
  std::string gate = dir("gate");
  write_file(gate, "");
  std::string a = dir("runs/a"), b = dir("runs/b"), result = dir("runs/tasks/tarq/result.dat");
  pid_t first = start_host({"run", kLargerTask, "--workdir", a, "--jobs", "2", "--worker-command",
                            "sh " + kTestsDir + "/gated-worker.sh " + gate + " " + TARQ_CLI_PATH},
                           dir("first-output"));
  ASSERT_TRUE(await_file(a + "/journal")) << read_file(dir("first-output"));
  ProcessResult beside = tarq_host({"run", kSmallTask, "--workdir", b});
  EXPECT_EQ(beside.exit_code, 75);
  EXPECT_EQ(beside.err, "tarq-host: another tarq-host is writing the result file " + result +
                            ", from the work folder " + a + "; a result file takes one host at a time\n");
  EXPECT_FALSE(file_exists(b + "/journal"));
  fs::remove(gate);
  ASSERT_EQ(wait_exit_code(first), 0) << read_file(dir("first-output"));
  std::string finished = read_file(result);
  EXPECT_EQ(sorted_lines(finished), sorted_lines(clean));

  // One after the other: the finished run still owns its result.
  for (const std::string mode : {"", "--fresh"}) {
    std::vector<std::string> args = {"run", kSmallTask, "--workdir", b};
    if (!mode.empty()) args.push_back(mode);
    ProcessResult after = tarq_host(args);
    EXPECT_EQ(after.exit_code, 2) << mode;
    EXPECT_EQ(after.err, "tarq-host: the result file " + result + " belongs to the run in the work folder " + a +
                             " (its journal is " + a + "/journal); a work folder in another parent folder keeps its " +
                             "own result, or delete that journal to let this run replace the result (see tarq-host --help)\n");
    EXPECT_EQ(read_file(result), finished) << mode;
  }
  fs::remove(a + "/journal");
  ProcessResult taken_over = tarq_host({"run", kSmallTask, "--workdir", b});
  EXPECT_EQ(taken_over.exit_code, 0) << taken_over.err;
  EXPECT_EQ(sorted_lines(read_file(result)), sorted_lines(tarq::test::small_task_roots()));
}

// A finished run is kept: the same task finds nothing to do, another is
// refused unless --fresh.
TEST_F(Run, AFinishedRunIsKept) {
  ASSERT_EQ(run("done", {kLargerTask}).exit_code, 0);
  std::string result = result_of("done"), journal = journal_of("done");
  ProcessResult again = run("done", {kLargerTask});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "tarq-host: all 75 portions are recorded already\nresult: " + result_path("done") + "\n");
  ProcessResult other = run("done", {kSmallTask});
  EXPECT_EQ(other.exit_code, 2);
  EXPECT_EQ(other.err, "tarq-host: the work folder " + work("done") + " holds the finished run of task '" +
                           kLargerTask + "', whose result is " + result_path("done") +
                           ": --fresh replaces it, or give this task another work folder (see tarq-host --help)\n");
  EXPECT_EQ(result_of("done"), result);
  EXPECT_EQ(journal_of("done"), journal);
  ProcessResult fresh = run("done", {kSmallTask, "--fresh"});
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(sorted_lines(result_of("done")), sorted_lines(tarq::test::small_task_roots()));
}

// The host's files are regular files of its own: a link, FIFO or folder at
// any of their names is refused before set-up, and what it points to stays
// as it was. The decoys are the test's own files.
TEST_F(Run, PlantedLinksFifosAndFoldersAreRefusedBeforeSetUp) {
  struct Case {
    std::string name;   // relative to the run's folder ("w" for the work folder, "r" for the result's)
    std::string plant;  // "link", "fifo" or "folder"
    std::string kind;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"r/result.dat", "link", "a symbolic link", {}},
      {"r/result.dat", "folder", "a folder", {}},
      {"w/journal", "link", "a symbolic link", {"--fresh"}},
      {"w/journal", "fifo", "a FIFO", {}},
      {"w/lock", "link", "a symbolic link", {}},
      {"w/worker-stderr.log", "link", "a symbolic link", {}},
      {"r/result.dat.owner", "fifo", "a FIFO", {}},
  };
  int number = 0;
  for (const Case& c : cases) {
    std::string name = "planted-" + std::to_string(++number);
    fs::create_directories(work(name));
    fs::create_directories(dir(name) + "/tasks/tarq");
    std::string path = (c.name[0] == 'w' ? work(name) : dir(name) + "/tasks/tarq") + c.name.substr(1);
    std::string decoy = dir(name) + "/decoy";
    write_file(decoy, "precious");
    if (c.plant == "link") fs::create_symlink(decoy, path);
    if (c.plant == "fifo") {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    if (c.plant == "folder") fs::create_directories(path);
    std::vector<std::string> args = {kLargerTask};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProcessResult r = run(name, args);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, "tarq-host: " + path + " is " + c.kind +
                         "; tarq-host uses it only as a regular file: move it away to go on\n") << c.name;
    EXPECT_EQ(read_file(decoy), "precious") << c.name;
    EXPECT_FALSE(file_exists(result_path(name)) && c.name != "r/result.dat") << c.name;
  }
}

// A hard link at one of the host's files would let a write there change the
// file of the other name: the result of an earlier run is not written
// through on resume, nor the journal, lock or owner note on a fresh start.
TEST_F(Run, AHardLinkAtTheResultJournalOrLockIsRefusedAndTheOtherFileStays) {
  struct Case {
    std::string name;  // as in the test above
    std::string how;   // --resume or --fresh
  };
  const Case cases[] = {
      {"r/result.dat", "--resume"},
      {"w/journal", "--fresh"},
      {"w/lock", "--fresh"},
      {"r/result.dat.owner", "--fresh"},
  };
  int number = 0;
  for (const Case& c : cases) {
    std::string name = "hard-linked-" + std::to_string(++number);
    ProcessResult first = run(name, {kSmallTask});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    std::string path = (c.name[0] == 'w' ? work(name) : dir(name) + "/tasks/tarq") + c.name.substr(1);
    std::string other = dir(name) + "/other";
    write_file(other, "precious");
    fs::remove(path);
    fs::create_hard_link(other, path);
    ProcessResult r = run(name, {kSmallTask, c.how});
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "tarq-host: " + path + " is one of 2 names of a file (hard links), whose others a write here " +
                         "would change; tarq-host uses it only as a file of its own: move it away to go on\n")
        << c.name;
    EXPECT_EQ(read_file(other), "precious") << c.name;
  }
}

// A work folder reached through a link runs where the library writes: the
// result is found through the physical folder, as the kernel resolves "..".
TEST_F(Run, ALinkedWorkFolderRunsWhereTheLibraryWrites) {
  fs::create_directories(dir("real/deep/host"));
  fs::create_directories(dir("ln"));
  fs::create_symlink("../real/deep/host", dir("ln/host"));
  ProcessResult r = tarq_host({"run", kLargerTask, "--workdir", dir("ln/host")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string result = dir("real/deep/tasks/tarq/result.dat");
  EXPECT_NE(r.out.find("result: " + result + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(sorted_lines(read_file(result)), sorted_lines(clean_result(kLargerTask)));
  EXPECT_FALSE(fs::exists(dir("ln/tasks")));

  // A journal follows its result: moved under another parent, it is not resumed onto another file.
  std::string journal = read_file(dir("real/deep/host/journal"));
  fs::create_directories(dir("moved/host"));
  write_file(dir("moved/host/journal"), journal_prefix(journal, 30).first);
  ProcessResult moved = tarq_host({"run", kLargerTask, "--workdir", dir("moved/host"), "--resume"});
  EXPECT_EQ(moved.exit_code, 1);
  EXPECT_EQ(moved.err, "tarq-host: the journal " + dir("moved/host") + "/journal belongs to the result file " +
                           result + ", not to " + dir("moved/tasks/tarq/result.dat") +
                           ", which this work folder writes now (was a folder moved?); --fresh starts over\n");
}

// A verified run killed mid-way: the resume computes only what the journal
// lacks, so no portion recorded as verified is computed again.
TEST_F(Run, AVerifiedRunKilledAndResumedIsExactAndVerifiesNothingTwice) {
  std::vector<std::string> clean = sorted_lines(clean_result(kLargerTask));
  std::vector<std::string> args = {"run", kLargerTask, "--workdir", work("verified"), "--jobs", "4", "--verify", "1",
                                   "--verify-seed", "3", "--worker-command", kPacedWorker};
  std::string journal_path = work("verified") + "/journal";
  pid_t pid = start_host(args, dir("host-output"));
  for (int i = 0; i < 20000 && !(file_exists(journal_path) && entries_in(journal_path) >= 20); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kill(pid, SIGKILL);
  wait_exit_code(pid);
  std::set<int> recorded_before;
  for (const tarq::JournalEntry& e : tarq::test::journaled_entries(journal_path)) recorded_before.insert(e.portion);
  ASSERT_GE(recorded_before.size(), 20u);
  ASSERT_LT(recorded_before.size(), 75u) << "killed mid-run";
  std::size_t rows_before = tarq::read_attempt_rows(read_file(work("verified") + "/attempts.tsv")).size();

  args.push_back("--resume");
  ProcessResult resumed = tarq_host(args);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("verified " + std::to_string(75 - recorded_before.size()) + " portions (seed 3)"),
            std::string::npos) << resumed.out;
  EXPECT_EQ(sorted_lines(result_of("verified")), clean);
  std::set<int> portions;
  for (const tarq::JournalEntry& e : tarq::test::journaled_entries(journal_path)) {
    EXPECT_TRUE(portions.insert(e.portion).second) << "portion " << e.portion << " journaled twice";
    EXPECT_TRUE(e.verified) << "portion " << e.portion;
  }
  EXPECT_EQ(portions.size(), 75u);
  std::vector<tarq::LoggedAttempt> rows = tarq::read_attempt_rows(read_file(work("verified") + "/attempts.tsv"));
  ASSERT_GT(rows.size(), rows_before);
  for (std::size_t i = rows_before; i < rows.size(); ++i)
    EXPECT_EQ(recorded_before.count(rows[i].portion), 0u) << "portion " << rows[i].portion << " computed again";
}

// Right after kill -9 the host's children may hold its lock for a few
// milliseconds; a restart at once waits for them instead of being refused.
// tarq-host with its syncs logged into `log` (by sync_log.cpp), its stdout
// appended to the same file and its stderr to `errors`; its exit code.
int run_logging_syncs(const std::vector<std::string>& args, const std::string& log, const std::string& errors) {
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), TARQ_HOST_PATH);
  // A sanitized host wants its runtime first among its libraries; the logger comes before it.
  std::vector<std::string> environment = {std::string("LD_PRELOAD=") + TARQ_SYNC_LOG_PATH, "TARQ_SYNC_LOG=" + log,
                                          tarq::test::asan_options_for_preload()};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "TARQ_SYNC_LOG=", 14) != 0 &&
        std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
      environment.push_back(*e);
  std::vector<char*> c_argv, c_environment;
  for (std::string& a : argv) c_argv.push_back(a.data());
  for (std::string& e : environment) c_environment.push_back(e.data());
  c_argv.push_back(nullptr);
  c_environment.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    execve(c_argv[0], c_argv.data(), c_environment.data());
    _exit(127);
  }
  return wait_exit_code(pid);
}

TEST_F(Run, TheResultIsSyncedBeforeItsJournalAndBothBeforeTheSummary) {
  struct Case {
    std::string name;
    std::string task;
    std::size_t least_syncs;  // of each file: the default task's 14 MB are synced while it runs too
  };
  const Case cases[] = {{"larger", kLargerTask, 1}, {"default", "-3 3 -6 6 0 1 0.01 50", 2}};
  for (const Case& c : cases) {
    std::string log = dir(c.name + "-log");
    ASSERT_EQ(run_logging_syncs({"run", c.task, "--workdir", work(c.name)}, log, dir(c.name + "-errors")), 0)
        << c.name << ": " << read_file(dir(c.name + "-errors"));
    std::string result = "fdatasync " + fs::canonical(result_path(c.name)).string();
    std::string journal = "fdatasync " + fs::canonical(work(c.name) + "/journal").string();
    std::vector<std::string> syncs;
    std::istringstream lines(read_file(log));
    std::string line;
    bool summary = false;
    while (std::getline(lines, line)) {
      // The estimate's probe of the write speed syncs a file that never has a name.
      bool probe = line.find("/#") != std::string::npos && line.size() > 10 &&
                   line.compare(line.size() - 10, 10, " (deleted)") == 0;
      if (line.rfind("fdatasync ", 0) == 0 && !probe) {
        EXPECT_FALSE(summary) << c.name << ": " << line << " after the summary";
        syncs.push_back(line);
      } else if (line.find(" root lines, ") != std::string::npos) {
        summary = true;
      }
    }
    EXPECT_TRUE(summary) << c.name << ": " << read_file(log);
    // Each journal's sync follows the result's.
    ASSERT_GE(syncs.size(), 2 * c.least_syncs) << c.name << ": " << read_file(log);
    for (std::size_t i = 0; i < syncs.size(); ++i) EXPECT_EQ(syncs[i], i % 2 == 0 ? result : journal) << c.name << ", " << i;
    EXPECT_EQ(syncs.size() % 2, 0u) << c.name;
  }
}

TEST_F(Run, ARestartRightAfterKillMinusNineIsNotRefused) {
  std::string journal_path = work("restarted") + "/journal";
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> args = {"run", kLongTask, "--workdir", work("restarted"), "--jobs", "8"};
    if (round > 0) args.push_back("--resume");
    pid_t pid = start_host(args, dir("host-output"));
    // Killed once it records, while it starts workers.
    for (int i = 0; i < 5000 && !(file_exists(journal_path) && entries_in(journal_path) > round); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(pid, SIGKILL);
    wait_exit_code(pid);
    EXPECT_EQ(read_file(dir("host-output")).find("another tarq-host"), std::string::npos)
        << "round " << round << ": " << read_file(dir("host-output"));
  }
  ProcessResult last = run("restarted", {kLongTask, "--resume"});
  ASSERT_EQ(last.exit_code, 0) << last.err;
  EXPECT_EQ(sorted_lines(result_of("restarted")), sorted_lines(clean_result(kLongTask)));

  // As such a child would: the lock held for a moment when the host starts.
  int held = open((work("restarted") + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  pid_t waiting = start_host({"run", kLargerTask, "--workdir", work("restarted"), "--fresh"}, dir("waiting-output"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  close(held);
  EXPECT_EQ(wait_exit_code(waiting), 0) << read_file(dir("waiting-output"));
}

}  // namespace

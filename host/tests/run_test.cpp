// Runs that survive: tarq-host killed, resumed, doubled, refused and fed
// answer files, always as built processes with the built library and worker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using tarq::test::file_exists;
using tarq::test::ProcessResult;
using tarq::test::read_file;
using tarq::test::run_process;
using tarq::test::sorted_lines;
using tarq::test::TempDir;
using tarq::test::write_file;

const std::string kTestsDir = TARQ_HOST_TESTS_DIR;
const std::string kPacedWorker = "sh " + kTestsDir + "/paced-worker.sh " + TARQ_CLI_PATH;
// 75 portions, about 1,900 root lines.
const char kSmallTask[] = "-1 1 -1 1 0 1 0.05 8";
// 1,350 portions.
const char kLongTask[] = "-3 3 -6 6 0 1 0.05 8";

long long count_lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// tarq-host started in the background, its stdout and stderr to a file.
pid_t start_host(const std::vector<std::string>& args, const std::string& output) {
  std::vector<std::string> argv = args;
  argv.insert(argv.begin(), TARQ_HOST_PATH);
  std::vector<char*> c_argv;
  for (std::string& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    execv(c_argv[0], c_argv.data());
    _exit(127);
  }
  return pid;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
  ProcessResult host(std::vector<std::string> args) {
    args.insert(args.begin(), TARQ_HOST_PATH);
    return run_process(args);
  }
  ProcessResult run(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"run", "--workdir", work(name)});
    return host(args);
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
  std::vector<std::string> clean = sorted_lines(clean_result(kLongTask));
  ASSERT_GT(clean.size(), 20000u);

  // Each moment is one the run reaches, not a time: a random number of
  // answers more than the journal holds, or none (killed in its set-up).
  std::mt19937 random(1222);
  std::string journal_path = work("killed") + "/journal";
  auto journaled = [&] { return file_exists(journal_path) ? count_lines(journal_of("killed")) - 1 : 0; };
  int struck_mid_run = 0, left_a_tail = 0;
  for (int kill_number = 0; kill_number < 12; ++kill_number) {
    long long target = journaled() + (kill_number % 4 == 3 ? 0 : std::uniform_int_distribution<int>(1, 90)(random));
    std::vector<std::string> args = {"run", kLongTask, "--workdir", work("killed"), "--jobs", "4"};
    if (kill_number > 0) args.push_back("--resume");
    pid_t pid = start_host(args, dir("host-output"));
    for (int i = 0; i < 20000 && journaled() < target && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(pid, SIGKILL);
    wait_exit_code(pid);
    if (journaled() < 1350) ++struck_mid_run;
    std::string journal = file_exists(journal_path) ? journal_of("killed") : "";
    long long journaled_size = 0;  // the SIZE of the last entry "N SIZE HASH"
    if (journaled() > 0) {
      std::istringstream last_entry(journal.substr(journal.rfind('\n', journal.size() - 2) + 1));
      int portion = 0;
      last_entry >> portion >> journaled_size;
    }
    if (static_cast<long long>(result_of("killed").size()) > journaled_size) ++left_a_tail;
  }
  std::printf("%d of 12 kills left answers beyond the journal, to be cut back\n", left_a_tail);
  EXPECT_EQ(struck_mid_run, 12) << "every kill should strike a run in progress";
  ProcessResult last = run("killed", {kLongTask, "--resume"});
  ASSERT_EQ(last.exit_code, 0) << last.err;
  EXPECT_EQ(journaled(), 1350);
  EXPECT_FALSE(file_exists(result_path("killed") + ".set-aside"));
  std::vector<std::string> resumed = sorted_lines(result_of("killed"));
  ASSERT_EQ(resumed.size(), clean.size());
  EXPECT_TRUE(resumed == clean);
}

TEST_F(Run, TornTailIsCutBackAndRedone) {
  std::string clean = clean_result(kSmallTask);
  struct Case {
    std::string name;
    long long torn_bytes;  // of portion 41's answer, in the result
    bool set_aside;        // killed between setting the result aside and putting it back
  };
  const Case cases[] = {{"torn", 5, false}, {"set-aside", 0, true}, {"torn-and-set-aside", 3, true}};
  for (const Case& c : cases) {
    ASSERT_EQ(run(c.name, {kSmallTask}).exit_code, 0);
    // As if killed while portion 41's answer was being written: the journal
    // ends before it (with a line torn mid-write), the result a few bytes into it.
    std::istringstream journal(journal_of(c.name));
    std::string kept, line;
    long long size_before = 0;
    for (int n = 0; n <= 40 && std::getline(journal, line); ++n) {
      kept += line + "\n";
      if (n > 0) size_before = std::stoll(line.substr(line.find(' ') + 1));
    }
    ASSERT_LT(size_before + 5, static_cast<long long>(clean.size()));
    write_file(work(c.name) + "/journal", kept + "41 9");
    fs::resize_file(result_path(c.name), static_cast<std::uintmax_t>(size_before + c.torn_bytes));
    if (c.set_aside) fs::rename(result_path(c.name), result_path(c.name) + ".set-aside");

    ProcessResult r = run(c.name, {kSmallTask, "--resume"});
    ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_NE(r.out.find("35 of 75 portions to run"), std::string::npos) << r.out;
    EXPECT_EQ(sorted_lines(result_of(c.name)), sorted_lines(clean)) << c.name;
    EXPECT_EQ(count_lines(journal_of(c.name)), 76) << c.name;
    EXPECT_FALSE(file_exists(result_path(c.name) + ".set-aside")) << c.name;
  }
}

TEST_F(Run, ResultShorterThanItsJournalIsResumedFromItsIntactAnswers) {
  std::string clean = clean_result(kSmallTask);
  ASSERT_EQ(run("short", {kSmallTask}).exit_code, 0);
  // The journal without its last entry, the result one byte short of the entry before.
  std::istringstream journal(journal_of("short"));
  std::string kept, line;
  std::vector<long long> sizes;
  std::getline(journal, line);
  kept = line + "\n";
  for (int n = 1; n <= 74 && std::getline(journal, line); ++n) {
    kept += line + "\n";
    std::istringstream entry(line);
    int portion = 0;
    sizes.push_back(0);
    entry >> portion >> sizes.back();
  }
  write_file(work("short") + "/journal", kept);
  long long cut = sizes.back() - 1;
  ASSERT_GT(cut, 0);
  write_file(result_path("short"), result_of("short").substr(0, static_cast<std::size_t>(cut)));
  // The answers that end within the cut are intact, the rest are done again.
  long long intact = std::count_if(sizes.begin(), sizes.end(), [&](long long size) { return size <= cut; });
  ProcessResult r = run("short", {kSmallTask, "--resume"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "tarq-host: the result file " + result_path("short") + " holds intact answers of only the first " +
                       std::to_string(intact) + " of the 74 portions journaled; computing the other " +
                       std::to_string(74 - intact) + " again\n");
  EXPECT_NE(r.out.find(std::to_string(75 - intact) + " of 75 portions to run"), std::string::npos) << r.out;
  EXPECT_EQ(sorted_lines(result_of("short")), sorted_lines(clean));
  EXPECT_EQ(count_lines(journal_of("short")), 76);
}

TEST_F(Run, ResumeOnAFinishedJournalRecordsNothingAndWhereNothingBeganStartsAtTheFirst) {
  std::string clean = clean_result(kSmallTask);
  ProcessResult first = run("fresh", {kSmallTask, "--resume"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("75 of 75 portions to run"), std::string::npos) << first.out;
  std::string result = result_of("fresh");
  EXPECT_EQ(sorted_lines(result), sorted_lines(clean));
  ProcessResult again = run("fresh", {kSmallTask, "--resume"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("all 75 portions are recorded already"), std::string::npos) << again.out;
  EXPECT_EQ(result_of("fresh"), result);
}

TEST_F(Run, SecondHostInTheSameFolderIsRefusedAtOnce) {
  std::string clean = clean_result(kSmallTask);
  pid_t first = start_host({"run", kSmallTask, "--workdir", work("shared"), "--jobs", "2", "--worker-command", kPacedWorker},
                           dir("first-output"));
  ASSERT_TRUE(await_file(result_path("shared"))) << read_file(dir("first-output"));
  std::string journal_then = journal_of("shared");
  ASSERT_LT(count_lines(journal_then), 76) << "the first host ended before the second came";
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"run", kSmallTask, "--workdir", work("shared")}},
      {{"run", kSmallTask, "--workdir", work("shared"), "--fresh"}},
      {{"run", kSmallTask, "--workdir", work("shared"), "--resume"}},
      {{"record", kSmallTask, dir("answer-1"), "--workdir", work("shared")}},
  };
  write_file(dir("answer-1"), "");
  for (const Case& c : cases) {
    ProcessResult second = host(c.args);
    EXPECT_EQ(second.exit_code, 1) << c.args[0];
    EXPECT_EQ(second.err, "tarq-host: another tarq-host is running in the work folder " + work("shared") +
                              "; one host per work folder\n");
    EXPECT_EQ(second.out, "");
  }
  EXPECT_EQ(wait_exit_code(first), 0) << read_file(dir("first-output"));
  EXPECT_EQ(sorted_lines(result_of("shared")), sorted_lines(clean));
  EXPECT_EQ(count_lines(journal_of("shared")), 76);
}

TEST_F(Run, UnfinishedJournalIsNeitherOverwrittenNorResumedWithAnotherTask) {
  std::string clean = clean_result(kSmallTask);
  // A run stopped by a portion that fails: some answers in, the journal unfinished.
  fs::create_directories(dir("answers"));
  ProcessResult texts = host({"portions", kSmallTask});
  ASSERT_EQ(texts.exit_code, 0) << texts.err;
  std::istringstream lines(texts.out);
  std::vector<std::string> record = {"record", kSmallTask, "--workdir", work("begun")};
  int n = 1;
  for (std::string text; std::getline(lines, text) && n <= 30; ++n) {
    write_file(dir("answers/" + std::to_string(n)), run_process({TARQ_CLI_PATH}, text + "\n").out);
    record.push_back(dir("answers/" + std::to_string(n)));
  }
  ProcessResult recorded = host(record);
  ASSERT_EQ(recorded.exit_code, 0) << recorded.err;
  EXPECT_NE(recorded.out.find("45 of 75 portions still to do: " + std::string(TARQ_HOST_PATH) + " run '" + kSmallTask +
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
      {{kSmallTask}, 2,
       "tarq-host: the work folder " + work("begun") +
           " holds an unfinished run of this task (30 of 75 portions recorded): give --resume to finish it or --fresh "
           "to start over (see tarq-host --help)\n"},
      {{"0 1 -1 1 0 1 0.5 2"}, 2, "holds an unfinished run of task '" + std::string(kSmallTask) + "'"},
      {{"0 1 -1 1 0 1 0.5 2", "--resume"}, 1,
       "tarq-host: the work folder " + work("begun") + " holds the journal of task '" + kSmallTask +
           "', not '0 1 -1 1 0 1 0.5 2': give that task to resume it, or --fresh to start over\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = run("begun", c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(result_of("begun"), result);
    EXPECT_EQ(journal_of("begun"), journal);
  }
  ProcessResult finished = run("begun", {kSmallTask, "--resume"});
  ASSERT_EQ(finished.exit_code, 0) << finished.err;
  EXPECT_NE(finished.out.find("45 of 75 portions to run"), std::string::npos) << finished.out;
  EXPECT_EQ(sorted_lines(result_of("begun")), sorted_lines(clean));
}

TEST_F(Run, EveryRefusalBeforeSetUpLeavesTheResultAsItWas) {
  ASSERT_EQ(run("kept", {kSmallTask}).exit_code, 0);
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
      {{"--resume", "0 1 -1 1 0 1 0.5 2"}, "", 2, "tarq-host: one TASK only"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {TARQ_HOST_PATH, "run", kSmallTask, "--workdir", work("kept")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (!c.path.empty()) args.insert(args.begin(), {"/usr/bin/env", "PATH=" + c.path});
    ProcessResult r = run_process(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
    EXPECT_EQ(r.err.find(c.says), 0u) << r.err;
    EXPECT_EQ(result_of("kept"), result) << c.args.back();
    EXPECT_EQ(journal_of("kept"), journal) << c.args.back();
  }
  // Tasks without portions, or refused by the library (exit 255, its own message).
  const Case tasks[] = {
      {{"1 0 0 1 0 1 0.1 5"}, "", 1, "tarq-host: the task '1 0 0 1 0 1 0.1 5' has no portions: its box holds no cube along x\n"},
      {{"0 1 0 1 1 0.5 0.1 5"}, "", 1, "has no portions: its box holds no cube along z\n"},
      {{"0 1 0 1 0 1 0.1"}, "", 255, "tarq error: incorrect arguments!\n"},
      {{"0 1 0 1 0 1 0 5"}, "", 255, "tarq error: incorrect arguments!\n"},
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
    ProcessResult r = run("refused", {kSmallTask, "--fresh", "--jobs", "1", "--worker-command", c.worker});
    EXPECT_EQ(r.exit_code, 1) << c.worker;
    std::size_t says = r.err.find(c.says);
    ASSERT_NE(says, std::string::npos) << r.err;
    std::string portion = r.err.substr(0, says);
    EXPECT_EQ(portion.rfind("tarq-host: portion ", 0), 0u) << r.err;
    EXPECT_EQ(portion.find_first_not_of("0123456789", std::strlen("tarq-host: portion ")), std::string::npos) << r.err;
    EXPECT_EQ(result_of("refused"), "") << c.worker;
    EXPECT_EQ(journal_of("refused"), std::string(kSmallTask) + "\n");
  }
}

TEST_F(Run, AttemptsPastTheTimeoutAreStoppedAndRetried) {
  std::string clean = clean_result("0 1 -1 1 0 1 0.5 2");
  fs::create_directories(dir("state"));
  ProcessResult once = run("hang-once", {"0 1 -1 1 0 1 0.5 2", "--timeout", "0.3", "--worker-command",
                                         "sh " + kTestsDir + "/hang-once-worker.sh " + dir("state") + " " + TARQ_CLI_PATH});
  ASSERT_EQ(once.exit_code, 0) << once.err;
  EXPECT_EQ(sorted_lines(result_of("hang-once")), sorted_lines(clean));

  fs::create_directories(dir("pids"));
  ProcessResult always = run("hangs", {"0 1 -1 1 0 1 0.5 2", "--timeout", "0.2", "--retries", "1", "--jobs", "1",
                                       "--worker-command", "sh " + kTestsDir + "/slow-worker.sh " + dir("pids")});
  EXPECT_EQ(always.exit_code, 1);
  EXPECT_NE(always.err.find("tarq-host: portion 1 failed on all 2 attempts; the last one timed out after 0.2 s\n"),
            std::string::npos)
      << always.err;
  // Each attempt's whole process group went with it, its sleep included.
  for (const fs::directory_entry& e : fs::directory_iterator(dir("pids"))) {
    pid_t group = std::stoi(e.path().filename().string());
    for (int i = 0; i < 300 && kill(-group, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(kill(-group, 0), 0) << "worker group " << group << " is still there";
  }
}

TEST_F(Run, WorkerWritingTooMuchIsStoppedAtTheLongestAnswerItsCubeAllows) {
  // The worker writes 300 MB; portion 1's cube has 9 x 9 columns of at most
  // one line each, so no answer of it is longer than 81 x 42 bytes.
  pid_t pid = start_host({"run", kSmallTask, "--workdir", work("endless"), "--jobs", "2", "--retries", "1",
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
  std::string clean = clean_result(kSmallTask);
  ProcessResult r = run("noisy", {kSmallTask, "--worker-command", "sh " + kTestsDir + "/noisy-worker.sh " + TARQ_CLI_PATH});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sorted_lines(result_of("noisy")), sorted_lines(clean));
  EXPECT_EQ(r.err, "tarq-host: workers wrote 75 lines on stderr, kept in " + work("noisy") + "/worker-stderr.log\n");
  std::string every_portion;
  for (int n = 1; n <= 75; ++n) every_portion += "portion " + std::to_string(n) + ": noisy worker: something was odd\n";
  EXPECT_EQ(sorted_lines(read_file(work("noisy") + "/worker-stderr.log")), sorted_lines(every_portion));
}

TEST_F(Run, InterruptedRunNamesTheCommandThatResumesIt) {
  std::string clean = clean_result(kSmallTask);
  std::string workdir = dir("it's here/host");
  pid_t pid = start_host({"run", kSmallTask, "--workdir", workdir, "--jobs", "2", "--fresh", "--worker-command", kPacedWorker},
                         dir("output"));
  ASSERT_TRUE(await_file(dir("it's here/tasks/tarq/result.dat")));
  kill(pid, SIGHUP);
  ASSERT_EQ(wait_exit_code(pid), 130);
  std::string output = read_file(dir("output"));
  std::string marker = "resume with: ";
  std::size_t at = output.find(marker);
  ASSERT_NE(at, std::string::npos) << output;
  std::string command = output.substr(at + marker.size());
  command = command.substr(0, command.find('\n'));
  EXPECT_EQ(command, std::string(TARQ_HOST_PATH) + " run --resume '" + kSmallTask + "' --workdir '" + root_.path() +
                         "/it'\\''s here/host' --jobs 2 --worker-command 'sh " + kTestsDir + "/paced-worker.sh " +
                         TARQ_CLI_PATH + "'");
  EXPECT_NE(output.find("interrupted by Hangup;"), std::string::npos) << output;
  // The command as a user pastes it into a shell.
  ProcessResult resumed = run_process({"/bin/sh", "-c", command});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(sorted_lines(read_file(dir("it's here/tasks/tarq/result.dat"))), sorted_lines(clean));
}

TEST_F(Run, RecordMatchesFilesToPortionsByTheNumberInTheirNames) {
  std::string clean = clean_result(kSmallTask);
  ProcessResult texts = host({"portions", kSmallTask});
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
    std::vector<std::string> args = {"record", kSmallTask, "--workdir", work("recorded")};
    args.insert(args.end(), files.begin(), files.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return host(args);
  };
  ProcessResult shuffled = record({});
  ASSERT_EQ(shuffled.exit_code, 0) << shuffled.err;
  EXPECT_EQ(result_of("recorded"), in_order);  // recorded in portion order, whatever the order given
  EXPECT_EQ(sorted_lines(in_order), sorted_lines(clean));
  EXPECT_EQ(count_lines(journal_of("recorded")), 76);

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
    ProcessResult r = record(c.files);
    files = saved;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.files[0];
    EXPECT_EQ(r.err.find(c.says), 0u) << r.err;
    EXPECT_EQ(result_of("recorded"), result);
    EXPECT_EQ(journal_of("recorded"), journal);
  }
}

}  // namespace

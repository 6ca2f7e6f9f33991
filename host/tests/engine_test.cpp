// The local engine through the built tarq-host, with workers that hang, flood,
// chatter, ignore SIGTERM or outlive their host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tarq::test;

// Starts the host as a real process with shell scripts in place of its workers, then judges it
// from outside by exit code, standard error, result file, peak memory and time. The fixture builds
// the command lines and holds the folder tree where the run and the scripts leave their files. In
// the signal tests the scripts leave files named by process id: the test waits until the expected
// number is there, signals the host, waits for its end, and then checks that those processes are
// gone. The closing test starts the host through a shell that first lowers the limit of open
// files.
const std::string kTestsDir = TARQ_HOST_TESTS_DIR;
const std::string kCli = TARQ_CLI_PATH;

// In kilobytes, as peak_memory_kb is: 102400 kB. A host that kept everything a flooding worker
// writes would grow with the flood and pass this bound.
constexpr long kPeakMemoryBoundKb = 100 * 1024;

// Counts entries of every kind, and throws if the folder is missing, so the tests create it before
// the host starts.
long files_in(const std::string& dir) { return std::distance(fs::directory_iterator(dir), fs::directory_iterator{}); }

// The numbers come from the names of the entries, not their contents; std::stoi throws on a name
// that does not begin with a number.
std::vector<pid_t> pids_in(const std::string& dir) {
  std::vector<pid_t> pids;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) pids.push_back(std::stoi(e.path().filename().string()));
  return pids;
}

class Engine : public ::testing::Test {
 protected:
  std::string dir(const std::string& name) const { return root_.path() + "/" + name; }
  // A folder that exists already is kept with its files, so a test that needs an empty one must
  // remove it first.
  std::string made_dir(const std::string& name) const {
    fs::create_directories(dir(name));
    return dir(name);
  }
  // The tasks folder stands beside the work folder run/host, not inside it. A missing file and an
  // empty one both give "", so a test can ask for no recorded roots whichever it finds.
  std::string result() const {
    std::string path = dir("run/tasks/tarq/result.dat");
    return fs::exists(path) ? read_file(path) : "";
  }
  // Puts the fixed arguments in front of the caller's options. The work folder is the same on each
  // call, so the cases of one test run one after another in the same place.
  std::vector<std::string> run_args(const std::string& task, std::vector<std::string> more) const {
    more.insert(more.begin(), {"run", task, "--fresh", "--workdir", dir("run/host")});
    return more;
  }
  TempDir root_;
};

TEST_F(Engine, AttemptsThatEndBadlyFailTheirPortion) {
  struct Case {
    std::string worker;
    std::vector<std::string> options;
    std::string says;
    // A lower bound that shows the timeouts were waited out; 0 where the worker ends by itself and
    // there is no wait to prove.
    double at_least_seconds;
  };
  // Attempts are retries + 1: --retries 2 gives 3 attempts, and 3 x 0.5 s gives the 1.5 s of the
  // first case. The NUL case passes no --retries and still expects 3 attempts, so it also pins the
  // default of 2.
  const Case cases[] = {
      {"sh " + kTestsDir + "/slow-worker.sh " + made_dir("pids"),
       {"--timeout", "0.5", "--retries", "2"},
       "tarq-host: portion 1 failed on all 3 attempts; the last one timed out after 0.5 s\n",
       1.5},
      {"sh " + kTestsDir + "/flood-worker.sh stdout " + kCli,
       {"--retries", "1"},
       "tarq-host: portion 1 failed on all 2 attempts; the last one wrote more than 378 bytes, more than any answer "
       "of this portion can hold\n",
       0},
      {"sh " + kTestsDir + "/nul-worker.sh",
       {},
       "tarq-host: portion 1 failed on all 3 attempts; the last one wrote a NUL byte, which no answer text holds\n",
       0},
      {"sh " + kTestsDir + "/failing-worker.sh",
       {"--retries", "0"},
       "tarq-host: portion 1 failed on its only attempt: exit status 4: boom: no such luck\n",
       0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = c.options;
    // One job keeps the attempts in sequence, so their timeouts add up and portion 1 is the one
    // that fails first.
    options.insert(options.end(), {"--jobs", "1", "--worker-command", c.worker});
    HostProcess host(root_.path(), run_args(kSmallTask, options));
    HostEnd end = host.wait();
    EXPECT_EQ(end.exit_code, 1) << c.worker << "\n" << end.err;
    EXPECT_NE(end.err.find(c.says), std::string::npos) << end.err;
    // Not one line may be recorded from a failed attempt, even when the worker had already written
    // something.
    EXPECT_EQ(result(), "") << c.worker;
    EXPECT_LT(end.peak_memory_kb, kPeakMemoryBoundKb) << c.worker;
    EXPECT_GE(end.seconds, c.at_least_seconds) << c.worker;
    // Generous: (retries + 1) x timeout is 1.5 s for the hanging worker.
    EXPECT_LT(end.seconds, 15.0) << c.worker;
  }
}

TEST_F(Engine, WorkersThatExitWellAreRecordedWhateverElseTheyDo) {
  struct Case {
    std::string worker;
    std::vector<std::string> options;
  };
  // The last case needs a folder that outlasts an attempt, since a retried worker is a new process
  // with no memory of the first.
  const Case cases[] = {
      {"sh " + kTestsDir + "/noisy-worker.sh " + kCli, {}},
      {"sh " + kTestsDir + "/flood-worker.sh stderr-lines " + kCli, {}},
      {"sh " + kTestsDir + "/flood-worker.sh stderr-line " + kCli, {}},
      // Its child would hold the pipes for a minute.
      {"sh " + kTestsDir + "/leaves-child-worker.sh " + kCli, {}},
      {"sh " + kTestsDir + "/hang-once-worker.sh " + made_dir("state") + " " + kCli, {"--timeout", "0.5"}},
  };
  for (const Case& c : cases) {
    // Without this, the right result of the case before could pass for the result of this one.
    fs::remove_all(dir("run"));
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--jobs", "2", "--worker-command", c.worker});
    HostProcess host(root_.path(), run_args(kSmallTask, options));
    HostEnd end = host.wait();
    EXPECT_EQ(end.exit_code, 0) << c.worker << "\n" << end.err;
    // Two workers may finish in either order, so the lines are compared sorted.
    EXPECT_EQ(sorted_lines(result()), sorted_lines(tarq::test::small_task_roots())) << c.worker;
    EXPECT_LT(end.peak_memory_kb, kPeakMemoryBoundKb) << c.worker;
    // Half the minute for which the child left behind would hold the pipes: a host that waited for
    // their end of file would miss this bound.
    EXPECT_LT(end.seconds, 30.0) << c.worker;
  }
}

TEST_F(Engine, StopSignalsEndTheRunAndEveryWorker) {
  for (int signal : {SIGHUP, SIGTERM, SIGINT}) {
    // Files of the round before would satisfy the count below at once, and the signal would come
    // before the new workers had started.
    fs::remove_all(dir("pids"));
    std::string pids = made_dir("pids");
    HostProcess host(root_.path(),
                     run_args(kLargerTask, {"--jobs", "3", "--worker-command", "sh " + kTestsDir + "/slow-worker.sh " + pids}));
    // An assertion, because a signal sent before all three workers run would prove nothing about
    // stopping them.
    ASSERT_TRUE(eventually([&] { return files_in(pids) == 3; })) << strsignal(signal);
    kill(host.pid(), signal);
    HostEnd end = host.wait();
    // 130 is 128 + SIGINT, yet it is expected for all three signals; the message below is what
    // tells them apart.
    EXPECT_EQ(end.exit_code, 130) << strsignal(signal) << "\n" << end.err;
    // sigabbrev_np gives the name without its prefix, "HUP" for SIGHUP, so "SIG" is put before it.
    EXPECT_NE(end.err.find(std::string("tarq-host: interrupted by SIG") + sigabbrev_np(signal) + "; 0 of 75 portions recorded"),
              std::string::npos)
        << end.err;
    // Each worker's group held its sleep too.
    for (pid_t group : pids_in(pids))
      EXPECT_TRUE(eventually([&] { return group_gone(group); }, 3)) << "worker group " << group << " after " << strsignal(signal);
  }
}

TEST_F(Engine, WorkersDieWithAKilledHost) {
  std::string pids = made_dir("pids");
  HostProcess host(root_.path(),
                   run_args(kLargerTask, {"--jobs", "4", "--worker-command", "sh " + kTestsDir + "/lone-slow-worker.sh " + pids}));
  ASSERT_TRUE(eventually([&] { return files_in(pids) == 4; }));
  // SIGKILL cannot be caught, so the host has no chance to stop its workers; they have to end
  // without its help.
  kill(host.pid(), SIGKILL);
  HostEnd end = host.wait();
  EXPECT_EQ(end.signal, SIGKILL);
  // Asks after single processes and not groups: with the host killed, nothing is left to signal a
  // whole group.
  for (pid_t worker : pids_in(pids)) EXPECT_TRUE(eventually([&] { return process_gone(worker); }, 5)) << "worker " << worker;
}

TEST_F(Engine, AFatalFailureOfTheLibraryTakesEveryWorkerGroupWithIt) {
  std::string pids = made_dir("pids");
  HostProcess host(root_.path(), run_args(kLargerTask, {"--jobs", "4", "--worker-command",
                                                        "sh " + kTestsDir + "/sabotage-worker.sh " + pids + " " + kCli}));
  HostEnd end = host.wait();
  // Tells the library's fatal failure from a failed portion, which ends with 1. No signal is sent
  // here; the worker brings the failure about.
  EXPECT_EQ(end.exit_code, 255) << end.err;
  // Portion 1's slot may start a fourth worker while its answer is judged.
  ASSERT_GE(files_in(pids), 3);
  // The workers' own processes die with the threads that started them; their children only with their group.
  for (pid_t group : pids_in(pids)) EXPECT_TRUE(eventually([&] { return group_gone(group); }, 3)) << "worker group " << group;
}

TEST_F(Engine, StubbornWorkersStopWithinOneSharedDeadline) {
  // Fewer than the 75 portions of the task, so that all 40 slots get a worker.
  constexpr int kWorkers = 40;
  std::string pids = made_dir("pids");
  HostProcess host(root_.path(), run_args(kLargerTask, {"--jobs", std::to_string(kWorkers), "--worker-command",
                                                        "sh " + kTestsDir + "/stubborn-worker.sh " + pids}));
  ASSERT_TRUE(eventually([&] { return files_in(pids) == kWorkers; }));
  // Set just before the signal, as the bounds below are about the stop and not about starting 40
  // workers.
  host.mark();
  kill(host.pid(), SIGTERM);
  HostEnd end = host.wait();
  EXPECT_EQ(end.exit_code, 130) << end.err;
  // They ignore SIGTERM, so they last the whole 2 s deadline; one deadline
  // after another would take 80 s.
  EXPECT_GE(end.seconds, 1.5);
  // Well above one deadline of 2 s, and a tenth of the 80 s that 40 deadlines in a row would take.
  EXPECT_LT(end.seconds, 8.0);
  for (pid_t group : pids_in(pids)) EXPECT_TRUE(eventually([&] { return group_gone(group); }, 3)) << "worker group " << group;
}

TEST_F(Engine, WorkersInheritNoDescriptorOfTheHostOrOfOtherWorkers) {
  std::string listings = made_dir("listings");
  // Without retries a worker that hangs fails the run instead of being hidden by a second attempt,
  // and each portion leaves one listing.
  HostProcess host(root_.path(), run_args(kLargerTask, {"--jobs", "8", "--timeout", "10", "--retries", "0", "--worker-command",
                                                        "sh " + kTestsDir + "/fd-listing-worker.sh " + listings}));
  HostEnd end = host.wait();
  // A worker given the stdin of another keeps it from its end of input: the timeout ends the run.
  ASSERT_EQ(end.exit_code, 0) << end.err;
  ASSERT_EQ(files_in(listings), 75);
  // ls holds 3 itself, for the folder it reads.
  for (const fs::directory_entry& e : fs::directory_iterator(listings))
    EXPECT_EQ(read_file(e.path().string()), "0\n1\n2\n3\n") << "worker " << e.path().filename();
}

TEST_F(Engine, TimeoutTakesSecondsAboveZero) {
  // "nan" and "inf" are valid floating-point texts and "1s" begins with a valid number, so a check
  // of the parsed start alone would let them through.
  for (const char* value : {"0", "-1", "abc", "nan", "inf", "1s", ""}) {
    HostProcess host(root_.path(), run_args(kSmallTask, {"--timeout", value}));
    HostEnd end = host.wait();
    EXPECT_EQ(end.exit_code, 2) << value;
    EXPECT_EQ(end.err, std::string("tarq-host: --timeout takes a number of seconds above 0, not '") + value +
                           "' (see tarq-host --help)\n");
    // The refusal comes before the work folder is created.
    EXPECT_FALSE(fs::exists(dir("run"))) << value;
  }
}

}  // namespace

namespace {

// Workers beyond the portions or beyond the descriptors the host may open
// are not started, and the plan says so; the soft limit of descriptors is
// raised to the hard one first.
TEST_F(Engine, WorkersAreCappedAtThePortionsAndAtTheDescriptorsAllowed) {
  struct Case {
    std::string task;
    std::string jobs;
    std::string limits;  // "HARD SOFT" of open files, or "" for this process's own
    std::string plan;    // the end of the plan's line
  };
  // The second case is held to 8 workers by the hard limit of 128. The third asks for 6, which fit
  // under that cap, so its plan carries no remark.
  const Case cases[] = {
      {kSmallTask, "100000", "", ", 2 long-lived tarq-batch workers (not --jobs 100000: one a portion)\n"},
      {kLargerTask, "40", "128 64",
       ", 8 long-lived tarq-batch workers (not --jobs 40: the 128 descriptors this process may open serve no more)\n"},
      {kLargerTask, "6", "128 64", ", 6 long-lived tarq-batch workers\n"},
  };
  tarq::test::ProcessResult clean = tarq::test::tarq_host(run_args(kLargerTask, {}));
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  // Read now, because the runs below write to the same result file.
  std::vector<std::string> larger_roots = sorted_lines(result());
  for (const Case& c : cases) {
    // The soft limit goes first: a hard limit below the current soft one is refused. "128 64"
    // becomes "ulimit -Sn 64 && ulimit -Hn 128"; the bare ":" does nothing and succeeds.
    std::string limits = c.limits.empty() ? ":" : "ulimit -Sn " + c.limits.substr(c.limits.find(' ') + 1) +
                                                      " && ulimit -Hn " + c.limits.substr(0, c.limits.find(' '));
    // The shell takes the host's path as $0 and the rest as "$@", whose quotes keep the task, a
    // text with spaces, one argument. With exec the host replaces the shell and keeps its limits.
    std::vector<std::string> argv = {"/bin/sh", "-c", limits + " && exec \"$0\" \"$@\"", TARQ_HOST_PATH};
    for (const std::string& a : run_args(c.task, {"--jobs", c.jobs})) argv.push_back(a);
    tarq::test::ProcessResult r = tarq::test::run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << c.jobs << "\n" << r.err;
    EXPECT_NE(r.out.find(c.plan), std::string::npos) << r.out;
    EXPECT_EQ(sorted_lines(result()), c.task == kSmallTask ? sorted_lines(tarq::test::small_task_roots()) : larger_roots);
  }
}

}  // namespace

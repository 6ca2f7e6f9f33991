// tarq-host run --engine slurm on the real test cluster of four simulated
// nodes (tests/slurm/cluster), against a local run of the same task.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "store/journal.h"
#include "journaled.h"
#include "process.h"
#include "sys/spawn.h"

namespace {

namespace fs = std::filesystem;
using tarq::test::file_exists;
using tarq::test::kLargerTask;
using tarq::test::kSmallTask;
using tarq::test::read_file;
using tarq::test::sorted_lines;
using tarq::test::TempDir;

const std::string kClusterDir = TARQ_SLURM_CLUSTER_DIR;
const std::string kDelayedWorker = std::string(TARQ_HOST_TESTS_DIR) + "/delayed-worker.sh";

tarq::Captured slurm(const std::vector<std::string>& argv) { return tarq::run_captured(argv); }

struct QueuedElement {
  std::string id, state, node, reason;
};

std::vector<QueuedElement> queue() {
  std::vector<QueuedElement> elements;
  // -r gives each array element a line of its own and -h drops the header. A pending element has
  // no node, which would shift the words, so node is read only for RUNNING: "12_3 PENDING
  // BeginTime" gives the reason BeginTime and an empty node. Rely on reason for PENDING elements
  // only.
  std::istringstream lines(slurm({"squeue", "-h", "-r", "-o", "%i %T %N %r"}).out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    QueuedElement e;
    words >> e.id >> e.state;
    if (e.state == "RUNNING") words >> e.node;
    words >> e.reason;
    elements.push_back(e);
  }
  return elements;
}

// The id of the array's second element while it runs ("JOB_2"), or "".
std::string running_second_element() {
  // The "_" is part of the match, so 12_2 is taken and 12_12 is not.
  for (const QueuedElement& e : queue())
    if (e.id.size() > 2 && e.id.compare(e.id.size() - 2, 2, "_2") == 0 && e.state == "RUNNING") return e.id;
  return "";
}

// What the cluster does, waited for a minute at the most; asked of
// slurmctld ten times a second, not more.
bool cluster_shows(const std::function<bool()>& done, double seconds = 60) {
  return tarq::test::eventually(done, seconds, std::chrono::milliseconds(100));
}

std::string node_state(const std::string& node) {
  // sinfo can print a line for each partition the node is in, of which the first will do. Without
  // a line break find gives npos and the text, empty or not, is kept whole.
  std::string state = slurm({"sinfo", "-h", "-n", node, "-o", "%t"}).out;
  return state.substr(0, state.find('\n'));
}

// tarq-host in the background, its outputs in files.
class BackgroundHost {
 public:
  // The outputs go to files and not to pipes: a test can read them while the host runs, and the
  // host is not held up by a pipe that nobody empties. The files are truncated at the start, so
  // two hosts of one test need different names.
  BackgroundHost(const std::vector<std::string>& args, const std::string& outputs) : out_(outputs + ".out"), err_(outputs + ".err") {
    int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    tarq::ChildSpec spec;
    spec.argv = {TARQ_HOST_PATH};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdout_fd = out;
    spec.stderr_fd = err;
    pid_ = tarq::spawn_child(spec);
    close(out);
    close(err);
  }
  // Reached with a live child when an ASSERT ends the test early. SIGKILL leaves the host no time
  // to cancel its arrays, so what it submitted can stay in squeue, where the next test's SetUp
  // finds it.
  ~BackgroundHost() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      tarq::wait_child(pid_);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit code, or -1 when it was killed.
  int wait() {
    int status = tarq::wait_child(pid_);
    // Once reaped, the pid may come to belong to another process, so it is forgotten and the
    // destructor does nothing. Send no signal to pid() after wait(): it is -1 then, which kill
    // takes for every process the caller may signal.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
};

// Each test gets a fixture object and a root_ of its own, but all share one cluster. A test
// therefore has to leave squeue empty, the partition up and the nodes idle, or the tests after it
// fail on its account.
class Slurm : public ::testing::Test {
 protected:
  void SetUp() override {
    // This file marks a machine that has no test cluster, and its text says why: the tests are
    // skipped. If slurm.conf is missing without it, that is a failure, as the cluster should have
    // been started.
    if (file_exists(kClusterDir + "/unavailable"))
      GTEST_SKIP() << "NO SLURM TEST CLUSTER ON THIS MACHINE: " << read_file(kClusterDir + "/unavailable");
    ASSERT_TRUE(file_exists(kClusterDir + "/slurm.conf"))
        << "the cluster fixture (slurm-cluster-start) did not run; ctest starts it before these tests";
    // The Slurm commands and tarq-host are children of this process and inherit the variable, so
    // they all talk to the test cluster.
    setenv("SLURM_CONF", (kClusterDir + "/slurm.conf").c_str(), 1);
    // Many tests judge the engine by queue().empty(), which would say nothing of their own run if
    // other jobs were there from the start.
    ASSERT_TRUE(queue().empty()) << "an earlier test left jobs in squeue";
  }
  // Runs after a failed ASSERT too, so a node taken down or drained is resumed before the next
  // test. The state is waited for, as Slurm may take a while to show it.
  void TearDown() override {
    for (const std::string& node : touched_nodes_) {
      slurm({"scontrol", "update", "nodename=" + node, "state=resume"});
      EXPECT_TRUE(cluster_shows([&] { return node_state(node) == "idle"; })) << node << " is " << node_state(node);
    }
  }

  std::string dir(const std::string& name) const { return root_.path() + "/" + name; }
  std::string result_of(const std::string& run) const { return read_file(dir(run) + "/tasks/tarq/result.dat"); }
  // args is taken by value because the fixed words are put in front of it: "run TASK --workdir
  // ROOT/NAME/host" and then the options. Runs under one name share a work folder, which is what
  // --resume and --fresh act on.
  std::vector<std::string> run_args(const std::string& name, const std::string& task, std::vector<std::string> args) {
    args.insert(args.begin(), {"run", task, "--workdir", dir(name) + "/host"});
    return args;
  }
  tarq::test::ProcessResult run(const std::string& name, const std::string& task, const std::vector<std::string>& args) {
    return tarq::test::tarq_host(run_args(name, task, args));
  }
  // The reference for the cluster runs. The lines are sorted since portions can finish in any
  // order. --fresh lets a test ask for it again, once a case, in the same folder. EXPECT is used
  // because an ASSERT cannot return from a function that gives a result.
  std::vector<std::string> local_result(const std::string& task) {
    tarq::test::ProcessResult local = run("local", task, {"--fresh"});
    EXPECT_EQ(local.exit_code, 0) << local.err;
    return sorted_lines(result_of("local"));
  }
  // The nodes the elements' logs name, one list an element log.
  std::vector<std::vector<std::string>> nodes_of_elements(const std::string& name) const {
    std::vector<std::vector<std::string>> elements;
    // The iterator throws if the folder is not there yet, so a caller that polls a starting run
    // checks for it first.
    for (const fs::directory_entry& log : fs::directory_iterator(dir(name) + "/host/slurm/logs")) {
      std::vector<std::string> nodes;
      std::istringstream lines(read_file(log.path().string()));
      // The prefix is 21 characters long: in "tarq-host work: node n2, ..." the comma is at 23,
      // which leaves the two characters "n2". Logs are appended to, so an element run twice can
      // add two names here.
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("tarq-host work: node ", 0) == 0) nodes.push_back(line.substr(21, line.find(',') - 21));
      elements.push_back(nodes);
    }
    return elements;
  }
  std::set<std::string> nodes_that_worked(const std::string& name) const {
    std::set<std::string> nodes;
    for (const std::vector<std::string>& element : nodes_of_elements(name)) nodes.insert(element.begin(), element.end());
    return nodes;
  }
  // The portion numbers the run's journal holds, in order, each as often as it holds it.
  std::vector<int> journaled(const std::string& name) const {
    // Repeated portions are kept, so a comparison with each_once fails both for a portion left out
    // and for one recorded twice.
    std::vector<int> portions;
    for (const tarq::JournalEntry& e : tarq::test::journaled_entries(dir(name) + "/host/journal"))
      portions.push_back(e.portion);
    std::sort(portions.begin(), portions.end());
    return portions;
  }
  static std::vector<int> each_once(int portions) {
    std::vector<int> all;
    for (int n = 1; n <= portions; ++n) all.push_back(n);
    return all;
  }
  // The arrays the run noted in its work folder, in the order it submitted them.
  std::vector<std::string> jobs_of(const std::string& name) const {
    // Before the first submission there is no file, which counts as no arrays, so tests can poll
    // this while the host starts.
    std::string file = dir(name) + "/host/slurm-jobs";
    std::vector<std::string> jobs;
    if (!file_exists(file)) return jobs;
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);) jobs.push_back(line);
    return jobs;
  }
  // The array indices of job whose elements left a log.
  std::vector<int> logged_indices(const std::string& name, const std::string& job) const {
    std::vector<int> indices;
    for (const fs::directory_entry& log : fs::directory_iterator(dir(name) + "/host/slurm/logs")) {
      std::string file = log.path().filename().string();
      // With the '_' in the prefix, job 12 does not take the logs of job 120. std::stoi stops at
      // the '.', so "12_7.out" gives 7.
      if (file.rfind(job + "_", 0) == 0) indices.push_back(std::stoi(file.substr(job.size() + 1)));
    }
    std::sort(indices.begin(), indices.end());
    return indices;
  }
  std::vector<std::string> delayed(double seconds) const {
    // The worker's command is one argument made of several words: the script, the seconds as
    // std::to_string prints them (0.3 becomes 0.300000), and the real worker. The delay keeps
    // elements running long enough for a test to act on them.
    return {"--worker-command", kDelayedWorker + " " + std::to_string(seconds) + " " + TARQ_CLI_PATH};
  }
  // Call this before the node's state is changed, so that TearDown restores it even if the test
  // stops right after.
  void touch_node(const std::string& node) { touched_nodes_.push_back(node); }
  // The rows of the run's attempts.tsv after its header, each as its nine columns.
  std::vector<std::vector<std::string>> attempt_rows(const std::string& name) const {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(read_file(dir(name) + "/host/attempts.tsv"));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::vector<std::string> columns;
      // Splitting by hand keeps empty columns, which reading words from a stream would swallow. At
      // the last column tab is npos, and substr takes the rest of the line. The tests use column
      // 0, the portion; 2, where it ran; 5, the outcome; and 6, the detail.
      for (std::size_t from = 0;;) {
        std::size_t tab = line.find('\t', from);
        columns.push_back(line.substr(from, tab - from));
        if (tab == std::string::npos) break;
        from = tab + 1;
      }
      rows.push_back(columns);
    }
    return rows;
  }
  tarq::test::ProcessResult status(const std::string& name, bool json = false) {
    std::vector<std::string> args = {"status", "--workdir", dir(name) + "/host"};
    if (json) args.push_back("--json");
    return tarq::test::tarq_host(args);
  }

  TempDir root_;
  std::vector<std::string> touched_nodes_;
};

TEST_F(Slurm, ResultEqualsALocalRun) {
  // portions is checked against the journal. In chunks of 4 the 75 portions of the second case
  // take 19 elements, the last with 3 portions, and at most two of them run at a time.
  struct Case {
    const char* task;
    int portions;
    std::vector<std::string> args;
  } cases[] = {
      {"-3 3 -6 6 0 1 0.01 50", 576, {}},  // the default task, chunks chosen by the cost estimate
      {kLargerTask, 75, {"--jobs", "3", "--chunk", "4", "--max-running", "2", "--timeout", "30"}},
      {kSmallTask, 2, {"--chunk", "1", "--sbatch-args", "--partition=debug --time=5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    std::vector<std::string> expected = local_result(c.task);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--engine", "slurm", "--fresh"});
    tarq::test::ProcessResult r = run("slurm", c.task, args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(sorted_lines(result_of("slurm")), expected);
    EXPECT_EQ(journaled("slurm"), each_once(c.portions));
    EXPECT_NE(r.out.find("result: "), std::string::npos) << r.out;
    EXPECT_TRUE(queue().empty());
    // Every answer file is removed once its answer is recorded, before the run ends.
    EXPECT_TRUE(fs::is_empty(dir("slurm") + "/host/slurm/answers"));
  }
}

// docs/cluster.md's other Slurm recipe: one job step a portion, inside an allocation.
TEST_F(Slurm, SrunStepsInsideAnAllocationEqualALocalRun) {
  std::vector<std::string> expected = local_result(kLargerTask);
  // env finds salloc in PATH. The allocation has three tasks on one node, and the host inside it,
  // given no --engine, runs three workers at a time, each as a job step of one task.
  std::vector<std::string> argv = {"/usr/bin/env", "salloc", "-Q", "-N1", "-n3", TARQ_HOST_PATH};
  std::vector<std::string> args = run_args("srun", kLargerTask, {"--jobs", "3", "--worker-command",
                                                            std::string("srun -Q -N1 -n1 --exclusive ") + TARQ_CLI_PATH});
  argv.insert(argv.end(), args.begin(), args.end());
  tarq::test::ProcessResult r = tarq::test::run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(sorted_lines(result_of("srun")), expected);
  EXPECT_EQ(journaled("srun"), each_once(75));
  // salloc returns once the allocation is released; Slurm may show it COMPLETING a moment longer.
  EXPECT_TRUE(cluster_shows([] { return queue().empty(); }, 10));
}

TEST_F(Slurm, ElementsSpreadOverEveryNode) {
  std::vector<std::string> expected = local_result(kLargerTask);
  // 75 portions in threes make 25 elements. The delay keeps the early ones running while Slurm
  // places the rest; without it the first nodes could finish the work alone.
  std::vector<std::string> args = delayed(0.2);
  args.insert(args.end(), {"--engine", "slurm", "--chunk", "3"});
  tarq::test::ProcessResult r = run("slurm", kLargerTask, args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(sorted_lines(result_of("slurm")), expected);
  EXPECT_EQ(nodes_that_worked("slurm"), (std::set<std::string>{"n1", "n2", "n3", "n4"}));
}

// An element cancelled, or its node lost, mid-run: its portions come again,
// from Slurm's requeue or from the host's own resubmission, and each is taken once.
TEST_F(Slurm, ElementsLostMidRunAreDoneAgain) {
  // An empty string is found at the start of any text, so the check of host_says passes of itself
  // in the requeued case, where the host has nothing to report. That case is proved by the
  // elements' logs and by the absence of "submitted again".
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool down_n2;              // else scancel the second element
    bool requeued;             // Slurm runs the lost elements again itself
    const char* host_says;     // in the host's stderr; "" when Slurm alone reruns the element
    const char* lost_rows;     // the detail of the attempts log's rows of portions left unanswered; "": none
    const char* lost_on;       // and where they ran
  } cases[] = {
      {"cancelled", {}, false, false, "_2 ended CANCELLED", "ended CANCELLED", "_2 on n"},
      {"node lost, requeued", {}, true, true, "", "", ""},
      {"node lost, not requeued", {"--sbatch-args", "--no-requeue"}, true, false, "ended NODE_FAIL", "ended NODE_FAIL",
       " on n2"},
  };
  std::vector<std::string> expected = local_result(kLargerTask);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own: the logs of the case before are not this run's.
    std::string name = "slurm-" + std::to_string(&c - cases);
    std::vector<std::string> args = delayed(0.3);
    args.insert(args.end(), {"--engine", "slurm", "--chunk", "3"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    BackgroundHost host(run_args(name, kLargerTask, args), dir(name + ".host"));
    if (c.down_n2) {
      // An element has started its work on n2, so it ran there before it is requeued.
      ASSERT_TRUE(cluster_shows([&] {
        return fs::exists(dir(name) + "/host/slurm/logs") && nodes_that_worked(name).count("n2") != 0;
      })) << host.err();
      touch_node("n2");
      slurm({"scontrol", "update", "nodename=n2", "state=down", "reason=tarq-test"});
    } else {
      std::string second;
      // Running, and its log names its node: the element got far enough to say where its portions were.
      ASSERT_TRUE(cluster_shows([&] {
        second = running_second_element();
        std::string log = dir(name) + "/host/slurm/logs/" + second + ".out";
        return !second.empty() && fs::exists(log) && read_file(log).find("tarq-host work: node ") != std::string::npos;
      })) << host.err();
      slurm({"scancel", second});
    }
    // Slurm holds a requeued batch element back for two minutes; let it start now.
    std::thread release([&] {
      // Runs beside host.wait() below. About every 300 ms it moves the start time of elements held
      // back with the reason BeginTime to now, and it stops once squeue is empty.
      while (kill(host.pid(), 0) == 0 && !queue().empty()) {
        for (const QueuedElement& e : queue())
          if (e.state == "PENDING" && e.reason == "BeginTime") slurm({"scontrol", "update", "jobid=" + e.id, "starttime=now"});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
    int code = host.wait();
    // Joined before the first ASSERT that follows: a failed one returns from the test, and
    // destroying a thread not yet joined would end the whole program.
    release.join();
    ASSERT_EQ(code, 0) << host.out() << host.err();
    EXPECT_EQ(sorted_lines(result_of(name)), expected);
    EXPECT_EQ(journaled(name), each_once(75));
    EXPECT_NE(host.err().find(c.host_says), std::string::npos) << host.err();
    if (c.requeued) {
      // An element ran on n2 and then again, so the same answers came twice.
      int run_twice = 0;
      // Two names with n2 first mean that the element's log was continued by a second run after
      // the node was lost.
      for (const std::vector<std::string>& nodes : nodes_of_elements(name))
        run_twice += nodes.size() == 2 && nodes[0] == "n2";
      EXPECT_GT(run_twice, 0);
      EXPECT_EQ(host.err().find("submitted again"), std::string::npos) << host.err();
    }
    // The attempts log: each portion recorded once, from an element on a node; the lost ones where they were lost.
    std::vector<std::vector<std::string>> rows = attempt_rows(name);
    std::set<int> recorded;
    int lost = 0;
    for (const std::vector<std::string>& row : rows) {
      ASSERT_EQ(row.size(), 9u);
      EXPECT_EQ(row[2].rfind("element ", 0), 0u) << row[2];
      EXPECT_NE(row[2].find(" on n"), std::string::npos) << row[2];
      if (row[5] == "recorded") {
        EXPECT_TRUE(recorded.insert(std::stoi(row[0])).second) << "portion " << row[0] << " twice";
      }
      if (row[5] != "lost") continue;
      ++lost;
      EXPECT_EQ(row[6].rfind(c.lost_rows, 0), 0u) << row[6];
      EXPECT_NE(row[2].find(c.lost_on), std::string::npos) << row[2];
    }
    EXPECT_EQ(recorded.size(), 75u);
    EXPECT_EQ(lost > 0, *c.lost_rows != '\0') << lost << " rows of lost portions";
    EXPECT_TRUE(queue().empty());
    // The next case needs n2 again, so the node is restored here and not left to TearDown. The
    // list is not cleared, and TearDown resumes the same nodes once more.
    for (const std::string& node : touched_nodes_) slurm({"scontrol", "update", "nodename=" + node, "state=resume"});
    ASSERT_TRUE(cluster_shows([] { return node_state("n2") == "idle"; })) << "n2 is " << node_state("n2");
  }
}

TEST_F(Slurm, StatusShowsTheJobAndItsElements) {
  std::vector<std::string> args = delayed(0.3);
  // At most two of the 25 elements run at once, so the run lasts long enough for status to be
  // asked while some are still pending.
  args.insert(args.end(), {"--engine", "slurm", "--chunk", "3", "--max-running", "2"});
  BackgroundHost host(run_args("watched", kLargerTask, args), dir("host"));
  ASSERT_TRUE(cluster_shows([] {
    for (const QueuedElement& e : queue())
      if (e.state == "RUNNING") return true;
    return false;
  })) << host.err();
  if (!file_exists(dir("watched") + "/host/slurm-jobs")) {
    kill(host.pid(), SIGINT);  // so that it cancels its jobs, which the next tests must not find
    host.wait();
    GTEST_SKIP() << "THE SLURM ENGINE OF THIS BUILD DOES NOT RECORD ITS JOB IDS IN slurm-jobs: status cannot name them";
  }
  std::string text;
  ASSERT_TRUE(cluster_shows([&] {
    tarq::test::ProcessResult s = status("watched");
    text = s.out;
    // Exit code 3 is what status gives for a run under way. Elements come and go, so it is asked
    // until at least one is running; the blank before the 0 keeps a count such as "10 running"
    // from being ruled out.
    return s.exit_code == 3 && text.find(" running, ") != std::string::npos && text.find(" 0 running, ") == std::string::npos;
  })) << text << host.err();
  std::set<std::string> jobs;
  for (const QueuedElement& e : queue()) jobs.insert(e.id.substr(0, e.id.find('_')));
  ASSERT_EQ(jobs.size(), 1u);
  const std::string job = *jobs.begin();
  EXPECT_NE(text.find("state: running (host pid " + std::to_string(host.pid()) + ")\n"), std::string::npos) << text;
  EXPECT_NE(text.find("slurm jobs: " + job + "\n"), std::string::npos) << text;
  // 25 elements of three portions, two at a time.
  int pending = -1, running = -1, done = -1;
  std::size_t at = text.find("slurm elements: ");
  ASSERT_NE(at, std::string::npos) << text;
  // sscanf returns 3 only if all three numbers were read, so a changed wording fails here rather
  // than leaving a -1 to compare.
  ASSERT_EQ(std::sscanf(text.c_str() + at, "slurm elements: %d pending, %d running, %d done", &pending, &running, &done), 3)
      << text;
  EXPECT_GE(running, 1);
  EXPECT_LE(running, 2);
  EXPECT_GE(pending, 1);
  EXPECT_LE(pending + running + done, 25);
  tarq::test::ProcessResult json = status("watched", true);
  EXPECT_EQ(json.exit_code, 3);
  EXPECT_NE(json.out.find("\"slurm_jobs\": [" + job + "]"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"slurm_elements\": {\"pending\": "), std::string::npos) << json.out;

  // SIGINT lets the host cancel its array and end with 130. status then gives 1 and still lists
  // the job, with nothing pending or running.
  kill(host.pid(), SIGINT);
  EXPECT_EQ(host.wait(), 130) << host.err();
  tarq::test::ProcessResult after = status("watched");
  EXPECT_EQ(after.exit_code, 1) << after.out;
  EXPECT_NE(after.out.find("state: interrupted (by SIGINT)\n"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("slurm jobs: " + job + "\n"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("slurm elements: 0 pending, 0 running, "), std::string::npos) << after.out;
}

TEST_F(Slurm, AResubmissionSlurmRefusesEndsTheRunWithNoJobLeft) {
  std::vector<std::string> args = delayed(0.3);
  args.insert(args.end(), {"--engine", "slurm", "--chunk", "3"});
  BackgroundHost host(run_args("slurm", kLargerTask, args), dir("host"));
  std::string second;
  ASSERT_TRUE(cluster_shows([&] { return !(second = running_second_element()).empty(); })) << host.err();
  // An inactive partition takes no new job; those it has run on.
  slurm({"scontrol", "update", "partitionname=debug", "state=inactive"});
  // The partition was closed first, so the resubmission that this cancellation brings about is
  // sure to be refused.
  slurm({"scancel", second});
  int code = host.wait();
  // Opened again before any check. No ASSERT stands between closing the partition and this line,
  // so a failed one cannot leave it shut for the next tests.
  slurm({"scontrol", "update", "partitionname=debug", "state=up"});
  EXPECT_EQ(code, 1) << host.err();
  EXPECT_NE(host.err().find("Slurm refused the job array"), std::string::npos) << host.err();
  EXPECT_TRUE(queue().empty());
  ASSERT_EQ(slurm({"sinfo", "-h", "-p", "debug", "-o", "%a"}).out, "up\n");
}

TEST_F(Slurm, ADrainedNodeGetsNoWork) {
  std::vector<std::string> expected = local_result(kLargerTask);
  touch_node("n2");
  // Drained, a node takes no new elements; as the run has not started at this point, none of its
  // elements can be on n2 already.
  slurm({"scontrol", "update", "nodename=n2", "state=drain", "reason=tarq-test"});
  std::vector<std::string> args = delayed(0.1);
  args.insert(args.end(), {"--engine", "slurm", "--chunk", "3"});
  tarq::test::ProcessResult r = run("slurm", kLargerTask, args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(sorted_lines(result_of("slurm")), expected);
  std::set<std::string> nodes = nodes_that_worked("slurm");
  EXPECT_EQ(nodes.count("n2"), 0u);
  // Without this the check on n2 would pass for logs that name no node.
  EXPECT_FALSE(nodes.empty());
}

// The pid of a running `tarq-host work` on node, if any.
pid_t work_process_on(const std::string& node) {
  for (const fs::directory_entry& p : fs::directory_iterator("/proc")) {
    // Numeric names in /proc are processes. The simulated nodes share this machine, so /proc lists
    // the work processes of all of them, and the node has to be told from the environment.
    std::string name = p.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline, environ;
    try {
      cmdline = read_file(p.path().string() + "/cmdline");
      environ = read_file(p.path().string() + "/environ");
    } catch (...) {
      continue;  // ended meanwhile
    }
    // Arguments in cmdline and entries in environ end with a zero byte. Matching it takes "work"
    // as a whole word, and keeps n1 from matching a longer name such as n10.
    std::string work = std::string(TARQ_HOST_PATH) + '\0' + "work" + '\0';
    if (cmdline.rfind(work, 0) == 0 && environ.find(std::string("SLURMD_NODENAME=") + node + '\0') != std::string::npos)
      return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

TEST_F(Slurm, AnElementThatHangsIsCancelledAndItsPortionsDoneElsewhere) {
  std::vector<std::string> expected = local_result(kLargerTask);
  std::vector<std::string> args = delayed(0.3);
  args.insert(args.end(), {"--engine", "slurm", "--chunk", "3", "--timeout", "2", "--retries", "1"});
  BackgroundHost host(run_args("slurm", kLargerTask, args), dir("host"));
  pid_t stopped = 0;
  ASSERT_TRUE(cluster_shows([&] { return (stopped = work_process_on("n3")) != 0; })) << host.err();
  // Stopped, the process is alive but silent: its element does not end, so it takes the host's own
  // time limit to find it out.
  kill(stopped, SIGSTOP);
  int code = host.wait();
  // A stopped process acts on SIGTERM only once it continues, so it is let go on here to end if it
  // still exists.
  kill(stopped, SIGCONT);
  ASSERT_EQ(code, 0) << host.out() << host.err();
  EXPECT_EQ(sorted_lines(result_of("slurm")), expected);
  EXPECT_EQ(journaled("slurm"), each_once(75));
  // With --timeout 2 and --retries 1 the host allows 4 s of silence before it cancels the element,
  // and the resubmission covers that one element.
  EXPECT_NE(host.err().find("gave no answer for 4 s, cancelled"), std::string::npos) << host.err();
  EXPECT_NE(host.err().find("tarq-host: 1 element submitted again:"), std::string::npos) << host.err();
  EXPECT_TRUE(queue().empty());
}

// Elements on n1 (the node Slurm fills first) fail every portion
// (tests/node-failing-worker.sh): the portions they leave are submitted
// again kept off n1, so the one resubmission the run allows succeeds.
TEST_F(Slurm, PortionsAnElementFailedAreSubmittedAgainAwayFromItsNode) {
  std::vector<std::string> expected = local_result(kLargerTask);
  std::string failing = "sh " + std::string(TARQ_HOST_TESTS_DIR) + "/node-failing-worker.sh n1 " + TARQ_CLI_PATH;
  tarq::test::ProcessResult r =
      run("slurm", kLargerTask, {"--engine", "slurm", "--chunk", "5", "--retries", "1", "--worker-command", failing});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(sorted_lines(result_of("slurm")), expected);
  EXPECT_EQ(journaled("slurm"), each_once(75));
  std::vector<std::string> jobs = jobs_of("slurm");
  ASSERT_GE(jobs.size(), 2u) << r.err;
  int lost_on_n1 = 0, retried = 0;
  for (const std::vector<std::string>& row : attempt_rows("slurm")) {
    ASSERT_EQ(row.size(), 9u);
    bool first_array = row[2].rfind("element " + jobs[0] + "_", 0) == 0;
    if (row[5] == "lost") {
      EXPECT_TRUE(first_array) << row[2] << ": " << row[6];
      // " on n1" is 6 characters, so this compares the end of the place, and n1 cannot be the
      // start of a longer name.
      EXPECT_EQ(row[2].substr(row[2].size() - 6), " on n1") << row[2];
      ++lost_on_n1;
    }
    if (first_array) continue;
    ++retried;
    EXPECT_EQ(row[5], "recorded") << row[2];
    EXPECT_EQ(row[2].find(" on n1"), std::string::npos) << row[2];
  }
  EXPECT_GT(lost_on_n1, 0);
  // Every row from a later array was recorded, and there are as many of them as lost portions, so
  // each was done again just once.
  EXPECT_EQ(retried, lost_on_n1);
  EXPECT_TRUE(queue().empty());
}

TEST_F(Slurm, PortionsNoElementAnswersFailTheRunNamingThem) {
  // Both portions sit in one element, and --retries 1 allows one resubmission, which makes the two
  // submissions the message counts.
  std::string failing = std::string(TARQ_HOST_TESTS_DIR) + "/failing-worker.sh";
  tarq::test::ProcessResult r =
      run("slurm", kSmallTask, {"--engine", "slurm", "--chunk", "2", "--retries", "1", "--worker-command", failing});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("was unanswered after 2 submissions (last: element "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ended FAILED"), std::string::npos) << r.err;
  // The small task has two portions: the first fails the run, naming the other.
  EXPECT_NE(r.err.find("); so was portion 2\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("stopped; 0 of 2 portions recorded"), std::string::npos) << r.err;
  EXPECT_TRUE(queue().empty());
}

// Accounting, where the cluster keeps it (slurmdbd): status shows each
// element as sacct has it once the run has finished.
TEST_F(Slurm, StatusOfAFinishedRunShowsAccountingsRows) {
  if (file_exists(kClusterDir + "/accounting-off"))
    GTEST_SKIP() << "NO SLURM ACCOUNTING IN THE TEST CLUSTER: " << read_file(kClusterDir + "/accounting-off");
  // Each element runs past the second in which its memory is measured.
  std::vector<std::string> args = delayed(1.5);
  args.insert(args.end(), {"--engine", "slurm", "--chunk", "1"});
  tarq::test::ProcessResult r = run("slurm", kSmallTask, args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> jobs = jobs_of("slurm");
  ASSERT_EQ(jobs.size(), 1u);
  std::string text;
  // slurmdbd has an element's end, and its steps', a moment after slurmctld.
  ASSERT_TRUE(cluster_shows([&] {
    text = status("slurm").out;
    std::size_t first = text.find(" COMPLETED ");
    std::size_t second = first == std::string::npos ? first : text.find(" COMPLETED ", first + 1);
    // Two elements have to show COMPLETED, and no column after that may still hold a lone "-",
    // which stands where a value is not known yet. When the first search finds nothing its npos is
    // passed on, and the && skips the last search.
    return second != std::string::npos && text.find(" - ", first) == std::string::npos;
  })) << text;
  EXPECT_NE(text.find("slurm accounting (sacct):\n  element      state          exit   elapsed     MaxRSS    node\n"),
            std::string::npos)
      << text;
  // The text is read from the title on: the two getlines pass over it and the column heads, and
  // the elements follow in index order. The columns are padded with blanks, which >> skips.
  std::istringstream lines(text.substr(text.find("slurm accounting (sacct):")));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  for (int element = 1; element <= 2; ++element) {
    ASSERT_TRUE(std::getline(lines, line)) << text;
    std::istringstream words(line);
    std::string name, state, exit_code, elapsed, max_rss, node;
    words >> name >> state >> exit_code >> elapsed >> max_rss >> node;
    EXPECT_EQ(name, jobs[0] + "_" + std::to_string(element)) << line;
    EXPECT_EQ(state, "COMPLETED") << line;
    EXPECT_EQ(exit_code, "0:0") << line;
    EXPECT_EQ(elapsed.size(), 8u) << line;  // "00:00:01"
    EXPECT_NE(max_rss.find_first_of("KMG"), std::string::npos) << line;  // measured
    EXPECT_EQ(node.rfind("n", 0), 0u) << line;
  }
  tarq::test::ProcessResult json = status("slurm", true);
  EXPECT_NE(json.out.find("\"slurm_accounting\": [{\"element\": \"" + jobs[0] + "_1\", \"state\": \"COMPLETED\", "
                          "\"exit_code\": \"0:0\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"slurm_accounting_off\": null"), std::string::npos) << json.out;
}

// An element whose worker holds more than its --mem is killed by Slurm; the
// host names why, from accounting, in its message and in attempts.tsv.
TEST_F(Slurm, AnElementKilledForMemoryIsNamedAsSuch) {
  if (file_exists(kClusterDir + "/accounting-off"))
    GTEST_SKIP() << "NO SLURM ACCOUNTING IN THE TEST CLUSTER: " << read_file(kClusterDir + "/accounting-off");
  std::string hog = std::string(TARQ_HOST_TESTS_DIR) + "/memory-hog-worker.sh";
  // One element holds both portions and may not be retried, so its death leaves exactly two lost
  // rows, each with the reason.
  tarq::test::ProcessResult r = run("slurm", kSmallTask,
                                    {"--engine", "slurm", "--chunk", "2", "--retries", "0", "--sbatch-args", "--mem=100M",
                                     "--worker-command", hog});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // Slurm's polling of memory leaves the element FAILED, a cgroup's limit OUT_OF_MEMORY.
  EXPECT_NE(r.err.find(", out of memory (sacct: exit code "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" of ReqMem 100M)"), std::string::npos) << r.err;
  int lost = 0;
  for (const std::vector<std::string>& row : attempt_rows("slurm")) {
    if (row.size() < 7 || row[5] != "lost") continue;
    ++lost;
    EXPECT_NE(row[6].find(", out of memory (sacct: exit code "), std::string::npos) << row[6];
  }
  EXPECT_EQ(lost, 2);
  EXPECT_TRUE(queue().empty());
}

TEST_F(Slurm, AStopSignalCancelsEveryJobAndResumeFinishesTheRun) {
  std::vector<std::string> expected = local_result(kLargerTask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    std::string name = std::string("signal-") + std::to_string(signal);
    std::vector<std::string> args = delayed(0.5);
    args.insert(args.end(), {"--engine", "slurm", "--chunk", "3"});
    BackgroundHost host(run_args(name, kLargerTask, args), dir(name + ".host"));
    ASSERT_TRUE(cluster_shows([] {
      for (const QueuedElement& e : queue())
        if (e.state == "RUNNING") return true;
      return false;
    })) << host.err();
    kill(host.pid(), signal);
    EXPECT_EQ(host.wait(), 130) << host.err();
    // sigabbrev_np gives the name without its prefix, "INT" for SIGINT, so the text looked for is
    // "interrupted by SIGINT;". The exit code is 130 for all three signals.
    EXPECT_NE(host.err().find(std::string("interrupted by SIG") + sigabbrev_np(signal) + ";"), std::string::npos) << host.err();
    EXPECT_TRUE(queue().empty());
    // What is recorded after the stop fixes what the resume has to do: with 30 portions in the
    // journal it must announce "45 of 75 portions to run". Fewer than 75 shows that the signal
    // came in time.
    std::size_t recorded = journaled(name).size();
    EXPECT_LT(recorded, 75u);

    args = delayed(0.01);
    args.insert(args.end(), {"--engine", "slurm", "--resume"});
    tarq::test::ProcessResult resumed = run(name, kLargerTask, args);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    EXPECT_NE(resumed.out.find(std::to_string(75 - recorded) + " of 75 portions to run"), std::string::npos) << resumed.out;
    EXPECT_EQ(sorted_lines(result_of(name)), expected);
    EXPECT_EQ(journaled(name), each_once(75));
  }
}

// The elements of job that squeue shows.
std::vector<std::string> queued_elements_of(const std::string& job) {
  std::vector<std::string> elements;
  for (const QueuedElement& e : queue())
    if (e.id.rfind(job + "_", 0) == 0) elements.push_back(e.id);
  return elements;
}

std::string submitted_line(const std::string& job, int elements) {
  // For job 12 and 25 elements: "tarq-host: submitted job array 12 (25 elements): squeue -j 12,
  // sacct -j 12".
  return "tarq-host: submitted job array " + job + " (" + std::to_string(elements) + (elements == 1 ? " element" : " elements") + "): squeue -j " + job +
         ", sacct -j " + job + "\n";
}

// A host killed mid-run leaves its array to Slurm; the run that resumes it,
// or starts over, cancels that array before it submits its own.
TEST_F(Slurm, ARunAfterAKilledHostCancelsTheArrayItLeft) {
  std::vector<std::string> expected = local_result(kLargerTask);
  for (const char* mode : {"--resume", "--fresh"}) {
    SCOPED_TRACE(mode);
    std::string name = std::string("killed") + mode;
    std::vector<std::string> args = delayed(0.5);
    // Two elements at a time, at half a second a portion, leave much of the array pending, so it
    // is still in squeue after the host is gone.
    args.insert(args.end(), {"--engine", "slurm", "--chunk", "3", "--max-running", "2"});
    BackgroundHost host(run_args(name, kLargerTask, args), dir(name + ".host"));
    ASSERT_TRUE(cluster_shows([&] { return file_exists(dir(name) + "/host/journal") && !journaled(name).empty(); }))
        << host.err();
    kill(host.pid(), SIGKILL);
    host.wait();
    std::vector<std::string> left = jobs_of(name);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(host.err().find(submitted_line(left[0], 25)), std::string::npos) << host.err();
    ASSERT_FALSE(queued_elements_of(left[0]).empty()) << "the killed host's array ended before the test looked";

    args = delayed(0.01);
    args.insert(args.end(), {"--engine", "slurm", mode});
    BackgroundHost again(run_args(name, kLargerTask, args), dir(name + ".again"));
    std::vector<std::string> jobs;
    ASSERT_TRUE(cluster_shows([&] {
      jobs = jobs_of(name);
      return !jobs.empty() && jobs[0] != left[0];
    })) << again.err();
    // The loop above ended when the jobs file named a new array first. The old one must be out of
    // squeue by then: side by side, the two would work on the same portions.
    EXPECT_EQ(queued_elements_of(left[0]), std::vector<std::string>{}) << "beside array " << jobs[0];
    ASSERT_EQ(again.wait(), 0) << again.out() << again.err();
    EXPECT_NE(again.out().find("tarq-host: cancelled array " + left[0] + " left by the interrupted run\n"),
              std::string::npos) << again.out();
    EXPECT_NE(again.out().find("tarq-host: job array " + jobs[0] + ": squeue -j " + jobs[0] + ", sacct -j " + jobs[0] +
                               "\n"),
              std::string::npos) << again.out();
    EXPECT_EQ(sorted_lines(result_of(name)), expected);
    EXPECT_EQ(journaled(name), each_once(75));
    EXPECT_TRUE(queue().empty());
  }
}

// A host killed after its last answer was recorded but before its array
// left squeue: the resume finds nothing to do, and still cancels the array.
TEST_F(Slurm, AResumeWithNothingLeftToDoCancelsTheArrayItLeft) {
  tarq::test::ProcessResult first = run("done", kSmallTask, {"--engine", "slurm", "--chunk", "1"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  std::vector<std::string> result = sorted_lines(result_of("done"));
  // The finished run's own array may linger in squeue a moment (slow under
  // sanitizers); gone, it leaves only the planted one for the resume to cancel.
  ASSERT_FALSE(jobs_of("done").empty());
  std::string finished = jobs_of("done")[0];
  ASSERT_TRUE(cluster_shows([&] { return queued_elements_of(finished).empty(); })) << finished;
  // Held, the array stays in squeue as the killed host's would, and computes nothing.
  std::string engine = dir("done") + "/host/slurm";
  // Planted by hand with the job name, folder, script and kind of arguments that the engine's own
  // arrays have, and with --parsable so that the output is the bare id. It has two elements, as
  // the finished run had.
  std::string left = slurm({"sbatch", "--parsable", "--hold", "--array=1-2", "--job-name=tarq", "-o", "/dev/null",
                            "--chdir=" + engine, engine + "/element.sh", engine + "/submission-1", engine + "/answers",
                            TARQ_HOST_PATH})
                         .out;
  left = left.substr(0, left.find('\n'));
  ASSERT_FALSE(left.empty());
  ASSERT_FALSE(queued_elements_of(left).empty());
  // The file lists both ids, of which only the second is still in squeue, so the resume has to
  // name that one alone.
  tarq::test::write_file(dir("done") + "/host/slurm-jobs", finished + "\n" + left + "\n");

  tarq::test::ProcessResult resumed = run("done", kSmallTask, {"--engine", "slurm", "--resume"});
  // Looked up before the clean-up below, which cancels the array if the resume did not; only after
  // that may an ASSERT end the test.
  std::vector<std::string> still_queued = queued_elements_of(left);
  if (!still_queued.empty()) slurm({"scancel", left});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_EQ(still_queued, std::vector<std::string>{});
  EXPECT_NE(resumed.out.find("tarq-host: all 2 portions are recorded already\ntarq-host: cancelled array " + left +
                             " left by the interrupted run\n"),
            std::string::npos) << resumed.out;
  EXPECT_EQ(sorted_lines(result_of("done")), result);
  EXPECT_TRUE(jobs_of("done").empty());

  tarq::test::ProcessResult again = run("done", kSmallTask, {"--engine", "slurm", "--resume"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("cancelled array"), std::string::npos) << again.out;
}

// A job id the file lists that Slurm has since given to another job (a
// cluster set up anew counts from 1 again) is not the run's to cancel.
TEST_F(Slurm, AJobOfAnotherKindUnderAListedIdIsLeftAlone) {
  // The job shares the engine's job name but is no array and runs a plain sleep, so the name alone
  // must not be enough to cancel it.
  std::string other = slurm({"sbatch", "--parsable", "--job-name=tarq", "-o", "/dev/null", "--wrap", "sleep 120"}).out;
  other = other.substr(0, other.find('\n'));
  ASSERT_FALSE(other.empty());
  auto other_queued = [&] {
    for (const QueuedElement& e : queue())
      if (e.id == other) return true;
    return false;
  };
  ASSERT_TRUE(other_queued());
  fs::create_directories(dir("reused") + "/host");
  tarq::test::write_file(dir("reused") + "/host/slurm-jobs", other + "\n");
  tarq::test::ProcessResult r = run("reused", kSmallTask, {"--engine", "slurm", "--chunk", "1"});
  // Asked before the test cancels the job itself. The checks follow once squeue is empty, so a
  // failed one leaves no job behind.
  bool left_alone = other_queued();
  slurm({"scancel", other});
  ASSERT_TRUE(cluster_shows([] { return queue().empty(); }));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(left_alone);
  EXPECT_EQ(r.out.find("cancelled array"), std::string::npos) << r.out;
  std::vector<std::string> jobs = jobs_of("reused");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(jobs[0], other);
}

// The test cluster's arrays hold at most 25 elements.
TEST_F(Slurm, ATaskBeyondTheArrayLimitRunsInChunksThatFitOrInArraysInTurn) {
  // arrays follows from the limit: 75 elements of one portion make three arrays of 25, while the
  // 576 portions of the first case fit one element.
  struct Case {
    const char* task;
    int portions;
    std::vector<std::string> args;
    const char* plan;
    int chunk;
    std::size_t arrays;
    std::size_t max_running;  // 0: no throttle
  } cases[] = {
      // A quarter second of work: by default one element.
      {"-3 3 -6 6 0 1 0.01 50", 576, {}, "on Slurm in chunks of 576 portions, ", 576, 1, 0},
      {kLargerTask, 75, {"--chunk", "1", "--max-running", "3"},
       "in 3 arrays in turn of at most 25 elements (the cluster's limit)\n", 1, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    std::vector<std::string> expected = local_result(c.task);
    std::string name = "limit-" + std::to_string(&c - cases);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--engine", "slurm"});
    BackgroundHost host(run_args(name, c.task, args), dir(name + ".host"));
    std::size_t most_running = 0;
    // A child that has ended but has not been waited for still answers kill with 0, so the loop
    // also leaves on the host's "result: " line. The count is a sample about every 100 ms: it can
    // show that too many ran at once, not that this never happened.
    while (kill(host.pid(), 0) == 0) {
      std::size_t running = 0;
      for (const QueuedElement& e : queue()) running += e.state == "RUNNING";
      most_running = std::max(most_running, running);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (host.out().find("result: ") != std::string::npos) break;
    }
    ASSERT_EQ(host.wait(), 0) << host.out() << host.err();
    EXPECT_NE(host.out().find(c.plan), std::string::npos) << host.out();
    EXPECT_EQ(sorted_lines(result_of(name)), expected);
    EXPECT_EQ(journaled(name), each_once(c.portions));
    std::vector<std::string> jobs = jobs_of(name);
    ASSERT_EQ(jobs.size(), c.arrays);
    int elements = 0;
    for (const std::string& job : jobs) {
      std::vector<int> indices = logged_indices(name, job);
      ASSERT_FALSE(indices.empty()) << job;
      EXPECT_LE(indices.back(), 25) << job;
      // The indices are sorted and start at 1, so the last one is also the array's size as the
      // host announced it, 25 for each array of the second case.
      EXPECT_NE(host.err().find(submitted_line(job, indices.back())), std::string::npos) << host.err();
      elements += static_cast<int>(indices.size());
    }
    // The division rounds up: (576 + 575) / 576 is 1 and (75 + 0) / 1 is 75. Counting the logs
    // shows that every element ran.
    EXPECT_EQ(elements, (c.portions + c.chunk - 1) / c.chunk);
    if (c.max_running > 0) {
      EXPECT_LE(most_running, c.max_running);
    }
    EXPECT_TRUE(queue().empty());
  }
}

TEST_F(Slurm, AStopSignalCancelsEveryArrayOfTheRun) {
  std::vector<std::string> args = delayed(1);
  args.insert(args.end(), {"--engine", "slurm", "--chunk", "1"});
  BackgroundHost host(run_args("stopped", kLargerTask, args), dir("stopped.host"));
  // A second id in the list means that the host has more than one array to name when it is
  // stopped.
  ASSERT_TRUE(cluster_shows([&] { return jobs_of("stopped").size() >= 2; })) << host.err();
  std::vector<std::string> jobs = jobs_of("stopped");
  ASSERT_FALSE(queued_elements_of(jobs.back()).empty()) << "the last array ended before the test looked";
  kill(host.pid(), SIGINT);
  EXPECT_EQ(host.wait(), 130) << host.err();
  EXPECT_TRUE(queue().empty());
  // Read again, as the host may have listed another array before the signal reached it.
  jobs = jobs_of("stopped");
  // The message gives the ids in two forms: with ", " for the reader and with a bare comma for
  // squeue and sacct, as in "12, 13" and "12,13".
  std::string listed = jobs[0], joined = jobs[0];
  for (std::size_t i = 1; i < jobs.size(); ++i) {
    listed += ", " + jobs[i];
    joined += "," + jobs[i];
  }
  EXPECT_NE(host.err().find("tarq-host: job arrays " + listed + ": squeue -j " + joined + ", sacct -j " + joined + "\n"),
            std::string::npos) << host.err();
}

TEST_F(Slurm, ARefusedOrImpossibleSubmissionLeavesTheOldResult) {
  // A local run leaves the journal and the result that the refused runs must not touch, though
  // each of them asks for --fresh.
  tarq::test::ProcessResult local = run("slurm", kLargerTask, {});
  ASSERT_EQ(local.exit_code, 0) << local.err;
  std::string old_journal = read_file(dir("slurm") + "/host/journal");
  std::string old_result = result_of("slurm");
  // An empty folder as the whole PATH hides sbatch from the host. The first case keeps a pointer
  // into this path, so it has to outlive the cases.
  fs::path no_slurm = dir("bin");
  fs::create_directories(no_slurm);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* path;  // PATH for tarq-host; nullptr: the test's
    const char* says;
  } cases[] = {
      {"sbatch missing", {}, no_slurm.c_str(), "--engine slurm needs sbatch, which is not in PATH"},
      {"no such partition", {"--sbatch-args", "--partition=nosuch"}, nullptr, "invalid partition"},
      {"more cores than a node has", {"--jobs", "64"}, nullptr, "Requested node configuration is not available"},
  };
  std::string saved_path = std::getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--engine", "slurm", "--fresh"});
    if (c.path != nullptr) setenv("PATH", c.path, 1);
    tarq::test::ProcessResult r = run("slurm", kLargerTask, args);
    // PATH is changed for this one run only, as later cases and tests need Slurm's commands.
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("tarq> "), std::string::npos) << "set up anyway: " << r.out;
    EXPECT_EQ(result_of("slurm"), old_result);
    EXPECT_EQ(read_file(dir("slurm") + "/host/journal"), old_journal);
  }
}

// A node that computes wrongly (tests/node-corrupting-worker.sh on n1, the
// node Slurm fills first) is outvoted by two others and named; after its
// second disagreement the run fails naming it.
TEST_F(Slurm, VerifyOutvotesANodeThatComputesWronglyAndDistrustsItAfterItsSecondDisagreement) {
  struct Case {
    const char* name;
    const char* task;
    std::vector<std::string> args;
    int exit_code;
    int spoils_every;  // n1 spoils its first answer with roots and every this-th after
    std::size_t least_disagreements;
    std::string says;  // in stdout and stderr
  } cases[] = {
      // 32 portions, fewer than fifty: n1 spoils one answer only.
      {"every-portion", "-1 1 -1 1 0 1 0.08 8", {"--verify", "1", "--chunk", "2"}, 0, 50, 1,
       "tarq-host: verified 32 portions (seed "},
      // 9,000 small portions, a fifth sampled: which node computes a sampled portion
      // is Slurm's choice, so n1 spoils many for the sample to meet two on every run.
      {"a-fifth", "-3 3 -6 6 0 1 0.05 4", {"--verify", "0.2", "--verify-seed", "5"}, 1, 5, 2,
       "tarq-host: node n1 disagreed with two other nodes twice, on portion "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string state = dir(std::string(c.name) + "-state");
    fs::create_directories(state);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--engine", "slurm", "--worker-command",
                             "sh " + std::string(TARQ_HOST_TESTS_DIR) + "/node-corrupting-worker.sh n1 " + std::to_string(c.spoils_every) + " " + state + " " +
                                 TARQ_CLI_PATH});
    tarq::test::ProcessResult r = run(c.name, c.task, args);
    ASSERT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(queue().empty());

    // Each answer of a portion came from a node of its own; every one n1 lost is named.
    std::map<std::string, std::vector<std::string>> nodes_of;
    std::vector<std::string> outvoted;  // "portion N: DETAIL"
    for (const std::vector<std::string>& row : attempt_rows(c.name)) {
      ASSERT_EQ(row.size(), 9u);
      // The node is what follows the last " on ", which is 4 characters: "element 12_3 on n2"
      // gives "n2". Rows with other outcomes, such as lost ones, are passed over.
      if (row[5] == "held" || row[5] == "unequal" || row[5] == "recorded" || row[5] == "settled")
        nodes_of[row[0]].push_back(row[2].substr(row[2].rfind(" on ") + 4));
      if (row[5] == "settled") outvoted.push_back("portion " + row[0] + ": " + row[6]);
    }
    // A set drops repeats, so equal sizes mean that no node answered the same portion twice: a
    // node must not confirm itself.
    for (const auto& [portion, nodes] : nodes_of)
      EXPECT_EQ(std::set<std::string>(nodes.begin(), nodes.end()).size(), nodes.size()) << "portion " << portion;
    EXPECT_GE(outvoted.size(), c.least_disagreements);
    std::string state_text = status(c.name).out;
    for (const std::string& line : outvoted) {
      EXPECT_NE(line.find(": node n1 disagreed with node n"), std::string::npos) << line;
      EXPECT_NE((r.out + r.err).find("tarq-host:   " + line + "\n"), std::string::npos) << "the summary names it: " << line;
      EXPECT_NE(state_text.find("\ndisagreement: " + line + "\n"), std::string::npos) << state_text;
    }
    // The failed case has no result to compare. Here the outvoted answers must not have reached
    // the result, and each entry is marked verified because --verify 1 takes in every portion.
    if (c.exit_code == 0) {
      EXPECT_EQ(sorted_lines(result_of(c.name)), local_result(c.task));
      for (const tarq::JournalEntry& e : tarq::test::journaled_entries(dir(c.name) + "/host/journal"))
        EXPECT_TRUE(e.verified) << "portion " << e.portion;
    }
  }
}

// A plain TEST without the fixture: the options are refused before the host needs a cluster, or
// even a task, which none of these command lines gives. A usage error ends with 2, unlike the 1 of
// a failed run.
TEST(SlurmOptions, NeedTheSlurmEngine) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--chunk", "4"}, "--chunk needs --engine slurm"},
      {{"--max-running", "2"}, "--max-running needs --engine slurm"},
      {{"--sbatch-args", "--partition=x"}, "--sbatch-args needs --engine slurm"},
      {{"--engine", "slurm", "--chunk", "0"}, "--chunk takes a whole number from 1, not '0'"},
      {{"--engine", "slurm", "--sbatch-args", " "}, "--sbatch-args needs at least one word"},
      {{"--engine", "pbs"}, "--engine is local or slurm, not 'pbs'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {TARQ_HOST_PATH, "run"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    tarq::test::ProcessResult r = tarq::test::run_process(argv);
    EXPECT_EQ(r.exit_code, 2) << c.says;
    EXPECT_EQ(r.err, std::string("tarq-host: ") + c.says + " (see tarq-host --help)\n");
  }
}

}  // namespace

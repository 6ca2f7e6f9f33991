// The work folder's and the result's locks across machines: what a lock file
// says of its holder, and hosts on "another machine" (a mount namespace
// with a machine id of its own, and a network namespace of its own, as a
// second login node would be) on the same work folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "process.h"
#include "store/host_lock.h"

namespace {

using namespace tarq::test;

const std::string kTestsDir = TARQ_HOST_TESTS_DIR;
constexpr char kOtherMachine[] = "0123456789abcdef0123456789abcdef";

TEST(LockHolder, ItsLineReadsBack) {
  tarq::LockHolder h{4242, "login1", "3d1219c7c4c5404aaa1f6d2a48adfda4", "b37c479d-db16-4d28-969f-db301c725463",
                     1766630000.25};
  std::string line = tarq::lock_holder_line(h);
  EXPECT_EQ(line, "holder pid=4242 host=login1 machine=3d1219c7c4c5404aaa1f6d2a48adfda4 "
                  "boot=b37c479d-db16-4d28-969f-db301c725463 heartbeat=1766630000.250");
  std::optional<tarq::LockHolder> back = tarq::parse_lock_holder(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, h.pid);
  EXPECT_EQ(back->host, h.host);
  EXPECT_EQ(back->machine, h.machine);
  EXPECT_EQ(back->boot, h.boot);
  EXPECT_DOUBLE_EQ(back->heartbeat, h.heartbeat);
  struct Case {
    const char* line;
  } bad[] = {{""},
             {"4242"},
             {"pid=12 host=a machine=b boot=c heartbeat=1"},  // not a holder line
             {"holder pid=12 host=a machine=b boot=c"},
             {"holder pid=x host=a machine=b boot=c heartbeat=1"},
             {"holder pid=12 host=a machine=b boot=c heartbeat=1s"},
             {"holder pid=12 host=a machine=b boot=c heartbeat="}};
  for (const Case& c : bad) EXPECT_FALSE(tarq::parse_lock_holder(c.line)) << c.line;
}

class OtherMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_process({"/usr/bin/unshare", "-m", "-n", "true"}).exit_code != 0)
      GTEST_SKIP() << "cannot make a mount and network namespace here (unshare -m -n: needs root), so no host "
                      "on another machine can be tried";
    write_file(dir("machine-id"), std::string(kOtherMachine) + "\n");
    write_file(gate(), "");
  }
  void TearDown() override { std::remove(gate().c_str()); }
  std::string dir(const std::string& name) const { return root_.path() + "/" + name; }
  std::string work() const { return dir("runs/host"); }
  std::string gate() const { return dir("gate"); }
  std::vector<std::string> gated_run() const {
    return {"run", kLargerTask, "--workdir", work(), "--jobs", "2", "--worker-command",
            "sh " + kTestsDir + "/gated-worker.sh " + gate() + " " + TARQ_CLI_PATH};
  }
  // tarq-host started on the other machine, in the background: the pid is the host's own.
  pid_t start_elsewhere(const std::vector<std::string>& args, const std::string& output) const {
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "-n", "/bin/sh", "-c",
                                     "mount --bind \"$0\" /etc/machine-id && exec \"$@\"", dir("machine-id"),
                                     TARQ_HOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> c_argv;
      for (std::string& a : argv) c_argv.push_back(a.data());
      c_argv.push_back(nullptr);
      FILE* out = std::freopen(output.c_str(), "w", stdout);
      if (out == nullptr || dup2(1, 2) < 0) _exit(126);
      execv(c_argv[0], c_argv.data());
      _exit(127);
    }
    return pid;
  }
  // Waits, for progress rather than for time, until the lock names the other machine.
  bool await_lock_elsewhere() const {
    for (int i = 0; i < 2000; ++i) {
      if (file_exists(work() + "/lock") && read_file(work() + "/lock").find(kOtherMachine) != std::string::npos &&
          file_exists(work() + "/journal"))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  TempDir root_;
};

// flock reaches across namespaces of one kernel: the second host is refused
// at once, and the message names the machine the lock file names.
TEST_F(OtherMachine, ASecondHostIsRefusedNamingTheMachineAndPidThatHoldTheFolder) {
  pid_t first = start_elsewhere(gated_run(), dir("first-output"));
  ASSERT_TRUE(await_lock_elsewhere()) << read_file(dir("first-output"));
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  ProcessResult second = tarq_host({"run", kLargerTask, "--workdir", work()});
  EXPECT_EQ(second.exit_code, 75);
  EXPECT_EQ(second.err, "tarq-host: another tarq-host (pid " + std::to_string(first) + " on " + name + " (machine " +
                            kOtherMachine + ")) is running in the work folder " + work() +
                            "; one host per work folder (lslocks shows who holds " + work() + "/lock)\n");
  std::remove(gate().c_str());
  EXPECT_EQ(wait_exit_code(first), 0) << read_file(dir("first-output"));
}

// A host whose machine died leaves its lock file with a heartbeat that
// stops: no flock tells this machine so (on sshfs none would anyway). Until
// the stale time has passed the folder is refused; then it is taken over,
// with a message, and the run resumes.
TEST_F(OtherMachine, ADeadMachinesLockIsTakenOverAfterTheStaleTime) {
  const std::vector<std::string> stale = {"TARQ_LOCK_STALE_SECONDS=3"};
  std::vector<std::string> args = gated_run();
  pid_t first = start_elsewhere(args, dir("first-output"));
  ASSERT_TRUE(await_lock_elsewhere()) << read_file(dir("first-output"));
  kill(first, SIGKILL);
  EXPECT_EQ(wait_exit_code(first), 128 + SIGKILL);
  std::remove(gate().c_str());
  auto died = std::chrono::steady_clock::now();

  ProcessResult early = tarq_host({"run", kLargerTask, "--workdir", work(), "--resume"}, "", stale);
  ProcessResult status = tarq_host({"status", "--workdir", work()}, "", stale);
  if (std::chrono::steady_clock::now() - died < std::chrono::seconds(2)) {
    EXPECT_EQ(status.exit_code, 3) << status.out << status.err;  // as far as anyone here can tell, running
    EXPECT_EQ(early.exit_code, 75) << early.err;
    EXPECT_NE(early.err.find("another tarq-host (pid " + std::to_string(first) + " on "), std::string::npos)
        << early.err;
    EXPECT_NE(early.err.find(std::string("(machine ") + kOtherMachine + "))"), std::string::npos) << early.err;
  }

  std::this_thread::sleep_for(std::chrono::seconds(3) - (std::chrono::steady_clock::now() - died));
  ProcessResult later = tarq_host({"run", kLargerTask, "--workdir", work(), "--resume"}, "", stale);
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_NE(later.err.find("tarq-host: the lock " + work() + "/lock names pid " + std::to_string(first) + " on "),
            std::string::npos)
      << later.err;
  EXPECT_NE(later.err.find("(stale after 3 s): taking it over\n"), std::string::npos) << later.err;
  ProcessResult clean = tarq_host({"run", kLargerTask, "--workdir", dir("clean/host")});
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(sorted_lines(read_file(dir("runs/tasks/tarq/result.dat"))),
            sorted_lines(read_file(dir("clean/tasks/tarq/result.dat"))));
  EXPECT_EQ(read_file(work() + "/lock").find(kOtherMachine), std::string::npos);  // this host's now
}

}  // namespace

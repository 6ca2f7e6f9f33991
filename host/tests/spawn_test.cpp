// Running a command to its end with its outputs captured: what it gets and
// gives, and that neither a descriptor nor a child is left behind, however
// the call ends.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "sys/posix.h"
#include "sys/spawn.h"

namespace {

int open_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// No child of this process is left, ended or not.
bool no_child_left() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// As tarq-host has it: input a command leaves unread is no crash. Set for the
// whole file, since each test may run in a process of its own.
[[maybe_unused]] const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

TEST(RunCaptured, GivesTheInputAndKeepsBothOutputsApart) {
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    std::string out, err;
    bool well;
  } cases[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, "", "out\n", "err\n", true},
      {{"cat"}, "a line\nand another", "a line\nand another", "", true},
      {{"sh", "-c", "cat >&2; exit 3"}, "to stderr", "", "to stderr", false},
      {{"true"}, "", "", "", true},
      {{"sh", "-c", "exit 0"}, "input nobody reads", "", "", true},
  };
  for (const Case& c : cases) {
    tarq::Captured captured = tarq::run_captured(c.argv, c.input);
    EXPECT_EQ(captured.out, c.out) << c.argv.back();
    EXPECT_EQ(captured.err, c.err) << c.argv.back();
    EXPECT_EQ(tarq::ended_well(captured.status), c.well) << c.argv.back();
  }
}

TEST(RunCaptured, MoreInputThanAPipeHoldsFlowsThroughWhileTheOutputsAreRead) {
  std::string input;
  for (int i = 0; input.size() < 4 * 1024 * 1024; ++i) input += std::to_string(i) + "\n";
  tarq::Captured captured = tarq::run_captured({"sh", "-c", "tee /dev/stderr"}, input);
  EXPECT_EQ(captured.out.size(), input.size());
  EXPECT_TRUE(captured.out == input);
  EXPECT_TRUE(captured.err == input);
  EXPECT_TRUE(tarq::ended_well(captured.status));
}

TEST(RunCaptured, LeavesNoDescriptorAndNoChildBehind) {
  int before = open_descriptors();
  ASSERT_GT(before, 0);
  tarq::run_captured({"sh", "-c", "echo out; echo err >&2"}, "input");
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(no_child_left());
  try {
    tarq::run_captured({"tarq-no-such-program"});
    ADD_FAILURE() << "started a program that is not there";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot start tarq-no-such-program: not found in PATH");
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(no_child_left());
}

}  // namespace

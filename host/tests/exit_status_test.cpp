// The exit statuses a script tells apart: one meaning each, for run and
// for status, as the table in docs/running.md lists them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace tarq::test;

const std::string kTestsDir = TARQ_HOST_TESTS_DIR;

TEST(ExitStatus, EachStatusMeansOneThing) {
  TempDir root;
  auto dir = [&](const std::string& name) { return root.path() + "/" + name; };
  // Workers written for the cases: one that stops the host as SIGTERM would,
  // one that takes the result's folder away so that the library's recording fails.
  write_file(dir("stopping-worker.sh"), "cat > /dev/null\nkill -TERM $PPID\nsleep 5\n");
  write_file(dir("unfolding-worker.sh"), "rm -rf ../tasks/tarq\nexec " + std::string(TARQ_CLI_PATH) + "\n");
  // A run held back while the gate exists, for the folder another host holds.
  std::string gate = dir("gate");
  write_file(gate, "");
  pid_t held = start_host({"run", kLargerTask, "--workdir", dir("held/host"), "--jobs", "2", "--worker-command",
                           "sh " + kTestsDir + "/gated-worker.sh " + gate + " " + TARQ_CLI_PATH},
                          dir("held-output"));
  for (int i = 0; i < 2000 && !file_exists(dir("held/host/journal")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(file_exists(dir("held/host/journal"))) << read_file(dir("held-output"));
  // An unfinished run no host runs: a journal of one portion of two.
  ASSERT_EQ(tarq_host({"run", kSmallTask, "--workdir", dir("finished/host")}).exit_code, 0);
  fs::create_directories(dir("unfinished/host"));
  std::string journal = read_file(dir("finished/host/journal"));
  std::size_t task_end = journal.find('\n') + 1, result_end = journal.find('\n', task_end) + 1;
  write_file(dir("unfinished/host/journal"), journal.substr(0, task_end) + "result " +
                                                 dir("unfinished/tasks/tarq/result.dat") + "\n" +
                                                 journal.substr(result_end, journal.find('\n', result_end) + 1 - result_end));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;  // a part of what it prints
  };
  const Case cases[] = {
      {{"run", kSmallTask, "--workdir", dir("done/host")}, 0, "result: "},
      {{"run", kSmallTask, "--workdir", dir("begun/host"), "--resume"}, 0,
       "tarq-host: the work folder " + dir("begun/host") + " holds no journal to resume; starting from the first portion\n"},
      {{"run", kSmallTask, "--workdir", dir("failed/host"), "--retries", "0", "--worker-command",
        "sh " + kTestsDir + "/failing-worker.sh"},
       1, "tarq-host: portion "},
      {{"run", kSmallTask, "--workdir", dir("usage/host"), "--jbos", "2"}, 2, "unknown option '--jbos'"},
      {{"run", kSmallTask, "--workdir", dir("plot-name/host"), "--plot", dir("picture.jpg")}, 2,
       "it must end in .png, .svg or .pdf"},
      {{"run", kLargerTask, "--workdir", dir("held/host"), "--resume"}, 75, "another tarq-host (pid "},
      {{"record", kLargerTask, dir("gate"), "--workdir", dir("held/host")}, 75, "another tarq-host (pid "},
      {{"run", kSmallTask, "--workdir", dir("stopped/host"), "--worker-command", "sh " + dir("stopping-worker.sh")}, 130,
       "interrupted by SIGTERM"},
      {{"run", kSmallTask, "--workdir", dir("fatal/host"), "--worker-command", "sh " + dir("unfolding-worker.sh")}, 255,
       "tarq error: "},
      {{"status", "--workdir", dir("finished/host")}, 0, "state: finished"},
      {{"status", "--workdir", dir("unfinished/host")}, 1, "state: interrupted"},
      {{"status", "--workdir", dir("held/host")}, 3, "state: running"},
      {{"status", "--workdir", dir("nothing/host")}, 4, "no run in "},
      {{"status", "--workdir", dir("nothing/host"), "--json"}, 4, "\"state\": \"none\""},
      {{"status", "x", "y"}, 2, "status takes one RESULT file at most"},
  };
  for (const Case& c : cases) {
    ProcessResult r = tarq_host(c.args);
    std::string shown = c.args[0] + " " + c.args[c.args.size() - 1];
    EXPECT_EQ(r.exit_code, c.status) << shown << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << shown << "\n" << r.out << r.err;
  }
  fs::remove(gate);
  EXPECT_EQ(wait_exit_code(held), 0) << read_file(dir("held-output"));
}

}  // namespace

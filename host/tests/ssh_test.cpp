// docs/cluster.md's ssh recipe, run for real: every worker is `ssh -T HOST tarq-cli`
// against the tests' own sshd on 127.0.0.1 (tests/ssh/server), whose options
// (port, key, known hosts) come from its ssh_config, as a user's would.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process.h"

namespace {

using namespace tarq::test;

const std::string kServerDir = TARQ_SSH_SERVER_DIR;
const std::string kServerScript = TARQ_SSH_SERVER_SCRIPT;
const int kPortions = 75;
// docs/cluster.md's --jobs: below the 10 connections that sshd's default MaxStartups sets up at once.
const char kJobs[] = "8";

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class Ssh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (file_exists(kServerDir + "/unavailable"))
      GTEST_SKIP() << "NO TEST SSHD ON THIS MACHINE: " << read_file(kServerDir + "/unavailable");
    ASSERT_TRUE(file_exists(kServerDir + "/ssh_config"))
        << "the sshd fixture (ssh-server-start) did not run; ctest starts it before these tests";
  }

  std::string dir(const std::string& name) const { return root_.path() + "/" + name; }
  std::string result_of(const std::string& run) const { return read_file(dir(run) + "/tasks/tarq/result.dat"); }
  tarq::test::ProcessResult run(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"run", kLargerTask, "--workdir", dir(name) + "/host"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tarq::test::tarq_host(argv);
  }
  // docs/cluster.md's worker command, with a server's config file and a case's options before the host.
  static std::string ssh_worker(const std::string& options, const std::string& server = kServerDir) {
    return "ssh -F " + server + "/ssh_config -o BatchMode=yes " + options + (options.empty() ? "" : " ") +
           "-T tarq-node " + TARQ_CLI_PATH;
  }
  static int logins(const std::string& server = kServerDir) {
    return count_of(read_file(server + "/sshd.log"), "Accepted publickey for root");
  }
  // sshd's word for a connection refused before the key exchange.
  static int dropped(const std::string& server = kServerDir) {
    return count_of(read_file(server + "/sshd.log"), " past MaxStartups");
  }
  std::string worker_stderr(const std::string& name) const {
    std::string log = dir(name) + "/host/worker-stderr.log";
    return file_exists(log) ? read_file(log) : "";
  }

  TempDir root_;
};

TEST_F(Ssh, TheRecipeEqualsALocalRun) {
  tarq::test::ProcessResult local = run("local", {});
  ASSERT_EQ(local.exit_code, 0) << local.err;
  std::vector<std::string> expected = sorted_lines(result_of("local"));
  ASSERT_GT(expected.size(), 1000u);

  struct Case {
    const char* name;
    std::string options;      // ssh's, after the config file's
    const char* ssh_notice;   // on ssh's stderr, kept in worker-stderr.log; "" when ssh warns of nothing
  } cases[] = {
      {"the node's key known", "", ""},
      // ssh's first connections each announce the key they add.
      {"the node's key learnt", "-o StrictHostKeyChecking=accept-new -o LogLevel=INFO -o UserKnownHostsFile=" +
                                    dir("learnt_known_hosts"),
       "Warning: Permanently added '[127.0.0.1]:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int logins_before = logins(), dropped_before = dropped();
    tarq::test::ProcessResult r = run("ssh", {"--fresh", "--jobs", kJobs, "--worker-command", ssh_worker(c.options)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(sorted_lines(result_of("ssh")), expected);
    // Each portion went through sshd once, and below MaxStartups no connection was dropped.
    EXPECT_EQ(logins() - logins_before, kPortions);
    EXPECT_EQ(dropped() - dropped_before, 0);
    // The node's shell start-up files may write there too: only ssh's own warnings are looked for.
    std::string notices = worker_stderr("ssh");
    if (*c.ssh_notice == '\0') {
      EXPECT_EQ(notices.find("Warning: "), std::string::npos) << notices;
    } else {
      EXPECT_NE(notices.find(c.ssh_notice), std::string::npos) << notices;
      EXPECT_NE(r.err.find(" on stderr, kept in"), std::string::npos) << r.err;
    }
  }
}

// A node that will not let ssh in fails the run, naming the portion, with ssh's own reason.
TEST_F(Ssh, ANodeThatRefusesFailsTheRunWithSshsReason) {
  struct Case {
    const char* name;
    std::string options;
    const char* ssh_says;
  } cases[] = {
      {"the node's key unknown", "-o UserKnownHostsFile=/dev/null", "Host key verification failed."},
      // The node lets in root alone; ssh says the same of a key it has not authorized.
      {"a user the node does not let in", "-o User=nobody", "nobody@127.0.0.1: Permission denied (publickey)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarq::test::ProcessResult r = run("ssh", {"--fresh", "--jobs", kJobs, "--worker-command", ssh_worker(c.options)});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("failed on all 3 attempts; the last one exit status 255: ") + c.ssh_says),
              std::string::npos)
        << r.err;
  }
}

// docs/cluster.md's other way to more connections at once: a node whose MaxStartups is above --jobs.
TEST_F(Ssh, ANodeWithMaxStartupsRaisedTakesMoreJobs) {
  tarq::test::ProcessResult local = run("local", {});
  ASSERT_EQ(local.exit_code, 0) << local.err;
  std::string node = dir("node");
  struct StopsTheServer {
    std::string node;
    ~StopsTheServer() { tarq::test::run_process({kServerScript, "stop", node}); }
  } stops{node};
  tarq::test::ProcessResult started = tarq::test::run_process({kServerScript, "start", node, "32"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  int logins_before = logins(node);  // the server's own check that ssh gets in
  tarq::test::ProcessResult r = run("ssh", {"--jobs", "16", "--worker-command", ssh_worker("", node)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(sorted_lines(result_of("ssh")), sorted_lines(result_of("local")));
  EXPECT_EQ(logins(node) - logins_before, kPortions);
  EXPECT_EQ(dropped(node), 0);
}

}  // namespace

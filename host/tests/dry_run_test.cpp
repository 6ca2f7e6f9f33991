// run --dry-run: the estimate of a run, with its time, and nothing made,
// written or changed, wherever it points.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace tarq::test;

// Every file and folder under root, with its bytes and its change time: what a dry run must leave as it found.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Keyed by path, so comparing two snapshots also shows a file added or removed, not only one
  // changed.
  std::map<std::string, std::string> seen;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself, not what it points to. The change time moves even when a file
    // is rewritten with the same bytes or has its modification time set back.
    struct stat st {};
    lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + " " +
                       std::to_string(st.st_mtim.tv_nsec);
    if (e.is_regular_file()) what += " " + read_file(e.path().string());
    seen[e.path().string()] = what;
  }
  // The iterator does not yield root itself, so it is added here. Its modification time moves when
  // an entry directly in it is made or removed, even if a file was made and deleted again in
  // between.
  struct stat st {};
  stat(root.c_str(), &st);
  seen[root] = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  return seen;
}

// Each test gets its own empty folder, and the host's default and relative work folders land under
// it.
class DryRun : public ::testing::Test {
 protected:
  ProcessResult host(const std::vector<std::string>& args) { return tarq::test::tarq_host(args, root_.path()); }
  TempDir root_;
};

// The cases share one folder. As each must leave it empty, none can change what the next one
// finds, and --resume with no run there gives the same estimate as a plain dry run.
TEST_F(DryRun, PrintsTheEstimateAndMakesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string portions;  // the estimate's first line, up to "expected"
    std::string work;      // the work folder it names, under the test's folder
  };
  const Case cases[] = {
      {{"--dry-run"}, "576 portions, about 749,000 root lines and 14.5 MB (14,534,179 bytes)", "tarq-run/-3_3_-6_6_0_1_0.01_50/host"},
      {{"run", kLargerTask, "--dry-run", "--jobs", "3"}, "75 portions, about 1,930 root lines and 35.8 kB (35,814 bytes)",
       "tarq-run/-1_1_-1_1_0_1_0.05_8/host"},
      {{"run", kSmallTask, "--dry-run", "--workdir", "a/b/host"}, "2 portions, about 16 root lines and 238 bytes", "a/b/host"},
      {{"run", "--resume", "--dry-run"}, "576 portions, about 749,000 root lines and 14.5 MB (14,534,179 bytes)",
       "tarq-run/-3_3_-6_6_0_1_0.01_50/host"},
  };
  // The host prints resolved paths, so the expected text needs the temporary folder's path with
  // its links resolved.
  const std::string root = fs::canonical(root_.path()).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ProcessResult r = host(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Counts and paths are fixed, but times, speeds and free space depend on the machine and are
    // matched by pattern only. The inner replace puts a backslash before each dot and parenthesis,
    // so "14.5 MB (" becomes "14\.5 MB \(" and matches literally. The result lies beside the work
    // folder: a/b/host gives a/b/tasks/tarq/result.dat.
    const std::regex printed(
        "tarq-host: " + std::regex_replace(c.portions, std::regex(R"([().])"), R"(\$&)") +
        " expected\n"
        R"(tarq-host: about [0-9.]+ s here: \d+ portions? on \d+ cores? at [0-9.e+-]+ ms each \(\d+ portions? sampled\), )"
        R"([^\n]+ written at [0-9.]+ [kMGT]?B/s\n)"
        R"(tarq-host: [^\n]+ free on the result's file system \()" + root + R"([^)]*\)\n)"
        "work folder: " + root + "/" + c.work + "\nresult: " + root + "/" +
        fs::path(c.work).parent_path().string() + "/tasks/tarq/result.dat\n"
        "a dry run: nothing was made or changed\n");
    // regex_match must cover the whole output, so an extra or missing line fails too.
    EXPECT_TRUE(std::regex_match(r.out, printed)) << r.out;
    EXPECT_TRUE(fs::is_empty(root_.path())) << "a dry run made something";
  }
}

// Two runs are left in one folder: the small task finished, and the larger one stopped by its
// failing worker with exit code 1 and nothing recorded.
TEST_F(DryRun, LeavesAFinishedAndAnUnfinishedRunAsTheyWere) {
  ASSERT_EQ(host({kSmallTask}).exit_code, 0);
  ASSERT_EQ(host({kLargerTask, "--worker-command", "sh " + std::string(TARQ_HOST_TESTS_DIR) + "/failing-worker.sh",
                  "--retries", "0", "--jobs", "1"})
                .exit_code,
            1);
  // Taken once, after both runs, so every dry run below is held to the same state and a change
  // made by one can't become the next one's starting point.
  std::map<std::string, std::string> before = snapshot(root_.path());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"run", kSmallTask, "--dry-run"},
           {"run", kSmallTask, "--dry-run", "--fresh"},
           {"run", "--resume", "--dry-run"},
           {"run", kLargerTask, "--dry-run", "--engine", "slurm", "--chunk", "8"}}) {
    SCOPED_TRACE(args.back());
    ProcessResult r = host(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Shows that the dry run did find and read the earlier run, rather than leaving it alone
    // because it looked elsewhere.
    EXPECT_NE(r.out.find("the work folder holds a run of '"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(root_.path()), before);
  }
  // The unfinished run is the one --resume takes, and what is left of it is estimated; on Slurm,
  // an element's time is told too.
  ProcessResult resume = host({"run", "--resume", "--dry-run"});
  // rfind with position 0 tests for a prefix. No portion is recorded, so what is left is all 75.
  EXPECT_EQ(resume.out.rfind("tarq-host: 75 portions, about 1,930 root lines", 0), 0u) << resume.out;
  EXPECT_NE(resume.out.find("holds a run of '" + std::string(kLargerTask) + "' already: 0 portions recorded"),
            std::string::npos)
      << resume.out;
  ProcessResult done = host({"run", kSmallTask, "--dry-run"});
  EXPECT_EQ(done.out.rfind("tarq-host: all 2 portions are recorded already: a run would say so and stop\n", 0), 0u)
      << done.out;
  // With --fresh the two recorded portions don't count, so the estimate is of the whole task
  // again, though the finished run stays on disk.
  ProcessResult fresh = host({"run", kSmallTask, "--dry-run", "--fresh"});
  EXPECT_EQ(fresh.out.rfind("tarq-host: 2 portions, about 16 root lines and 238 bytes expected\n", 0), 0u) << fresh.out;
  ProcessResult slurm = host({"run", kLargerTask, "--dry-run", "--engine", "slurm", "--chunk", "8", "--jobs", "2"});
  EXPECT_TRUE(std::regex_search(slurm.out, std::regex(R"(\ntarq-host: on Slurm about [0-9.]+ s an element of 8 portions )"
                                                      R"(on 2 cores, besides its wait in the queue\n)")))
      << slurm.out;
}

// A run begun by record: the estimate is of the portions its journal lacks, as the run's would be.
TEST_F(DryRun, EstimatesWhatIsLeft) {
  // The portions command prints one portion's text a line. The first 15 go through the worker
  // program one at a time, and each answer is saved to its own file for record to take in.
  ProcessResult texts = host({"portions", kLargerTask});
  ASSERT_EQ(texts.exit_code, 0) << texts.err;
  std::istringstream lines(texts.out);
  std::vector<std::string> answers;
  std::string text;
  for (int n = 1; n <= 15 && std::getline(lines, text); ++n) {
    ProcessResult answer = tarq::test::run_process({TARQ_CLI_PATH}, text + "\n");
    ASSERT_EQ(answer.exit_code, 0);
    answers.push_back(root_.path() + "/answer-" + std::to_string(n));
    tarq::test::write_file(answers.back(), answer.out);
  }
  std::vector<std::string> record = {"record", kLargerTask};
  record.insert(record.end(), answers.begin(), answers.end());
  ASSERT_EQ(host(record).exit_code, 0);
  // No task is named: --resume finds the run that record began. Of 75 portions 15 are recorded, so
  // 60 are left to estimate.
  ProcessResult left = host({"run", "--resume", "--dry-run"});
  EXPECT_EQ(left.exit_code, 0) << left.err;
  EXPECT_EQ(left.out.rfind("tarq-host: 60 portions, about ", 0), 0u) << left.out;
  EXPECT_NE(left.out.find("' already: 15 portions recorded\n"), std::string::npos) << left.out;
}

// Both refusals exit with 2 and leave the folder empty: a task whose last number, the cubesize, is
// 5.5, and --dry-run given to status, a command that does not take it.
TEST_F(DryRun, RefusesWhatARunRefuses) {
  ProcessResult bad = host({"run", "0 1 0 1 0 1 0.1 5.5", "--dry-run"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("cubesize is '5.5'"), std::string::npos) << bad.err;
  ProcessResult other = host({"status", "--dry-run"});
  EXPECT_EQ(other.exit_code, 2);
  EXPECT_TRUE(fs::is_empty(root_.path()));
}

}  // namespace

// Results changed behind the host's back, by a worker that reaches the
// result file from the work folder or by hand afterwards: never a wrong
// result with exit status 0, and always a journal to resume from.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "journaled.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace tarq::test;

const std::string kTestsDir = TARQ_HOST_TESTS_DIR;
// Its first journaled answers are empty: its first cubes lie where F has no root.
const char kEmptyFirstTask[] = "-3 3 -6 6 0 1 0.005 20";

class Tampering : public ::testing::Test {
 protected:
  std::string work(const std::string& run) const { return root_.path() + "/" + run + "/host"; }
  std::string result_path(const std::string& run) const { return root_.path() + "/" + run + "/tasks/tarq/result.dat"; }
  std::string result_of(const std::string& run) const {
    return file_exists(result_path(run)) ? read_file(result_path(run)) : "";
  }
  ProcessResult run(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"run", "--workdir", work(name)});
    return tarq_host(args);
  }
  std::vector<std::string> clean_lines(const std::string& task) {
    ProcessResult r = run("clean", {task, "--fresh"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return sorted_lines(result_of("clean"));
  }
  TempDir root_;
};

TEST_F(Tampering, AWorkerWritingIntoTheResultFailsTheRunAndTheResumeIsExact) {
  std::vector<std::string> clean = clean_lines(kLargerTask);
  struct Case {
    std::string how;      // what the worker at portion 30 does to the result first
    std::string message;  // a part of what the run says
  };
  const Case cases[] = {
      // Caught where its answer is recorded: the result is not the size it must be.
      {"empty", "was written to by something other than this host: it holds "},
      {"append", "was written to by something other than this host: it holds "},
      // The size left as it was: caught by the checksums before the summary.
      {"overwrite", "is not as its journal names it, written to by something other than this host: the answer of portion "},
  };
  for (const Case& c : cases) {
    std::string worker = "sh " + kTestsDir + "/result-writing-worker.sh " + c.how + " 30 " + TARQ_CLI_PATH;
    ProcessResult r = run(c.how, {kLargerTask, "--jobs", "4", "--worker-command", worker});
    EXPECT_EQ(r.exit_code, 1) << c.how << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("tarq-host: the result file " + result_path(c.how) + " " + c.message), std::string::npos)
        << c.how << "\n" << r.err;
    EXPECT_NE(r.err.find("; resume with: "), std::string::npos) << c.how << "\n" << r.err;
    EXPECT_EQ(r.out.find("result: "), std::string::npos) << c.how << "\n" << r.out;
    // The journal is one to resume from: sizes never fall, every entry whole.
    std::vector<tarq::JournalEntry> entries = tarq::test::journaled_entries(work(c.how) + "/journal");
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LE(entries[i - 1].result_size, entries[i].result_size) << c.how;

    ProcessResult resumed = run(c.how, {kLargerTask, "--resume"});
    ASSERT_EQ(resumed.exit_code, 0) << c.how << "\n" << resumed.err;
    EXPECT_EQ(sorted_lines(result_of(c.how)), clean) << c.how;
    EXPECT_EQ(tarq::test::journaled_entries(work(c.how) + "/journal").size(), 75u) << c.how;
  }
}

TEST_F(Tampering, AnEntryWithoutItsChecksumBehindAResultLineIsDamage) {
  ASSERT_EQ(run("hashless", {kLargerTask}).exit_code, 0);
  std::string journal_path = work("hashless") + "/journal";
  std::vector<tarq::JournalEntry> entries = tarq::test::journaled_entries(journal_path);
  // An entry with a non-empty answer, its checksum taken away and a digit of its answer changed.
  std::size_t k = 1;
  while (k < entries.size() && entries[k].result_size == entries[k - 1].result_size) ++k;
  ASSERT_LT(k, entries.size());
  std::string journal = read_file(journal_path);
  std::size_t line_start = entries[k - 1].line_end;
  std::string line = journal.substr(line_start, entries[k].line_end - line_start);
  std::string without_hash = line.substr(0, line.rfind(' ')) + "\n";
  write_file(journal_path, journal.substr(0, line_start) + without_hash + journal.substr(entries[k].line_end));
  std::string result = result_of("hashless");
  std::size_t digit = result.find_first_of("123456789", static_cast<std::size_t>(entries[k - 1].result_size));
  ASSERT_LT(digit, static_cast<std::size_t>(entries[k].result_size));
  result[digit] = result[digit] == '9' ? '8' : static_cast<char>(result[digit] + 1);
  write_file(result_path("hashless"), result);

  for (const char* mode : {"--resume", ""}) {
    std::vector<std::string> args = {kLargerTask};
    if (*mode != '\0') args.push_back(mode);
    ProcessResult r = run("hashless", args);
    EXPECT_EQ(r.exit_code, 1) << mode << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("the journal " + journal_path + " is damaged (line " + std::to_string(k + 3) +
                         " has no checksum, which every entry after a result line has: '" +
                         without_hash.substr(0, without_hash.size() - 1) + "')"),
              std::string::npos)
        << mode << "\n" << r.err;
    EXPECT_EQ(result_of("hashless"), result) << mode;
  }
}

TEST_F(Tampering, AMissingResultIsNoBytesAndTheRunGoesOnFromTheLastIntactEntry) {
  std::vector<std::string> clean = clean_lines(kEmptyFirstTask);
  ASSERT_FALSE(clean.empty());
  for (const char* mode : {"--resume", ""}) {
    std::string name = std::string("missing") + mode;
    ASSERT_EQ(run(name, {kEmptyFirstTask}).exit_code, 0);
    // The journal's empty answers first, whatever order they came in: an
    // entry that adds no bytes to the result may stand anywhere.
    std::string journal_path = work(name) + "/journal", journal = read_file(journal_path);
    std::vector<tarq::JournalEntry> entries = tarq::test::journaled_entries(journal_path);
    std::string empty_ones, others;
    long long size_before = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::size_t start = i == 0 ? tarq::replay_journal(journal).header_length : entries[i - 1].line_end;
      std::string line = journal.substr(start, entries[i].line_end - start);
      if (entries[i].result_size == size_before)
        empty_ones += std::to_string(entries[i].portion) + " 0" + line.substr(line.find(' ', line.find(' ') + 1));
      else
        others += line;
      size_before = entries[i].result_size;
    }
    ASSERT_FALSE(empty_ones.empty()) << "the task should have empty answers";
    write_file(journal_path, journal.substr(0, tarq::replay_journal(journal).header_length) + empty_ones + others);
    ASSERT_EQ(tarq::test::journaled_entries(journal_path).size(), entries.size());
    fs::remove(result_path(name));
    std::vector<std::string> args = {kEmptyFirstTask};
    if (*mode != '\0') args.push_back(mode);
    ProcessResult r = run(name, args);
    ASSERT_EQ(r.exit_code, 0) << mode << "\n" << r.err;
    EXPECT_NE(r.err.find("tarq-host: the result file " + result_path(name) + " holds intact answers of only the first "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(sorted_lines(result_of(name)), clean) << mode;
  }
}

TEST_F(Tampering, AFinishedResultChangedAfterwardsIsNotReportedAsDone) {
  std::string clean;
  {
    ASSERT_EQ(run("changed", {kLargerTask}).exit_code, 0);
    clean = result_of("changed");
  }
  struct Case {
    std::string name;
    std::string result;  // what the finished run's result is made
    int status;
    std::string says;    // on stdout or stderr
  };
  const Case cases[] = {
      {"appended", clean + "0 0 0.5\n", 0,
       "tarq-host: the result file " + result_path("changed") + " held 8 bytes beyond the answers of all 75 portions, "
       "written after the run had finished; cut off, the result is as journaled\n"},
      {"appended-torn", clean + "0 0", 0, "held 3 bytes beyond the answers of all 75 portions"},
      {"shortened", clean.substr(0, clean.size() - 1), 0, "holds intact answers of only the first "},
      {"as-it-was", clean, 0, "tarq-host: all 75 portions are recorded already\n"},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"--resume", ""}) {
      write_file(result_path("changed"), c.result);
      ProcessResult status = tarq_host({"status", "--workdir", work("changed")});
      bool same_size = c.result.size() == clean.size();
      EXPECT_EQ(status.exit_code, same_size ? 0 : 1) << c.name;
      EXPECT_NE(status.out.find(same_size ? "state: finished\n" : "state: changed (the result holds "), std::string::npos)
          << status.out;
      std::vector<std::string> args = {kLargerTask};
      if (*mode != '\0') args.push_back(mode);
      ProcessResult r = run("changed", args);
      EXPECT_EQ(r.exit_code, c.status) << c.name << " " << mode << "\n" << r.err;
      EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.name << " " << mode << "\n" << r.out << r.err;
      if (c.name != "as-it-was") {
        EXPECT_EQ((r.out + r.err).find("recorded already"), std::string::npos) << c.name << " " << mode << "\n" << r.out;
      }
      EXPECT_EQ(sorted_lines(result_of("changed")), sorted_lines(clean)) << c.name << " " << mode;
    }
  }
}

TEST_F(Tampering, AMovedWorkFolderKeepsItsResultAndKnowsWhenItIsTaken) {
  const std::string q = root_.path() + "/q", result = q + "/tasks/tarq/result.dat";
  ASSERT_EQ(tarq_host({"run", kLargerTask, "--workdir", q + "/x"}).exit_code, 0);
  std::string finished = read_file(result);
  fs::rename(q + "/x", q + "/x2");
  // A sibling with another task may not take the result of the moved run, whose journal it cannot see by name.
  ProcessResult sibling = tarq_host({"run", tarq::test::kSmallTask, "--workdir", q + "/y"});
  EXPECT_EQ(sibling.exit_code, 2) << sibling.out << sibling.err;
  EXPECT_NE(sibling.err.find("the result file " + result + " belongs to the run in the work folder " + q + "/x2, named " +
                             q + "/x when it wrote the result (moved since)"),
            std::string::npos)
      << sibling.err;
  EXPECT_EQ(read_file(result), finished);
  // The moved folder still owns it: finished, and a rerun finds it so and names the folder anew.
  ProcessResult status = tarq_host({"status", "--workdir", q + "/x2"});
  EXPECT_EQ(status.exit_code, 0) << status.out;
  EXPECT_NE(status.out.find("state: finished\n"), std::string::npos) << status.out;
  ProcessResult rerun = tarq_host({"run", kLargerTask, "--workdir", q + "/x2"});
  EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
  EXPECT_NE(rerun.out.find("all 75 portions are recorded already"), std::string::npos) << rerun.out;
  EXPECT_EQ(read_file(result + ".owner").substr(0, read_file(result + ".owner").find('\n')), q + "/x2");

  // Moved to another parent folder, its journal names a result no longer its own, which a sibling then takes.
  fs::create_directories(root_.path() + "/r");
  fs::rename(q + "/x2", root_.path() + "/r/x");
  ASSERT_EQ(tarq_host({"run", tarq::test::kSmallTask, "--workdir", q + "/y"}).exit_code, 0);
  for (const char* form : {"", "--json"}) {
    std::vector<std::string> args = {"status", "--workdir", root_.path() + "/r/x"};
    if (*form != '\0') args.push_back(form);
    ProcessResult taken = tarq_host(args);
    EXPECT_EQ(taken.exit_code, 1) << taken.out;
    EXPECT_NE(taken.out.find(*form == '\0' ? "state: replaced (the result file now belongs to the run in the work folder " +
                                                  q + "/y)\n"
                                            : "\"state\": \"replaced\""),
              std::string::npos)
        << taken.out;
  }
  ProcessResult resumed = tarq_host({"run", kLargerTask, "--workdir", root_.path() + "/r/x", "--resume"});
  EXPECT_EQ(resumed.exit_code, 1);
  EXPECT_NE(resumed.err.find("belongs to the result file " + result), std::string::npos) << resumed.err;
}

}  // namespace

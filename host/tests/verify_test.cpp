// Spot checks through the built tarq-host: a worker slot that gives wrong
// answers is outvoted, named, and after its second disagreement ends the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/attempts_log.h"
#include "fixtures.h"
#include "store/journal.h"
#include "journaled.h"
#include "process.h"

namespace {

using namespace tarq::test;

const std::string kTestsDir = TARQ_HOST_TESTS_DIR;
// 32 portions, fewer than fifty: the corrupting slot spoils one answer only.
const char kFewPortions[] = "-1 1 -1 1 0 1 0.08 8";
// 9,000 small portions: enough that a fifth of them sampled meets the bad slot twice.
const char kManyPortions[] = "-3 3 -6 6 0 1 0.05 4";

class Verify : public ::testing::Test {
 protected:
  std::string dir(const std::string& name) const { return root_.path() + "/" + name; }
  ProcessResult run(const std::string& name, const std::string& task, std::vector<std::string> args) {
    args.insert(args.begin(), {"run", task, "--workdir", dir(name) + "/host"});
    return tarq_host(args);
  }
  std::string result_of(const std::string& name) const { return read_file(dir(name) + "/tasks/tarq/result.dat"); }
  TempDir root_;
};

TEST_F(Verify, ABadSlotIsOutvotedNamedAndDistrustedAfterItsSecondDisagreement) {
  struct Case {
    const char* name;
    const char* task;
    std::vector<std::string> args;
    std::string worker;  // "corrupting", "flaky" or "" for the default workers
    int spoils_every;    // the corrupting slot spoils its first answer with roots and every this-th after
    int exit_code;
    std::size_t disagreements;
    std::string says;  // in stdout and stderr
    bool exact;        // the result is that of an unverified clean run
    bool all_verified; // every journal entry is marked
  };
  const Case cases[] = {
      {"every-portion", kFewPortions, {"--verify", "1"}, "corrupting", 50, 0, 1,
       "tarq-host: verified 32 portions (seed ", true, true},
      {"clean", kFewPortions, {"--verify", "1", "--verify-seed", "9"}, "", 0, 0, 0,
       "tarq-host: verified 32 portions (seed 9), no slot disagreed", true, true},
      // The failed first attempts are retried, never counted as a second opinion.
      {"retried", kSmallTask, {"--verify", "1"}, "flaky", 0, 0, 0, "no slot disagreed", true, true},
      // Slot 1 gives about 650 answers with roots, 130 of them spoiled: which slot
      // computes a sampled portion is timing's choice, so the spoiled ones must be
      // many for the sample to meet two of them on every run.
      {"a-fifth", kManyPortions, {"--verify", "0.2", "--verify-seed", "5"}, "corrupting", 5, 1, 2,
       "tarq-host: slot 1 disagreed with two other slots twice, on portion ", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--jobs", "3"});
    std::string state = dir(std::string(c.name) + "-state");
    std::filesystem::create_directories(state);
    if (c.worker == "corrupting")
      args.insert(args.end(), {"--worker-command", "sh " + kTestsDir + "/corrupting-worker.sh 1 " + std::to_string(c.spoils_every) + " " + state + " " + TARQ_CLI_PATH});
    else if (c.worker == "flaky")
      args.insert(args.end(), {"--worker-command", "sh " + kTestsDir + "/flaky-worker.sh " + state + " " + TARQ_CLI_PATH});
    ProcessResult r = run(c.name, c.task, args);
    ASSERT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;

    std::vector<tarq::LoggedAttempt> rows = tarq::read_attempt_rows(read_file(dir(c.name) + "/host/attempts.tsv"));
    // Every answer of a portion came from a slot of its own.
    std::map<int, std::vector<std::string>> answered_on;
    std::vector<std::string> outvoted;  // "portion N: DETAIL"
    for (const tarq::LoggedAttempt& row : rows) {
      if (row.ended == "held" || row.ended == "unequal" || row.ended == "recorded" || row.ended == "settled")
        answered_on[row.portion].push_back(row.where);
      if (row.ended == "settled") outvoted.push_back("portion " + std::to_string(row.portion) + ": " + row.detail);
    }
    for (const auto& [portion, slots] : answered_on)
      EXPECT_EQ(std::set<std::string>(slots.begin(), slots.end()).size(), slots.size()) << "portion " << portion;
    ASSERT_EQ(outvoted.size(), c.disagreements);
    for (const std::string& line : outvoted) {
      EXPECT_NE(line.find(": slot 1 disagreed with slot "), std::string::npos) << line;
      EXPECT_NE((r.out + r.err).find("tarq-host:   " + line + "\n"), std::string::npos) << "the summary names it: " << line;
    }

    std::vector<tarq::JournalEntry> journaled = tarq::test::journaled_entries(dir(c.name) + "/host/journal");
    long long verified = std::count_if(journaled.begin(), journaled.end(), [](const tarq::JournalEntry& e) { return e.verified; });
    if (c.all_verified) {
      EXPECT_EQ(verified, static_cast<long long>(journaled.size()));
    }
    // status tells the same from the work folder.
    ProcessResult status = tarq_host({"status", "--workdir", dir(c.name) + "/host"});
    EXPECT_NE(status.out.find("\nverified: " + std::to_string(verified) + " portions computed twice alike\n"),
              std::string::npos) << status.out;
    for (const std::string& line : outvoted)
      EXPECT_NE(status.out.find("\ndisagreement: " + line + "\n"), std::string::npos) << status.out;
    if (c.exact) {
      ProcessResult clean = run(std::string(c.name) + "-unverified", c.task, {});
      ASSERT_EQ(clean.exit_code, 0) << clean.err;
      EXPECT_TRUE(sorted_lines(result_of(c.name)) == sorted_lines(result_of(std::string(c.name) + "-unverified")));
    }
  }
}

// 98 portions: enough that the failing slot fails several in a row.
const char kSomePortions[] = "-2 2 -2 2 0 1 0.08 8";

TEST_F(Verify, ARunOutlastsASlotThatFailsEveryAttemptWithAndWithoutSpotChecks) {
  struct Case {
    int jobs;
    bool verify;
  } cases[] = {{2, false}, {4, false}, {15, false}, {3, true}, {4, true}, {15, true}};
  ProcessResult clean = run("clean", kSomePortions, {});
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  for (const Case& c : cases) {
    std::string name = "jobs-" + std::to_string(c.jobs) + (c.verify ? "-verified" : "");
    SCOPED_TRACE(name);
    std::vector<std::string> args = {"--jobs", std::to_string(c.jobs), "--worker-command",
                                     "sh " + kTestsDir + "/slot-failing-worker.sh 2 " + TARQ_CLI_PATH};
    if (c.verify) args.insert(args.end(), {"--verify", "0.5"});
    ProcessResult r = run(name, kSomePortions, args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(sorted_lines(result_of(name)) == sorted_lines(result_of("clean")));
    // Every failure was slot 2's, and no portion went back to it.
    std::map<int, int> failed;
    for (const tarq::LoggedAttempt& row : tarq::read_attempt_rows(read_file(dir(name) + "/host/attempts.tsv"))) {
      if (!tarq::ended_failed(row.ended)) continue;
      EXPECT_EQ(row.where, "slot 2") << "portion " << row.portion;
      EXPECT_EQ(++failed[row.portion], 1) << "portion " << row.portion << " failed on slot 2 again";
    }
    EXPECT_GE(failed.size(), 1u);
    // Slot 2 never answers: each five portions it fails give it a rest.
    bool rested = r.err.find("tarq-host: slot 2 failed 5 portions in a row; it rests for 1 s\n") != std::string::npos;
    EXPECT_EQ(rested, failed.size() >= 5) << r.err;
  }
}

}  // namespace

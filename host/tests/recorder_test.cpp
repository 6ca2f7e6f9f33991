// The recorder alone: answers into the result in the order taken, each
// journaled with the result's size and its checksum, workers' stderr lines
// into their log. In one process, with the library loaded as a host loads it.
#include "run/recorder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "journaled.h"
#include "posix_faults.h"
#include "run_parts.h"

namespace {

using tarq::CheckedAnswer;
using tarq::test::small_task_portion_roots;

CheckedAnswer answer_of(int portion) {
  std::string roots = small_task_portion_roots(portion);
  return CheckedAnswer{roots, tarq::count_lines(roots), tarq::answer_checksum(roots)};
}

TEST(Recorder, JournalsEachAnswerWithTheResultsSizeAndChecksumInTheOrderTaken) {
  struct Taken {
    int portion;
    bool verified;
  };
  const std::vector<std::vector<Taken>> cases = {
      {{1, false}, {2, false}},
      {{2, true}, {1, false}},
      {{2, false}},
  };
  for (const std::vector<Taken>& taken : cases) {
    tarq::test::RunParts p;
    std::string expected;
    for (const Taken& t : taken) {
      p.recorder.record(t.portion, answer_of(t.portion), t.verified);
      expected += answer_of(t.portion).bytes;
    }
    p.recorder.finish();
    EXPECT_EQ(p.result(), expected);
    EXPECT_EQ(p.recorder.portions(), static_cast<long long>(taken.size()));
    EXPECT_EQ(p.recorder.root_lines(), tarq::count_lines(expected));
    std::vector<tarq::JournalEntry> journaled = tarq::test::journaled_entries(p.work() + "/journal");
    ASSERT_EQ(journaled.size(), taken.size());
    long long size = 0;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      SCOPED_TRACE(i);
      size += static_cast<long long>(answer_of(taken[i].portion).bytes.size());
      EXPECT_EQ(journaled[i].portion, taken[i].portion);
      EXPECT_EQ(journaled[i].result_size, size);
      EXPECT_EQ(journaled[i].checksum, answer_of(taken[i].portion).checksum);
      EXPECT_EQ(journaled[i].verified, taken[i].verified);
    }
  }
}

// Consecutive answers go to the library in one call, a batch bounded in
// bytes; its bytes are those of one call an answer, and each answer has its
// own entry. Answers here are any text: the recorder records what it is given.
TEST(Recorder, ConsecutiveAnswersGoInOneCallWithTheBytesAndEntriesOfOneCallEach) {
  struct Case {
    const char* what;
    tarq::RecorderBatching batching;
    std::size_t answer_bytes;  // about
    bool one_call_each;        // the batch bound leaves every answer alone
  };
  const Case cases[] = {
      {"one answer a call", {0}, 200, true},
      {"the host's batches", {}, 200, false},
      {"answers larger than half the bound", {1000}, 600, true},
      {"a few answers a batch", {1000}, 300, false},
  };
  constexpr int kAnswers = 1500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarq::test::RunParts p(tarq::test::kSmallTask, c.batching);
    std::vector<CheckedAnswer> answers;
    std::string expected;
    for (int i = 0; i < kAnswers; ++i) {
      std::string bytes = std::to_string(i) + std::string(c.answer_bytes - 1 - i % 7 - std::to_string(i).size(), 'x') +
                          std::string(i % 7, 'y') + "\n";
      expected += bytes;
      answers.push_back(CheckedAnswer{bytes, 1, tarq::answer_checksum(bytes)});
    }
    long journal_writes = 0;
    {
      tarq::test::PosixFaults counting;  // no faults: it counts the journal's writes
      for (int i = 0; i < kAnswers; ++i) p.recorder.record(i % 2 + 1, answers[static_cast<std::size_t>(i)], i % 3 == 0);
      p.recorder.drain();
      journal_writes = counting.writes();
    }
    p.recorder.finish();
    EXPECT_EQ(p.result(), expected);
    std::vector<tarq::JournalEntry> journaled = tarq::test::journaled_entries(p.work() + "/journal");
    ASSERT_EQ(journaled.size(), static_cast<std::size_t>(kAnswers));
    long long size = 0;
    for (int i = 0; i < kAnswers; ++i) {
      const tarq::JournalEntry& e = journaled[static_cast<std::size_t>(i)];
      size += static_cast<long long>(answers[static_cast<std::size_t>(i)].bytes.size());
      ASSERT_EQ(e.portion, i % 2 + 1) << i;
      ASSERT_EQ(e.result_size, size) << i;
      ASSERT_EQ(e.checksum, answers[static_cast<std::size_t>(i)].checksum) << i;
      ASSERT_EQ(e.verified, i % 3 == 0) << i;
    }
    EXPECT_EQ(p.recorder.portions(), kAnswers);
    // One write of the journal a batch.
    if (c.one_call_each) {
      EXPECT_EQ(journal_writes, kAnswers);
    } else {
      EXPECT_LT(journal_writes, kAnswers);
      EXPECT_GE(journal_writes, static_cast<long>(expected.size() / c.batching.most_bytes));
    }
  }
}

// A full disk at a batch's journal write leaves the batch's bytes in the
// result and none of its entries: the journal is never ahead of the result,
// and a resume keeps the intact entries and cuts the result back to them.
TEST(Recorder, AFailedBatchLeavesAResumeTheJournalsIntactPrefix) {
  tarq::test::TempDir root;
  std::string work = root.path() + "/host";
  tarq::SrvLibrary srv(TARQ_SRV_PATH);
  std::vector<std::string> answers;
  for (int n = 1; n <= 75; ++n) answers.push_back(std::to_string(n) + std::string(150 + n % 9, 'z') + "\n");
  std::string failure;
  {
    tarq::Session session(srv, tarq::test::kLargerTask, work, tarq::JournalMode::kFresh);
    tarq::JournalWriter journal = session.set_up();
    tarq::Recorder recorder(srv, journal, session.result(), session.result_size(), session.stderr_log());
    tarq::test::PosixFaults faults;
    faults.fail_writes(ENOSPC, 3);  // the fourth of the journal's writes
    try {
      for (int n = 1; n <= 75; ++n) {
        const std::string& a = answers[static_cast<std::size_t>(n - 1)];
        recorder.record(n, CheckedAnswer{a, 1, tarq::answer_checksum(a)}, false);
        if (n % 10 == 0) recorder.drain();  // eight batches at least
      }
      recorder.finish();
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  }
  EXPECT_NE(failure.find("cannot write the journal"), std::string::npos) << failure;
  std::vector<tarq::JournalEntry> journaled = tarq::test::journaled_entries(work + "/journal");
  ASSERT_GE(journaled.size(), 3u);
  ASSERT_LT(journaled.size(), 75u);
  std::string prefix;
  for (std::size_t i = 0; i < journaled.size(); ++i) prefix += answers[i];
  std::string result_path = root.path() + "/tasks/tarq/result.dat";
  EXPECT_GT(tarq::test::read_file(result_path).size(), prefix.size()) << "the failed batch's bytes went in";

  testing::internal::CaptureStdout();  // the library's set-up lines
  tarq::Session resumed(srv, tarq::test::kLargerTask, work, tarq::JournalMode::kResume);
  EXPECT_EQ(resumed.journaled_count(), static_cast<long long>(journaled.size()));
  resumed.set_up();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(tarq::test::read_file(result_path), prefix);
}

TEST(Recorder, DrainWaitsForEveryAnswerTakenAndRecordingGoesOnAfterIt) {
  tarq::test::RunParts p;
  p.recorder.record(2, answer_of(2), false);
  p.recorder.drain();
  EXPECT_EQ(p.recorder.portions(), 1);
  EXPECT_EQ(p.result(), answer_of(2).bytes);
  EXPECT_EQ(tarq::test::journaled_entries(p.work() + "/journal").size(), 1u);
  p.recorder.record(1, answer_of(1), false);
  p.recorder.finish();
  EXPECT_EQ(p.result(), answer_of(2).bytes + answer_of(1).bytes);
}

TEST(Recorder, KeepsWorkersStderrLinesInTheLogNamedByPortion) {
  tarq::test::RunParts p;
  p.recorder.worker_stderr(2, "warming up");
  p.recorder.worker_stderr(1, "a\tb");
  p.recorder.worker_stderr(2, "");
  EXPECT_EQ(p.recorder.stderr_lines(), 3);
  EXPECT_EQ(p.recorder.stderr_log(), p.session.stderr_log());
  EXPECT_EQ(tarq::test::read_file(p.session.stderr_log()), "portion 2: warming up\nportion 1: a\tb\nportion 2: \n");
}

}  // namespace

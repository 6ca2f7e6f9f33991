// The recorder's writes failing in-process: through interrupted and short
// writes every answer is journaled whole; a full disk or a failed sync ends
// the recording with a message naming the file, the journal then ending
// with the last answer that went in whole.
#include "run/recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "fixtures.h"
#include "posix_faults.h"
#include "process.h"
#include "run/intake.h"
#include "run/session.h"
#include "store/journal.h"
#include "sys/srv_library.h"
#include "tarq.h"

namespace {

namespace fs = std::filesystem;
using tarq::test::PosixFaults;
using tarq::test::read_file;

// The small task set up by the library in a work folder of its own, the
// process inside it while the test runs.
class RecorderFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    fs::create_directories(fs::path(work()) / fs::path(tarq::kResultFilePath).parent_path());
    before_ = fs::current_path();
    fs::current_path(work());
    srv_.initialize(tarq::test::kSmallTask);
    result_ = fs::weakly_canonical(fs::path(tarq::kResultFilePath)).string();
  }
  void TearDown() override { fs::current_path(before_); }

  std::string work() const { return dir_.path() + "/work"; }
  std::string journal_path() const { return work() + "/journal"; }

  // Records both portions, each with a stderr line; what the recorder threw, or "".
  std::string record_both(tarq::JournalWriter& journal) {
    try {
      tarq::Recorder recorder(srv_, journal, result_, 0, work() + "/worker-stderr.log");
      for (int n = 1; n <= 2; ++n) recorder.worker_stderr(n, "a line of portion " + std::to_string(n));
      for (int n = 1; n <= 2; ++n) {
        std::string answer = tarq::test::small_task_portion_roots(n);
        tarq::AnswerCheck check = tarq::check_portion_answer(srv_, n, answer);
        EXPECT_EQ(check.refusal, "");
        recorder.record(n, tarq::CheckedAnswer{answer, 8, check.checksum}, false);
        recorder.drain();  // so that the writes come in one order
      }
      recorder.finish();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  tarq::test::TempDir dir_;
  fs::path before_;
  tarq::SrvLibrary srv_{TARQ_SRV_PATH};
  std::string result_;
};

TEST_F(RecorderFaults, InterruptedAndShortWritesJournalEveryAnswerWhole) {
  tarq::JournalWriter journal = tarq::JournalWriter::start(journal_path(), tarq::test::kSmallTask, result_);
  {
    PosixFaults faults;
    faults.interrupt_writes();
    faults.shorten_writes(3);
    EXPECT_EQ(record_both(journal), "");
    EXPECT_GT(faults.writes(), 20) << "the faults were not in the way";
  }
  tarq::JournalReplay replay = tarq::replay_journal(read_file(journal_path()));
  ASSERT_EQ(replay.entries.size(), 2u) << read_file(journal_path());
  EXPECT_EQ(replay.damage, "");
  EXPECT_EQ(replay.entries[1].result_size, static_cast<long long>(fs::file_size(result_)));
  EXPECT_EQ(read_file(result_), tarq::test::small_task_roots());
  EXPECT_EQ(read_file(work() + "/worker-stderr.log"),
            "portion 1: a line of portion 1\nportion 2: a line of portion 2\n");
}

TEST_F(RecorderFaults, AFullDiskOrAFailedSyncEndsTheRecordingNamingTheFile) {
  struct Case {
    const char* fault;
    std::function<void(PosixFaults&)> set;
    std::string failure;
    std::size_t journaled;  // the entries left whole
  };
  // The writes: the journal's header, the two stderr lines, then the two entries.
  const Case cases[] = {
      {"the disk full at the first entry", [](PosixFaults& f) { f.fail_writes(ENOSPC, 3); },
       "cannot write the journal " + journal_path() + ": No space left on device", 0},
      {"the disk full at the second entry", [](PosixFaults& f) { f.fail_writes(ENOSPC, 4); },
       "cannot write the journal " + journal_path() + ": No space left on device", 1},
      {"the disk full at the log", [](PosixFaults& f) { f.fail_writes(ENOSPC, 1); },
       "cannot write the log " + work() + "/worker-stderr.log: No space left on device", 0},
      {"syncs failing", [](PosixFaults& f) { f.fail_syncs(EIO); },
       "cannot sync the result file " + result_ + ": Input/output error", 2},
  };
  for (const Case& c : cases) {
    PosixFaults faults;
    c.set(faults);
    tarq::JournalWriter journal = tarq::JournalWriter::start(journal_path(), tarq::test::kSmallTask, result_);
    EXPECT_EQ(record_both(journal), c.failure) << c.fault;
    tarq::JournalReplay replay = tarq::replay_journal(read_file(journal_path()));
    EXPECT_EQ(replay.entries.size(), c.journaled) << c.fault;
    EXPECT_EQ(replay.damage, "") << c.fault;
    fs::remove(work() + "/worker-stderr.log");
    srv_.initialize(tarq::test::kSmallTask);
  }
}

// A journal the session cannot write is named by its whole path, not by
// its name in the work folder the host runs in.
TEST(SessionFaults, AJournalThatCannotBeWrittenIsNamedByItsWholePath) {
  tarq::test::TempDir dir;
  fs::path before = fs::current_path();
  tarq::SrvLibrary srv(TARQ_SRV_PATH);
  std::string failure;
  {
    tarq::Session session(srv, tarq::test::kSmallTask, dir.path() + "/run/host", tarq::JournalMode::kFresh);
    PosixFaults faults;
    faults.fail_writes(ENOSPC, 1);  // the result's task note is written first
    try {
      session.set_up();
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  }
  fs::current_path(before);
  EXPECT_EQ(failure, "cannot write the journal " + fs::canonical(dir.path()).string() +
                         "/run/host/journal: No space left on device");
}

}  // namespace

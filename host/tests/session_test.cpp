// What a session makes of the journal a work folder holds: the portions done
// (those whose answers the result holds intact), or a refusal naming why.
// In one process, with the library loaded as a host loads it.
#include "run/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process.h"
#include "store/journal.h"

namespace {

namespace fs = std::filesystem;
using tarq::JournalMode;
using tarq::test::kSmallTask;
using tarq::test::small_task_portion_roots;

const char kOtherTask[] = "0 1 -1 1 0 1 0.5 4";  // one portion

struct Entry {
  int portion;
  std::string answer;  // what the journal's checksum and size are of
  bool in_result;      // its bytes reached the result
};

struct Case {
  const char* what;
  const char* journal_task;  // nullptr: no journal
  std::vector<Entry> entries;
  JournalMode mode;
  std::vector<int> done;     // the portions the session takes as done
  std::string refusal;       // a part of the message; "" for none
  bool usage_error = false;  // the refusal is the user's to mend (exit status 2)
  std::string told;          // a part of what it says on stderr
  std::string result_file;   // the journal's; "" for the work folder's own
};

std::string answer(int portion) { return small_task_portion_roots(portion); }

// The journal and the result a run of the case left in root.
void leave_run(const Case& c, const fs::path& root) {
  fs::create_directories(root / "host");
  fs::create_directories(root / "tasks/tarq");
  if (c.journal_task == nullptr) return;
  fs::path result = fs::canonical(root) / "tasks/tarq/result.dat";
  tarq::JournalWriter journal = tarq::JournalWriter::start((root / "host/journal").string(), c.journal_task,
                                                           c.result_file.empty() ? result.string() : c.result_file);
  std::string bytes, written;
  for (const Entry& e : c.entries) {
    bytes += e.answer;
    written += e.in_result ? e.answer : std::string(e.answer.size(), '0');
    journal.append(e.portion, static_cast<long long>(bytes.size()), tarq::answer_checksum(e.answer), false);
  }
  tarq::test::write_file(result.string(), written);
}

TEST(Session, TakesTheJournalsIntactEntriesAsDoneOrRefusesNamingWhy) {
  const Case cases[] = {
      {"no journal", nullptr, {}, JournalMode::kRefuseUnfinished, {}, "", false, "", ""},
      {"resumed", kSmallTask, {{2, answer(2), true}}, JournalMode::kResume, {2}, "", false, "", ""},
      {"finished", kSmallTask, {{2, answer(2), true}, {1, answer(1), true}}, JournalMode::kRefuseUnfinished, {1, 2}, "", false, "", ""},
      {"fresh over another task", kOtherTask, {{1, answer(1), true}}, JournalMode::kFresh, {}, "", false, "", ""},
      {"a crash kept the last answer from the result", kSmallTask, {{2, answer(2), true}, {1, answer(1), false}},
       JournalMode::kResume, {2}, "", false,
       "holds intact answers of only the first 1 of the 2 portions journaled; computing the other 1 again", ""},
      {"unfinished without --resume", kSmallTask, {{2, answer(2), true}}, JournalMode::kRefuseUnfinished, {},
       "holds an unfinished run of this task (1 of 2 portions recorded): give --resume to finish it or --fresh", true, "", ""},
      {"another task resumed", kOtherTask, {}, JournalMode::kResume, {},
       "holds the journal of task '0 1 -1 1 0 1 0.5 4', not '0 1 -1 1 0 1 0.5 2': give that task to resume it", false, "", ""},
      {"another task unfinished", kOtherTask, {}, JournalMode::kRefuseUnfinished, {},
       "holds an unfinished run of task '0 1 -1 1 0 1 0.5 4': resume it with that task and --resume", true, "", ""},
      {"another task finished", kOtherTask, {{1, answer(1), true}}, JournalMode::kRefuseUnfinished, {},
       "holds the finished run of task '0 1 -1 1 0 1 0.5 4', whose result is ", true, "", ""},
      {"a portion outside the task", kSmallTask, {{2, answer(2), true}, {3, answer(1), true}}, JournalMode::kResume, {},
       "is damaged (portion 3 lies outside the task); --fresh starts over", false, "", ""},
      {"a portion twice", kSmallTask, {{2, answer(2), true}, {2, answer(2), true}}, JournalMode::kResume, {},
       "is damaged (portion 2 is there twice); --fresh starts over", false, "", ""},
      {"another result file", kSmallTask, {{2, answer(2), true}}, JournalMode::kResume, {},
       " belongs to the result file /elsewhere/result.dat, not to ", false, "", "/elsewhere/result.dat"},
  };
  tarq::SrvLibrary srv(TARQ_SRV_PATH);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarq::test::TempDir root;
    leave_run(c, root.path());
    testing::internal::CaptureStderr();
    try {
      tarq::Session session(srv, kSmallTask, root.path() + "/host", c.mode);
      std::string told = testing::internal::GetCapturedStderr();
      EXPECT_EQ(c.refusal, "") << "not refused";
      EXPECT_NE(told.find(c.told), std::string::npos) << told;
      EXPECT_EQ(told.empty(), c.told.empty()) << told;
      std::vector<int> done;
      for (int n = 1; n <= session.total(); ++n)
        if (session.journaled(n)) done.push_back(n);
      EXPECT_EQ(done, c.done);
      EXPECT_EQ(session.journaled_count(), static_cast<long long>(c.done.size()));
      EXPECT_EQ(session.remaining().left(), session.total() - static_cast<long long>(c.done.size()));
      EXPECT_FALSE(session.stopped());
    } catch (const std::runtime_error& e) {
      testing::internal::GetCapturedStderr();
      EXPECT_NE(c.refusal, "") << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      EXPECT_EQ(dynamic_cast<const tarq::UsageError*>(&e) != nullptr, c.usage_error) << e.what();
    }
  }
}

}  // namespace

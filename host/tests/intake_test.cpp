// One answer's way through the intake, as the engines hand it over: checked,
// verified when sampled, recorded, its attempt logged. In one process, with
// the library loaded as a host loads it and no worker started.
#include "run/intake.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "journaled.h"
#include "run_parts.h"

namespace {

using tarq::AttemptEnd;
using tarq::AttemptRow;
using tarq::CheckedAnswer;
using tarq::test::small_task_portion_roots;

// An answer the check passes and the verifier tells apart: the portion's roots without their first `dropped` lines.
std::string answer_of(int portion, int dropped = 0) {
  std::string roots = small_task_portion_roots(portion);
  // When no newline is left, find gives npos and npos + 1 wraps to 0, so the erase removes
  // nothing: asking for more lines than there are does no harm. Dropping 1 from "a\nb\n" leaves
  // "b\n".
  for (int i = 0; i < dropped; ++i) roots.erase(0, roots.find('\n') + 1);
  return roots;
}

// Pairs an answer with the line count and checksum that Intake::take expects, the checksum coming
// from the intake's own check. A refusal fails the test here but does not stop it, so the later
// expectations still run.
CheckedAnswer checked(tarq::Intake& intake, int portion, const std::string& answer) {
  tarq::AnswerCheck check = intake.check(portion, answer);
  EXPECT_EQ(check.refusal, "") << "portion " << portion;
  return CheckedAnswer{answer, tarq::count_lines(answer), check.checksum};
}

// Leaves the attempt number unset: the log numbers the attempts of a portion itself, which the
// rows read back from attempts.tsv show.
AttemptRow row_of(int portion, int slot, AttemptEnd end) {
  AttemptRow row;
  row.portion = portion;
  row.where = "slot " + std::to_string(slot);
  row.end = std::move(end);
  return row;
}

// verify: the share of portions sampled; 0 for none.
std::optional<tarq::Verifier> verifier_of(double verify) {
  // No verifier at all, rather than one with a share of zero: Parts then hands the intake a null
  // pointer, and answers are recorded as soon as they are taken.
  if (verify == 0) return std::nullopt;
  // The function given here makes the names that appear in the verifier's reasons, such as "slot 1
  // gave the same bytes", so the texts expected below depend on its wording.
  return tarq::Verifier(verify, 1, tarq::VerifyPlaces{"slot", [](int s) { return "slot " + std::to_string(s); }});
}

struct Parts : tarq::test::RunParts {
  explicit Parts(double verify = 0) : verifier(verifier_of(verify)) {}
  std::optional<tarq::Verifier> verifier;
  // Starts with no portions, so whatever next() hands out in a test was put back by the intake.
  tarq::PortionSource todo{std::vector<int>{}};
  tarq::Intake intake{srv, recorder, attempts, progress, verifier ? &*verifier : nullptr, todo};
};

TEST(Intake, ChecksEachAnswerAgainstItsPortionAndRecordsWhatPasses) {
  Parts p;
  struct Case {
    int portion;
    std::string answer;
    std::string refusal;  // a part of it; "" for an answer to take
  };
  // The check catches an answer that does not fit its portion, such as portion 2's roots given for
  // portion 1. It does not notice roots left out: portion 2 without its first three lines passes,
  // and so does an empty answer. Telling those apart is left to the verifier.
  const Case cases[] = {
      {1, "0.5 0.5 0.5\n", "gave an answer refused: "},
      {1, small_task_portion_roots(2), "gave an answer refused: "},
      {1, small_task_portion_roots(1), ""},
      {2, answer_of(2, 3), ""},
      {2, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    tarq::AnswerCheck check = p.intake.check(c.portion, c.answer);
    // The empty refusal needs its own branch, because find("") matches at 0 in any string and
    // would let a refused answer pass as taken.
    if (c.refusal.empty()) {
      EXPECT_EQ(check.refusal, "");
      EXPECT_EQ(check.checksum, tarq::answer_checksum(c.answer));
    } else {
      EXPECT_NE(check.refusal.find(c.refusal), std::string::npos) << check.refusal;
    }
  }
  // The events an engine is given reach the same check.
  EXPECT_EQ(p.intake.events().check(1, "0.5 0.5 0.5\n").refusal, p.intake.check(1, "0.5 0.5 0.5\n").refusal);
  EXPECT_EQ(p.intake.events().text_of(2), std::string(p.srv.getPortion(2)));
}

// Portion 2 is refused once, then answered, and portion 1 follows. Taking 2 before 1 makes the
// order of recording differ from the order of the numbers, so a result sorted by portion would
// fail.
TEST(Intake, RecordsAnswersInTheOrderTakenAndNumbersTheAttemptsOfEachPortion) {
  Parts p;
  tarq::EngineEvents events = p.intake.events();
  // A refused answer never reaches events.answer; it is reported only as an ended attempt, and
  // still uses up number 1 of portion 2.
  events.attempt_ended(row_of(2, 1, AttemptEnd::refused("gave an answer refused: a test")));
  for (int portion : {2, 1}) {
    tarq::AnswerTaken taken = events.answer(portion, 1, checked(p.intake, portion, answer_of(portion)));
    EXPECT_EQ(taken.end.kind, AttemptEnd::kRecorded);
    EXPECT_EQ(taken.end.reason, "");
    EXPECT_EQ(taken.stop_run, "");
    // Taking an answer does not log its attempt: the caller passes the end it was given back as a
    // row. The three rows expected below are the refusal and these two.
    events.attempt_ended(row_of(portion, 1, taken.end));
  }
  events.tick();
  p.intake.finish();

  EXPECT_EQ(p.result(), answer_of(2) + answer_of(1));
  std::vector<tarq::JournalEntry> journaled = tarq::test::journaled_entries(p.work() + "/journal");
  ASSERT_EQ(journaled.size(), 2u);
  EXPECT_EQ(journaled[0].portion, 2);
  // Sizes in the journal are running totals of the result, so just the first entry's size equals
  // the length of its own answer.
  EXPECT_EQ(journaled[0].result_size, static_cast<long long>(answer_of(2).size()));
  EXPECT_EQ(journaled[0].checksum, tarq::answer_checksum(answer_of(2)));
  EXPECT_EQ(journaled[1].portion, 1);
  EXPECT_FALSE(journaled[1].verified);

  std::vector<tarq::LoggedAttempt> rows = tarq::read_attempt_rows(tarq::test::read_file(p.work() + "/attempts.tsv"));
  ASSERT_EQ(rows.size(), 3u);
  // Flattened pairs of portion and attempt: (2, 1) for the refusal, (2, 2) for portion 2's second
  // try, and (1, 1), since the count starts anew for another portion.
  EXPECT_EQ((std::vector<int>{rows[0].portion, rows[0].attempt, rows[1].portion, rows[1].attempt, rows[2].portion,
                              rows[2].attempt}),
            (std::vector<int>{2, 1, 2, 2, 1, 1}));
  EXPECT_EQ(rows[0].ended, "refused");
  // Two portions are done after three attempts: the refused one adds neither to the portions nor
  // to the roots.
  EXPECT_EQ(p.progress.done(), 2);
  EXPECT_EQ(p.progress.roots(), tarq::count_lines(answer_of(1) + answer_of(2)));
}

// One answer handed to a verifying intake, and what it must make of it.
struct Step {
  int portion;
  int slot;
  int dropped;  // lines left off the true answer: a different answer the check passes
  AttemptEnd::Kind ended;
  std::string reason;
  std::string stop_run;
  std::vector<int> put_back_excluding;  // the portion goes back, kept off these slots; empty: it does not
};
struct VerifyCase {
  const char* what;
  std::vector<Step> steps;
  std::string result;  // the bytes recorded
  std::vector<std::string> disagreements;
};

TEST(Intake, AVerifiedPortionGoesBackUntilTwoSlotsAgreeAndTheVerifierSaysHowEachAttemptEnded) {
  const std::string kept = "kept to compare with another slot's answer";
  // Slots differ by the lines dropped. In the second case slot 1 drops one line while slots 2 and
  // 3 drop none, so the third answer matches slot 2 and slot 1 is named as disagreeing. In the
  // third case 0, 1 and 2 lines are dropped, no two answers match, and the run is told to stop
  // with nothing recorded.
  const VerifyCase cases[] = {
      {"two slots agree",
       {{1, 1, 0, AttemptEnd::kHeld, kept, "", {1}},
        {1, 2, 0, AttemptEnd::kRecorded, "verified: slot 1 gave the same bytes", "", {}}},
       answer_of(1),
       {}},
      {"a third slot settles",
       {{2, 1, 1, AttemptEnd::kHeld, kept, "", {1}},
        {2, 2, 0, AttemptEnd::kUnequal, "differs from the answer of slot 1; a third slot decides", "", {1, 2}},
        {2, 3, 0, AttemptEnd::kSettled, "slot 1 disagreed with slot 2 and slot 3, whose bytes were recorded", "", {}}},
       answer_of(2),
       {"portion 2: slot 1 disagreed with slot 2 and slot 3, whose bytes were recorded"}},
      {"three answers, none alike",
       {{1, 1, 0, AttemptEnd::kHeld, kept, "", {1}},
        {1, 2, 1, AttemptEnd::kUnequal, "differs from the answer of slot 1; a third slot decides", "", {1, 2}},
        {1, 3, 2, AttemptEnd::kUnequal, "portion 1 got three different answers, from slot 1, slot 2 and slot 3",
         "portion 1 got three different answers, from slot 1, slot 2 and slot 3", {}}},
       "",
       {}},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A share of 1 samples each portion, so the outcome does not hang on which ones are picked.
    Parts p(1);
    for (const Step& s : c.steps) {
      SCOPED_TRACE("slot " + std::to_string(s.slot));
      tarq::AnswerTaken taken = p.intake.take(s.portion, s.slot, checked(p.intake, s.portion, answer_of(s.portion, s.dropped)));
      EXPECT_EQ(taken.end.kind, s.ended);
      EXPECT_EQ(taken.end.reason, s.reason);
      EXPECT_EQ(taken.stop_run, s.stop_run);
      // Taking the portion out again also empties the source, so what the next step finds there
      // comes from that step alone.
      std::optional<tarq::PortionSource::Handed> again = p.todo.next(0);
      EXPECT_EQ(again.has_value(), !s.put_back_excluding.empty());
      if (again) {
        EXPECT_EQ(again->portion, s.portion);
        EXPECT_EQ(again->excluded_slots, s.put_back_excluding);
      }
    }
    p.intake.finish();
    EXPECT_EQ(p.result(), c.result);
    EXPECT_EQ(p.intake.disagreements(), c.disagreements);
    std::vector<tarq::JournalEntry> journaled = tarq::test::journaled_entries(p.work() + "/journal");
    // An agreed portion gives one entry however many slots answered it; three different answers
    // leave the journal without any.
    ASSERT_EQ(journaled.size(), c.result.empty() ? 0u : 1u);
    for (const tarq::JournalEntry& e : journaled) EXPECT_TRUE(e.verified);
  }
}

}  // namespace

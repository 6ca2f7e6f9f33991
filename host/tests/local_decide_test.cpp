// What the local pool decides, event after scripted event, with a clock the
// test sets and no process started: which slot runs which portion, what a
// long-lived worker is sent ahead, retries and the run's failure, the slots
// a retry avoids, a slot's rest and the run's stop.
#include "engines/local/local_decide.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using tarq::Attempt;
using tarq::AttemptEnd;
using tarq::EngineOutcome;
using tarq::LocalClock;
using tarq::LocalDecide;
using tarq::LocalRules;
using tarq::PortionSource;
using tarq::StartOrder;

// Seconds since the run began, on the fake clock.
LocalClock::time_point at(double seconds) {
  // The extra hour keeps a moment before the run began, such as at(-3), after the clock's epoch.
  return LocalClock::time_point{} + std::chrono::hours(1) +
         std::chrono::duration_cast<LocalClock::duration>(std::chrono::duration<double>(seconds));
}

std::vector<int> listed(int count) {
  std::vector<int> n;
  for (int i = 1; i <= count; ++i) n.push_back(i);
  return n;
}

// A decide step over portions 1..count, and the attempts it has given out.
struct Decided {
  Decided(LocalRules rules, int count) : source(listed(count)), decide(rules, source) {}
  // The start orders at time t, as "slot:portion" ("slot:-" for a long-lived worker).
  std::vector<std::string> starts(double t = 0) {
    std::vector<std::string> said;
    for (StartOrder& o : decide.starts(at(t))) {
      // Each order is reported as carried out at once. over() stays false while a start order is
      // out, so the tests can ask it straight after this.
      decide.started();
      said.push_back(std::to_string(o.slot) + ":" + (o.attempt ? std::to_string(o.attempt->number) : "-"));
      // An order for a long-lived worker carries no attempt, so on() finds nothing for a slot that
      // has had only such orders.
      if (o.attempt) given.emplace_back(o.slot, *o.attempt);
    }
    return said;
  }
  // The attempt last given out to slot.
  Attempt on(int slot) const {
    // A slot is given many attempts in one test, so the search runs from the newest back.
    for (auto g = given.rbegin(); g != given.rend(); ++g)
      if (g->first == slot) return g->second;
    ADD_FAILURE() << "slot " << slot << " was given nothing";
    return Attempt{};
  }
  // The attempt in slot fails.
  tarq::FailureVerdict fail(int slot, double t = 0) {
    // The slot is freed before its failure is told, as when a process has ended but its result is
    // not yet dealt with. 4 << 8 is the wait status of a process that exited with 4.
    decide.slot_free(slot);
    return decide.attempt_failed(on(slot), slot, "exit status 4", AttemptEnd::of_wait_status(4 << 8), "boom", at(t));
  }
  // The answer in slot is taken; put_back: kept to compare, its portion put back for another slot.
  void answer(int slot, bool put_back = false) {
    // The portion goes back to the source first, barred from this slot; answered() is then told it
    // was put back, so that the failures noted for it are kept.
    if (put_back) source.again(on(slot).number, {slot});
    decide.answered(slot, on(slot).number, put_back);
    decide.slot_free(slot);
  }
  // Declared before decide, which is built on it: members are initialised in this order. The two
  // share it, so a portion put back here is one decide can give out.
  PortionSource source;
  LocalDecide decide;
  std::vector<std::pair<int, Attempt>> given;  // slot, attempt
};

using Orders = std::vector<std::string>;

TEST(LocalDecide, EachFreeSlotGetsTheNextPortionLowestSlotFirst) {
  // The rules are, in order: slots, retries, whether workers are long-lived, and the time limit of
  // an attempt in seconds, 0 for none.
  Decided d(LocalRules{3, 2, false, 0}, 5);
  EXPECT_EQ(d.starts(), (Orders{"1:1", "2:2", "3:3"}));
  EXPECT_EQ(d.starts(), Orders{}) << "every slot is busy";
  d.answer(2);
  EXPECT_EQ(d.starts(), Orders{"2:4"});
  // Slot 3 is freed before slot 1, yet portion 5 goes to slot 1: the lower number counts, not the
  // longer wait.
  d.answer(3);
  d.answer(1);
  EXPECT_FALSE(d.decide.over()) << "portion 5 is still to start";
  EXPECT_EQ(d.starts(), Orders{"1:5"});
  EXPECT_EQ(d.starts(), Orders{});
  // Portions 4 and 5 are still unanswered here: over() waits for work to be given out, not for its
  // answers.
  EXPECT_TRUE(d.decide.over()) << "every portion went out";
}

TEST(LocalDecide, LongLivedWorkersAreStartedOnlyForWorkNoneWillTake) {
  struct Case {
    int jobs, portions;
    Orders starts;
  } cases[] = {{4, 2, {"1:-", "2:-"}}, {2, 9, {"1:-", "2:-"}}, {3, 3, {"1:-", "2:-", "3:-"}}, {2, 0, {}}};
  for (const Case& c : cases) {
    Decided d(LocalRules{c.jobs, 2, true, 0}, c.portions);
    EXPECT_EQ(d.starts(), c.starts) << c.jobs << " jobs, " << c.portions << " portions";
    // Starting a long-lived worker takes no portion from the source; portions leave it through
    // lines_for(). So the input is done here only where there was none.
    EXPECT_EQ(d.decide.input_done(), c.portions == 0);
  }
}

TEST(LocalDecide, ALongLivedWorkerIsSentLinesAheadByWhatIsLeft) {
  struct Case {
    int jobs, portions, unanswered;
    std::vector<int> sent;
  } cases[] = {
      {1, 100, 0, listed(32)},   // much left: the most ahead
      {1, 100, 16, listed(16)},  // half answered: filled up again
      {1, 100, 17, {}},          // more than half unanswered: nothing yet
      {1, 3, 0, {1, 2, 3}},      // near the end: what is left
      {4, 9, 0, {1, 2}},         // a share of what is left, at least two
      {4, 9, 1, {1}},
      {4, 9, 2, {}},
  };
  for (const Case& c : cases) {
    Decided d(LocalRules{c.jobs, 2, true, 0}, c.portions);
    std::vector<int> sent;
    // The unanswered count is simply what the caller says, so the numbers sent begin at 1 even
    // with 16 unanswered. There the worker is filled up to 32 with 16 more; at 17 it is past half
    // and gets none. With 9 portions for 4 jobs the mark is 2, so 1 unanswered brings one more
    // line.
    for (const Attempt& a : d.decide.lines_for(1, c.unanswered, at(0))) sent.push_back(a.number);
    EXPECT_EQ(sent, c.sent) << c.jobs << " jobs, " << c.portions << " portions, " << c.unanswered << " unanswered";
  }
}

TEST(LocalDecide, AFailedAttemptIsRetriedUntilItsRetriesAreSpent) {
  struct Case {
    int retries;
    const char* failure;  // of the run, at the last attempt
  } cases[] = {
      {0, "failed on its only attempt: exit status 4: boom"},
      {1, "failed on all 2 attempts; the last one exit status 4: boom"},
      {3, "failed on all 4 attempts; the last one exit status 4: boom"},
  };
  for (const Case& c : cases) {
    Decided d(LocalRules{1, c.retries, false, 0}, 2);
    EXPECT_EQ(d.starts(), Orders{"1:1"});
    // With 3 retries the loop fails attempts 1 to 3, each followed by a new start, and the failure
    // after it is the fourth and last. With none the loop is skipped and the first failure ends
    // the run.
    for (int attempt = 0; attempt < c.retries; ++attempt) {
      tarq::FailureVerdict v = d.fail(1);
      EXPECT_FALSE(v.stop);
      EXPECT_EQ(v.end.kind, AttemptEnd::kExitStatus);
      EXPECT_EQ(d.starts(), Orders{"1:1"}) << "a retry comes before a portion not yet tried";
      EXPECT_EQ(d.on(1).tries, attempt + 1);
    }
    tarq::FailureVerdict last = d.fail(1);
    EXPECT_TRUE(last.stop);
    EXPECT_EQ(d.decide.outcome().kind, EngineOutcome::kPortionFailed);
    EXPECT_EQ(d.decide.outcome().portion, 1);
    EXPECT_EQ(d.decide.outcome().failure, c.failure);
    EXPECT_EQ(d.starts(), Orders{}) << "a stopped run starts nothing";
    // Portion 2 never went out, but a stopped run does not wait for it.
    EXPECT_TRUE(d.decide.over());
  }
}

TEST(LocalDecide, ARetryGoesToASlotWhereItDidNotFailWhileThereIsOne) {
  Decided d(LocalRules{3, 3, false, 0}, 9);
  EXPECT_EQ(d.starts(), (Orders{"1:1", "2:2", "3:3"}));
  // Slots 1 and 3 are busy but have not failed portion 2, so its retry waits for one of them
  // rather than returning to slot 2.
  d.fail(2);
  EXPECT_EQ(d.starts(), Orders{"2:4"}) << "slot 2 takes a fresh portion, not the one it failed";
  d.answer(3);
  EXPECT_EQ(d.starts(), Orders{"3:2"});
  d.fail(3);
  EXPECT_EQ(d.starts(), Orders{"3:5"});
  d.answer(1);
  EXPECT_EQ(d.starts(), Orders{"1:2"});
  d.fail(1);
  // An attempt carries the slots that failed before it was given out, so the failure on slot 1
  // just above shows only in the next attempt.
  EXPECT_EQ(d.on(1).failed_slots, (std::vector<int>{2, 3})) << "as given to slot 1";
  EXPECT_EQ(d.starts(), Orders{"1:2"}) << "failed on every slot: any slot will do";
  EXPECT_EQ(d.on(1).tries, 3);
  EXPECT_EQ(d.on(1).failed_slots, (std::vector<int>{2, 3, 1}));
}

TEST(LocalDecide, APortionKeptToCompareGoesOnlyWhereItWasNotAnswered) {
  Decided d(LocalRules{2, 2, false, 0}, 2);
  EXPECT_EQ(d.starts(), (Orders{"1:1", "2:2"}));
  d.answer(1, true);
  EXPECT_EQ(d.starts(), Orders{}) << "slot 1 answered portion 1 already";
  d.answer(2);
  EXPECT_EQ(d.starts(), Orders{"2:1"});
  d.fail(2);
  EXPECT_EQ(d.starts(), Orders{"2:1"}) << "failed on every slot it may run on: back to slot 2, never slot 1";
  d.fail(2);
  EXPECT_EQ(d.starts(), Orders{"2:1"});
  // The third failure on slot 2 spends the two retries; the answer kept from slot 1 used up none.
  EXPECT_TRUE(d.fail(2).stop);
}

TEST(LocalDecide, APortionPutBackToCompareAvoidsTheSlotsItFailedOn) {
  struct Case {
    bool held;    // the answer after its failure was kept to compare, else recorded
    Orders next;  // when it is put back, slots 3 and then 2 free
  } cases[] = {{true, {"3:2"}}, {false, {"2:2"}}};
  for (const Case& c : cases) {
    Decided d(LocalRules{3, 2, false, 0}, 4);
    EXPECT_EQ(d.starts(), (Orders{"1:1", "2:2", "3:3"}));
    d.answer(1);
    d.fail(2);
    EXPECT_EQ(d.starts(), (Orders{"2:4", "1:2"}));
    // Held, portion 2 goes back barred from slot 1 and with its failure on slot 2 remembered.
    // Otherwise the answer is recorded, which drops that failure before the portion is put back
    // below.
    d.answer(1, c.held);
    if (!c.held) {
      d.source.again(2, {1});
      d.decide.answered(3, 3, true);  // as if another answer had put it back
    }
    d.answer(3);
    d.answer(2);
    // All three slots are free by now. With the failure remembered only slot 3 will do; with it
    // forgotten slots 2 and 3 both will, and the lower one wins.
    EXPECT_EQ(d.starts(), c.next) << (c.held ? "not slot 1, which answered it, nor slot 2, where it failed"
                                             : "recorded: its failures are forgotten");
  }
}

TEST(LocalDecide, ASlotThatFailsPortionsInARowRests) {
  // Slot 1 stays busy with portion 1, so what slot 2 fails waits for slot 1 and slot 2 moves on to
  // fresh portions. Each portion fails once there, so the two retries are never spent.
  Decided d(LocalRules{2, 2, false, 0}, 100);
  EXPECT_EQ(d.starts(), (Orders{"1:1", "2:2"}));
  // Slot 2 fails every portion it is given, and is given a fresh one each time.
  auto fail_in_a_row = [&](int failures, double t) {
    std::string note;
    for (int f = 0; f < failures; ++f) {
      EXPECT_EQ(note, "") << "after " << f << " failures";
      note = d.fail(2, t).note;
      // Slot 2 fails portions 2 to 6 in the first round. After the fifth failure this starts
      // nothing, as the slot is resting.
      d.starts(t);
    }
    return note;
  };
  EXPECT_EQ(fail_in_a_row(LocalDecide::kFailuresBeforeRest, 10), "slot 2 failed 5 portions in a row; it rests for 1 s");
  EXPECT_EQ(d.decide.next_due(at(10)), at(11));
  d.answer(1);
  EXPECT_EQ(d.starts(10.5), Orders{"1:6"}) << "slot 2 rests; slot 1 takes the latest of its retries";
  EXPECT_EQ(d.starts(11), Orders{"2:7"}) << "its rest is over";
  EXPECT_EQ(fail_in_a_row(LocalDecide::kFailuresBeforeRest, 12), "slot 2 failed 5 portions in a row; it rests for 2 s");
  d.starts(14);
  // One answer resets both the count of failures and the length of the rest, so the next rest is 1
  // s again, not 4 s.
  d.answer(2);
  d.starts(14);
  EXPECT_EQ(fail_in_a_row(LocalDecide::kFailuresBeforeRest, 20), "slot 2 failed 5 portions in a row; it rests for 1 s")
      << "an answer ends the run of failures and the rests' growth";
}

TEST(LocalDecide, APortionFailingAgainOnItsOnlySlotIsNoRunOfFailures) {
  // Nine failures are more than a rest needs, but all are of portion 1, and nine retries keep the
  // run going throughout.
  Decided d(LocalRules{1, 9, false, 0}, 2);
  d.starts();
  for (int attempt = 0; attempt < 9; ++attempt) {
    EXPECT_EQ(d.fail(1).note, "");
    d.starts();
  }
}

TEST(LocalDecide, LinesSentAndNeverBegunAreTriedFirst) {
  Decided d(LocalRules{1, 2, true, 0}, 40);
  std::vector<Attempt> sent = d.decide.lines_for(1, 0, at(0));
  // An assertion that ends the test, since the range below starts five elements in.
  ASSERT_EQ(sent.size(), 32u);
  // The first five lines count as begun; the other 27 come back. The next call sends those and
  // adds 33 to 37, which makes 32 again.
  d.decide.untried(std::deque<Attempt>(sent.begin() + 5, sent.end()));
  std::vector<int> again;
  for (const Attempt& a : d.decide.lines_for(1, 0, at(0))) again.push_back(a.number);
  std::vector<int> expected = listed(37);
  expected.erase(expected.begin(), expected.begin() + 5);
  EXPECT_EQ(again, expected) << "6 to 32 again, then 33 on";
}

TEST(LocalDecide, AStopEndsTheRunOnceAndGivesItsWorkersOneDeadline) {
  struct Case {
    const char* how;
    EngineOutcome::Kind kind;
  } cases[] = {
      {"signal", EngineOutcome::kInterrupted}, {"answer", EngineOutcome::kStopped}, {"start", EngineOutcome::kDone}};
  for (const Case& c : cases) {
    Decided d(LocalRules{2, 2, false, 0}, 5);
    d.starts();
    std::string how = c.how;
    // Each way of stopping returns whether this call was the one that stopped the run.
    auto stop = [&](double t) {
      return how == "signal" ? d.decide.interrupted(15, at(t))
             : how == "answer" ? d.decide.answer_stops_run(2, "slot 2 is not trusted", at(t))
                               : d.decide.start_failed(at(t));
    };
    EXPECT_TRUE(stop(1)) << how;
    EXPECT_FALSE(stop(1.5)) << how << ": ending already";
    EXPECT_EQ(d.decide.outcome().kind, c.kind) << how;
    // Once the run is stopping, an attempt that ends with exit status 4 is put down as stopped,
    // not as a failure of its portion.
    EXPECT_EQ(d.fail(1, 1.5).end.kind, AttemptEnd::kStopped) << how;
    EXPECT_EQ(d.starts(1.5), Orders{}) << how;
    // The deadline is 2 s after the first stop, at 1 + 2 = 3; the second call at 1.5 did not move
    // it to 3.5.
    EXPECT_EQ(d.decide.next_due(at(1.5)), at(3)) << how;
    EXPECT_FALSE(d.decide.stop_deadline_passed(at(2.9))) << how;
    EXPECT_TRUE(d.decide.stop_deadline_passed(at(3))) << how;
    EXPECT_FALSE(d.decide.stop_deadline_passed(at(4))) << how << ": once";
    EXPECT_TRUE(d.decide.over()) << how << ": with work left, once no start order is out";
  }
}

TEST(LocalDecide, AnAttemptsDeadlineAndTheWaitForWhatIsDue) {
  Decided limited(LocalRules{1, 2, false, 2.5}, 1);
  EXPECT_EQ(limited.decide.attempt_deadline(at(1)), at(3.5));
  Decided unlimited(LocalRules{1, 2, false, 0}, 1);
  EXPECT_EQ(unlimited.decide.attempt_deadline(at(1)), std::nullopt);
  struct Case {
    std::optional<double> due;
    int ms;
  } cases[] = {{std::nullopt, 1000}, {0.0001, 1}, {0.25, 250}, {-3, 0}, {7, 1000}};
  // A wait is between 0 and 1000 ms. A tenth of a millisecond is rounded up to 1, so the caller
  // does not wake too early and spin; a moment already past gives 0.
  for (const Case& c : cases)
    EXPECT_EQ(tarq::wait_milliseconds(at(0), c.due ? std::optional(at(*c.due)) : std::nullopt), c.ms);
}

}  // namespace

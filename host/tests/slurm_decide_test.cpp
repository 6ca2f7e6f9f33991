// What the Slurm watch decides from what it saw, look after look, with
// scripted queues and scontrol words and a clock the test sets.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <map>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "engines/slurm/slurm_decide.h"

namespace {

using tarq::ElementFate;
using tarq::PortionBook;
using tarq::SlurmClock;
using tarq::SlurmElement;
using tarq::SlurmLook;
using tarq::WatchDecision;
using tarq::WatchRules;

// The expected notes and the scontrol keys spell this number out, as in 12_1, and Arrays counts
// its later jobs up from it, so changing it means changing those texts too.
constexpr long kJob = 12;
using Chunks = std::vector<std::vector<int>>;

// Seconds since the run began, on the fake clock.
SlurmClock::time_point at(double seconds) {
  // The hour keeps at(0) apart from a default-constructed time point. The cast from a double lets
  // tests use fractions such as 62.5 s.
  return SlurmClock::time_point{} + std::chrono::hours(1) +
         std::chrono::duration_cast<SlurmClock::duration>(std::chrono::duration<double>(seconds));
}

// A stall time of 0 turns the stall verdict off, which most tests here use to look at endings
// alone. The log folder is what the expected notes print in front of names like 12_1.out.
WatchRules rules(int retries, double stall_seconds) { return WatchRules{retries, stall_seconds, "/run/slurm/logs"}; }

// A run whose elements of job 12 hold these chunks, each submitted once.
struct Watched {
  // Element numbers start at 1 while the vectors start at 0, so elements[0] is 12_1. The count of
  // 1 in submitted is the first submission itself, which the retry limit is later measured
  // against.
  explicit Watched(const Chunks& chunks) {
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      elements.push_back(SlurmElement{kJob, static_cast<int>(c + 1), chunks[c], {}});
      for (int n : chunks[c]) {
        book.unanswered.insert(n);
        book.submitted[n] = 1;
      }
    }
  }
  // Erasing a portion that is already answered does nothing, so a second answer just moves
  // answered_at forward. The requeue test relies on that to restart an element's silence.
  void answer(int n, double seconds) {
    book.unanswered.erase(n);
    book.answered_at[n] = at(seconds);
  }
  // One look at time seconds that saw these elements of job 12 in the queue
  // and this scontrol output of those gone; the watch keeps each verdict's state.
  WatchDecision look(double seconds, const std::map<int, std::string>& queued,
                     const std::map<std::string, std::string>& scontrol, const WatchRules& r) {
    // Job 12 is listed even when queued is empty, which says that the queue was read and none of
    // its elements were in it.
    SlurmLook seen{at(seconds), {{kJob, queued}}, scontrol};
    WatchDecision d = tarq::decide_watch(elements, seen, book, r);
    // The verdicts are matched to the elements by position. Without this copy the next look would
    // forget when an element's silence began, what scontrol said of it, and that it was judged
    // already.
    for (std::size_t i = 0; i < elements.size(); ++i) elements[i].watch = d.elements.at(i).watch;
    return d;
  }
  std::vector<SlurmElement> elements;
  PortionBook book;
};

// The fates come in the order of the chunks the run was built with, so a test can compare them as
// one list.
std::vector<ElementFate> fates(const WatchDecision& d) {
  std::vector<ElementFate> f;
  for (const auto& v : d.elements) f.push_back(v.fate);
  return f;
}

constexpr ElementFate kWaiting = ElementFate::kWaiting;
constexpr ElementFate kEnded = ElementFate::kEnded;
constexpr ElementFate kStalled = ElementFate::kStalled;

// A reason of None, or none at all, leaves out the parentheses. Text without a JobState, be it
// empty or an error message, reads as a job Slurm no longer knows.
TEST(SlurmDecide, HowAnElementEndedFromScontrol) {
  struct Case {
    const char* shown;
    const char* how;
  } cases[] = {
      {"JobId=14 ArrayJobId=12 ArrayTaskId=2 JobState=NODE_FAIL Reason=NodeDown Dependency=(null)\n",
       "ended NODE_FAIL (NodeDown)"},
      {"JobId=15 JobState=FAILED Reason=NonZeroExitCode ExitCode=1:0\n", "ended FAILED (NonZeroExitCode)"},
      {"JobId=16 JobState=COMPLETED Reason=None\n", "ended COMPLETED"},
      {"JobId=17 JobState=CANCELLED\n", "ended CANCELLED"},
      {"", "ended, no longer known to Slurm"},
      {"slurm_load_jobs error: Invalid job id specified\n", "ended, no longer known to Slurm"},
  };
  for (const Case& c : cases) EXPECT_EQ(tarq::how_element_ended(c.shown), c.how) << c.shown;
}

// Accounting names why, once it holds the element's final state; until then scontrol's word stands.
TEST(SlurmDecide, HowAnElementEndedFromAccounting) {
  // Every row is paired with this same text, so the rows that name another state show that
  // accounting wins over it: the TIMEOUT row gives TIMEOUT, not OUT_OF_MEMORY. The RUNNING row is
  // not final and falls back to this state and reason.
  const char* shown = "JobId=14 JobState=OUT_OF_MEMORY Reason=OutOfMemory\n";
  struct Case {
    // An empty MaxRSS drops the memory part of the message, and an empty ReqMem drops its "of
    // ReqMem". For a FAILED element ended by signal 9 the two are compared: 430796K is past 100M,
    // which is 102400K, so it counts as out of memory, while 3120K does not.
    tarq::SacctRow row;
    const char* how;
  } cases[] = {
      {{"12_2", "OUT_OF_MEMORY", "0:125", "00:00:04", "204800K", "n2", "100M"},
       "ended OUT_OF_MEMORY, out of memory (sacct: exit code 0:125, MaxRSS 204800K of ReqMem 100M)"},
      // Killed by the polling of memory past --mem=100M, which Slurm leaves FAILED.
      {{"12_2", "FAILED", "0:9", "00:00:03", "430796K", "n2", "100M"},
       "ended FAILED, out of memory (sacct: exit code 0:9, MaxRSS 430796K of ReqMem 100M)"},
      {{"12_2", "FAILED", "0:9", "00:00:03", "3120K", "n2", "100M"},  // killed, but well within its memory
       "ended FAILED, failed (sacct: exit code 0:9, MaxRSS 3120K of ReqMem 100M)"},
      {{"12_2", "NODE_FAIL", "0:0", "00:01:00", "", "n2", "100M"}, "ended NODE_FAIL, node failure (sacct: exit code 0:0)"},
      {{"12_2", "TIMEOUT", "0:0", "00:01:00", "3M", "n2", ""},
       "ended TIMEOUT, time limit (sacct: exit code 0:0, MaxRSS 3M)"},
      {{"12_2", "CANCELLED", "0:15", "00:00:01", "", "n2", ""}, "ended CANCELLED, cancelled (sacct: exit code 0:15)"},
      {{"12_2", "FAILED", "1:0", "00:00:01", "", "n2", ""}, "ended FAILED, failed (sacct: exit code 1:0)"},
      {{"12_2", "COMPLETED", "0:0", "00:00:01", "", "n2", ""}, "ended COMPLETED (sacct: exit code 0:0)"},
      {{"12_2", "RUNNING", "0:0", "00:00:01", "", "n2", ""}, "ended OUT_OF_MEMORY (OutOfMemory)"},
  };
  for (const Case& c : cases) EXPECT_EQ(tarq::how_element_ended(shown, &c.row), c.how) << c.row.state;
}

// An element gone from the queue whose end accounting does not hold yet
// waits for it; judged, it is named by what accounting says.
TEST(SlurmDecide, AnElementGoneBeforeItsAccountingWaitsForIt) {
  // This test builds its looks by hand, because Watched::look cannot fill in unsettled or
  // accounted. It does not copy the watch state back either, so both decisions start from the same
  // fresh element.
  Watched run(Chunks{{1, 2}});
  SlurmLook gone{at(3), {{kJob, {}}}, {{"12_1", "JobId=13 JobState=OUT_OF_MEMORY Reason=OutOfMemory\n"}}};
  // Being listed here holds the verdict back even though scontrol already names a final state.
  gone.unsettled = {"12_1"};
  WatchDecision d = tarq::decide_watch(run.elements, gone, run.book, rules(2, 0));
  EXPECT_EQ(fates(d), std::vector<ElementFate>{kWaiting});
  EXPECT_TRUE(d.resubmit.empty());
  gone.unsettled.clear();
  // The row's ReqMem is empty, so the expected message below gives MaxRSS without a limit to
  // compare it with.
  gone.accounted["12_1"] = tarq::SacctRow{"12_1", "OUT_OF_MEMORY", "0:125", "00:00:03", "409600K", "n1", ""};
  d = tarq::decide_watch(run.elements, gone, run.book, rules(2, 0));
  EXPECT_EQ(fates(d), std::vector<ElementFate>{kEnded});
  EXPECT_EQ(d.elements[0].how, "ended OUT_OF_MEMORY, out of memory (sacct: exit code 0:125, MaxRSS 409600K)");
  // Nothing was answered, so the whole chunk goes again, and only now: the waiting look had to
  // leave resubmit empty, or the portions would have been submitted twice.
  EXPECT_EQ(d.resubmit, (std::vector<int>{1, 2}));
}

TEST(SlurmDecide, ANodeLostTakesItsElementsUnansweredPortionsToAResubmission) {
  Watched run(Chunks{{1, 2}, {3, 4}, {5}});
  // This look starts the watch with all three elements in the queue. Nothing has been answered
  // yet, and a pending element waits just like a running one.
  EXPECT_EQ(fates(run.look(0, {{1, "RUNNING"}, {2, "RUNNING"}, {3, "PENDING"}}, {}, rules(2, 0))),
            (std::vector<ElementFate>{kWaiting, kWaiting, kWaiting}));
  run.answer(1, 3);
  run.answer(5, 4);
  // The node of elements 1 and 3 is gone: 1 leaves the queue, 3 had answered all it held.
  WatchDecision d = run.look(6, {{2, "RUNNING"}}, {{"12_1", "JobId=13 JobState=NODE_FAIL Reason=NodeDown\n"}},
                             rules(2, 0));
  // Element 3 ends although scontrol was given no text for it: with its one portion answered there
  // is nothing to explain, hence its empty note below.
  EXPECT_EQ(fates(d), (std::vector<ElementFate>{kEnded, kWaiting, kEnded}));
  // What is missing is the chunk less the answered portions: {1, 2} without 1 leaves 2.
  EXPECT_EQ(d.elements[0].missing, std::vector<int>{2});
  EXPECT_EQ(d.elements[0].note,
            "12_1 ended NODE_FAIL (NodeDown) with 1 of its 2 portions unanswered (log: /run/slurm/logs/12_1.out)");
  EXPECT_TRUE(d.elements[2].missing.empty());
  EXPECT_EQ(d.elements[2].note, "");
  EXPECT_EQ(d.resubmit, std::vector<int>{2});
  EXPECT_FALSE(d.failed);
  // Gone elements are judged once: the next look leaves them be.
  d = run.look(7, {{2, "RUNNING"}}, {}, rules(2, 0));
  // The fate stays kEnded at later looks, so it alone does not mean that something new happened.
  // The empty note and the empty resubmit are what show that portion 2 is not submitted a second
  // time.
  EXPECT_EQ(fates(d), (std::vector<ElementFate>{kEnded, kWaiting, kEnded}));
  EXPECT_EQ(d.elements[0].note, "");
  EXPECT_TRUE(d.resubmit.empty());
}

// With a stall time of 10 s, the answer at 4 s would make the element stalled at 30 s if silence
// ran on through the requeue. Counting from 30 s instead, the look at 42 s would be 12 s in, but
// the repeated answer at 33 s makes it 9 s, so the element still waits.
TEST(SlurmDecide, ARequeuedElementAnsweringTwiceIsWaitedForAndEndsWithNothingMissing) {
  Watched run(Chunks{{1, 2}});
  struct Step {
    double seconds;
    const char* state;  // "" when it has left the queue
    std::vector<std::pair<int, double>> answers;  // landed before this look: portion, when
    ElementFate fate;
  } steps[] = {
      {0, "RUNNING", {}, kWaiting},
      {5, "RUNNING", {{1, 4}}, kWaiting},
      {6, "PENDING", {}, kWaiting},  // requeued: its node went away
      // Running again long after its last answer: its silence counts from now.
      {30, "RUNNING", {}, kWaiting},
      {33, "RUNNING", {{1, 33}}, kWaiting},  // portion 1 answered a second time
      {42, "RUNNING", {}, kWaiting},
      {44, "RUNNING", {{2, 43}}, kWaiting},
      {45, "", {}, kEnded},
  };
  for (const Step& s : steps) {
    // Answers are booked before the look, as if they had landed since the last one. Portion 1
    // comes twice, and the second time changes just its time.
    for (auto [n, when] : s.answers) run.answer(n, when);
    std::map<int, std::string> queued;
    // An empty state leaves the element out of the map, which is how a look tells that it has left
    // the queue.
    if (*s.state != '\0') queued[1] = s.state;
    WatchDecision d = run.look(s.seconds, queued, {}, rules(2, 10));
    EXPECT_EQ(d.elements.at(0).fate, s.fate) << "at " << s.seconds << " s";
    EXPECT_TRUE(d.elements[0].missing.empty()) << s.seconds;
    EXPECT_EQ(d.elements[0].note, "") << s.seconds;
    EXPECT_TRUE(d.resubmit.empty()) << s.seconds;
    EXPECT_FALSE(d.failed) << s.seconds;
  }
}

// The lists of several elements are merged and sorted by portion: element 1 lacks 9 and 11,
// element 2 lacks 3, and the resubmission is 3, 9, 11.
TEST(SlurmDecide, ElementsEndingWithPortionsMissingResubmitThemInOrder) {
  Watched run(Chunks{{9, 10, 11}, {3}, {6, 7}});
  run.look(0, {{1, "RUNNING"}, {2, "RUNNING"}, {3, "RUNNING"}}, {}, rules(2, 0));
  run.answer(10, 1);
  run.answer(7, 2);
  // COMPLETING still counts as being in the queue, so element 3 waits although portion 6 is
  // unanswered.
  WatchDecision d = run.look(3, {{3, "COMPLETING"}},
                             {{"12_1", "JobId=13 JobState=FAILED Reason=NonZeroExitCode\n"},
                              {"12_2", "JobId=14 JobState=TIMEOUT Reason=TimeLimit\n"}},
                             rules(2, 0));
  EXPECT_EQ(fates(d), (std::vector<ElementFate>{kEnded, kEnded, kWaiting}));
  EXPECT_EQ(d.elements[0].missing, (std::vector<int>{9, 11}));
  EXPECT_EQ(d.elements[0].note,
            "12_1 ended FAILED (NonZeroExitCode) with 2 of its 3 portions unanswered (log: /run/slurm/logs/12_1.out)");
  // The word portion follows the size of the chunk, not the number missing: "1 of its 1 portion"
  // here, but "1 of its 2 portions" for element 3 below.
  EXPECT_EQ(d.elements[1].note,
            "12_2 ended TIMEOUT (TimeLimit) with 1 of its 1 portion unanswered (log: /run/slurm/logs/12_2.out)");
  EXPECT_EQ(d.resubmit, (std::vector<int>{3, 9, 11}));
  EXPECT_FALSE(d.failed);
  // One slurmctld already forgot still ends the element, in its own words.
  d = run.look(4, {}, {}, rules(2, 0));
  EXPECT_EQ(d.elements[2].fate, kEnded);
  EXPECT_EQ(d.elements[2].note,
            "12_3 ended, no longer known to Slurm with 1 of its 2 portions unanswered (log: /run/slurm/logs/12_3.out)");
  EXPECT_EQ(d.resubmit, std::vector<int>{6});
}

// On a network file system an element's answers show after it left the
// queue: one that ended COMPLETED wrote them all, so they are waited for; one
// that failed may have written none, so its portions go again at once.
TEST(SlurmDecide, AnElementThatCompletedHasItsLateAnswersWaitedFor) {
  // The four elements cover the cases: 12_1 has one answer late, 12_2 has its only answer late,
  // 12_3 failed, and 12_4 completed but its answer was refused.
  Watched run(Chunks{{1, 2}, {3}, {4}, {5}});
  run.look(0, {{1, "RUNNING"}, {2, "RUNNING"}, {3, "RUNNING"}, {4, "RUNNING"}}, {}, rules(2, 10));
  run.answer(1, 1);
  run.book.refusals[5] = "a root line outside its cube";  // seen, and refused: nothing more is on its way
  std::map<std::string, std::string> gone = {{"12_1", "JobId=13 JobState=COMPLETED Reason=None\n"},
                                             {"12_2", "JobId=14 JobState=COMPLETED Reason=None\n"},
                                             {"12_3", "JobId=15 JobState=FAILED Reason=NonZeroExitCode\n"},
                                             {"12_4", "JobId=16 JobState=COMPLETED Reason=None\n"}};
  WatchDecision d = run.look(2, {}, gone, rules(2, 10));
  EXPECT_EQ(fates(d), (std::vector<ElementFate>{kWaiting, kWaiting, kEnded, kEnded}));
  // Portions 2 and 3 are held back because their elements completed. Portion 5 goes again at once,
  // since its refusal shows that the answer has already arrived.
  EXPECT_EQ(d.resubmit, (std::vector<int>{4, 5}));
  // Later looks run no scontrol of them: what the first said holds.
  run.answer(2, 5);
  // The look passes no scontrol text, so 12_2 can only go on waiting because its watch state still
  // holds COMPLETED. At 30 s it is also well past the stall time of 10 s, which does not apply to
  // an element out of the queue.
  d = run.look(30, {}, {}, rules(2, 10));
  EXPECT_EQ(fates(d), (std::vector<ElementFate>{kEnded, kWaiting, kEnded, kEnded}));
  EXPECT_EQ(d.elements[0].note, "");
  EXPECT_TRUE(d.resubmit.empty());
  // Past the wait, an answer still unseen is lost after all; silence past the stall time made no verdict.
  d = run.look(62.5, {}, {}, rules(2, 10));
  EXPECT_EQ(fates(d), (std::vector<ElementFate>{kEnded, kEnded, kEnded, kEnded}));
  EXPECT_EQ(d.elements[1].note,
            "12_2 ended COMPLETED, its answers unseen 60 s after with 1 of its 1 portion unanswered "
            "(log: /run/slurm/logs/12_2.out)");
  EXPECT_EQ(d.resubmit, std::vector<int>{3});
}

// The stall time is reached at equality: with 4 s an element waits at 3.9 and is cancelled at 4.
// With an answer at 3 s the same limits move to 6.9 and 7.
TEST(SlurmDecide, ARunningElementSilentPastTheStallTimeIsCancelled) {
  struct Case {
    double stall_seconds;
    double answered_at;  // portion 1's answer; negative: none
    double silent_until; // the last look that still waits
    double cancelled_at; // the first look that cancels; negative: none in the hour looked at
    const char* why;
  } cases[] = {
      {4, -1, 3.9, 4, "gave no answer for 4 s, cancelled"},
      {4, 3, 6.9, 7, "gave no answer for 4 s, cancelled"},  // an answer restarts its silence
      {0.5, -1, 0.4, 0.5, "gave no answer for 0.5 s, cancelled"},
      {0, -1, 3600, -1, ""},  // 0: never
  };
  for (const Case& c : cases) {
    Watched run(Chunks{{1, 2}});
    // The silence of an element without answers runs from this look, the first to see it running.
    EXPECT_EQ(run.look(0, {{1, "RUNNING"}}, {}, rules(2, c.stall_seconds)).elements[0].fate, kWaiting);
    if (c.answered_at >= 0) run.answer(1, c.answered_at);
    WatchDecision waiting = run.look(c.silent_until, {{1, "RUNNING"}}, {}, rules(2, c.stall_seconds));
    EXPECT_EQ(waiting.elements[0].fate, kWaiting) << c.stall_seconds << " s, at " << c.silent_until;
    // The row with a stall time of 0 ends here, after still waiting at 3600 s.
    if (c.cancelled_at < 0) continue;
    WatchDecision d = run.look(c.cancelled_at, {{1, "RUNNING"}}, {}, rules(2, c.stall_seconds));
    ASSERT_EQ(d.elements[0].fate, kStalled) << c.stall_seconds << " s, at " << c.cancelled_at;
    // Only the unanswered part of the chunk goes again: {2} when portion 1 had answered, otherwise
    // both.
    std::vector<int> missing = c.answered_at >= 0 ? std::vector<int>{2} : std::vector<int>{1, 2};
    EXPECT_EQ(d.elements[0].missing, missing);
    EXPECT_EQ(d.elements[0].note, std::string("12_1 ") + c.why + " with " + std::to_string(missing.size()) +
                                      " of its 2 portions unanswered (log: /run/slurm/logs/12_1.out)");
    EXPECT_EQ(d.resubmit, missing);
    // Cancelled once: still in the queue while it stops, it is not judged again.
    d = run.look(c.cancelled_at + 1, {{1, "RUNNING"}}, {}, rules(2, c.stall_seconds));
    // Although the queue still shows the element as RUNNING, its fate turns from kStalled to
    // kEnded. kStalled thus comes at one look, and neither the cancelling nor the resubmission is
    // asked for twice.
    EXPECT_EQ(d.elements[0].fate, kEnded);
    EXPECT_TRUE(d.resubmit.empty());
  }
}

// The answer at 1 s makes 4 s of silence at the look at 5 s. An element that has answered
// everything yet does not leave the queue is still cancelled, but with nothing missing there is
// nothing to report or to submit again.
TEST(SlurmDecide, AStalledElementWithEveryPortionAnsweredIsCancelledWithoutANote) {
  Watched run(Chunks{{1}});
  run.look(0, {{1, "RUNNING"}}, {}, rules(2, 4));
  run.answer(1, 1);
  WatchDecision d = run.look(5, {{1, "RUNNING"}}, {}, rules(2, 4));
  EXPECT_EQ(d.elements[0].fate, kStalled);
  EXPECT_TRUE(d.elements[0].missing.empty());
  EXPECT_EQ(d.elements[0].note, "");
  EXPECT_TRUE(d.resubmit.empty());
}

// Pending time is not silence: after 100 s in the queue the count starts at 101 s, when the
// element is first seen running. At 104.5 s it is 3.5 s and at 105 s it reaches the 4 s.
TEST(SlurmDecide, AQueuedElementsSilenceCountsOnlyWhileItRuns) {
  Watched run(Chunks{{1}});
  EXPECT_EQ(run.look(0, {{1, "PENDING"}}, {}, rules(2, 4)).elements[0].fate, kWaiting);
  EXPECT_EQ(run.look(100, {{1, "PENDING"}}, {}, rules(2, 4)).elements[0].fate, kWaiting);
  EXPECT_EQ(run.look(101, {{1, "RUNNING"}}, {}, rules(2, 4)).elements[0].fate, kWaiting);
  EXPECT_EQ(run.look(104.5, {{1, "RUNNING"}}, {}, rules(2, 4)).elements[0].fate, kWaiting);
  EXPECT_EQ(run.look(105, {{1, "RUNNING"}}, {}, rules(2, 4)).elements[0].fate, kStalled);
}

// One retry allows two submissions. Portions 4 and 8 have used both, 9 and 20 have used one, and a
// single portion out of submissions is enough to fail the run.
TEST(SlurmDecide, RetriesExhaustedFailTheRunNamingThePortionsAndResubmitNothing) {
  Watched run(Chunks{{4, 8, 9}, {20}});
  run.book.submitted[4] = 2;
  run.book.submitted[8] = 2;
  // A refusal kept in the book is added to the failure of the portion it belongs to, after the
  // note on its last element.
  run.book.refusals[4] = "gave an answer refused: line 1 is not a root line";
  run.look(0, {{1, "RUNNING"}, {2, "RUNNING"}}, {}, rules(1, 0));
  WatchDecision d = run.look(5, {}, {{"12_1", "JobId=13 JobState=FAILED Reason=NonZeroExitCode\n"}}, rules(1, 0));
  EXPECT_EQ(fates(d), (std::vector<ElementFate>{kEnded, kEnded}));
  std::string note =
      "12_1 ended FAILED (NonZeroExitCode) with 3 of its 3 portions unanswered (log: /run/slurm/logs/12_1.out)";
  // The notes of both elements are still written when the run fails, so what happened to 12_2 is
  // not lost.
  EXPECT_EQ(d.elements[0].note, note);
  EXPECT_EQ(d.elements[1].note,
            "12_2 ended, no longer known to Slurm with 1 of its 1 portion unanswered (log: /run/slurm/logs/12_2.out)");
  ASSERT_TRUE(d.failed);
  EXPECT_EQ(d.failed->kind, tarq::EngineOutcome::kPortionFailed);
  // The failure names the lowest portion that ran out, and the others that did are appended to the
  // text, here portion 8.
  EXPECT_EQ(d.failed->portion, 4);
  EXPECT_EQ(d.failed->failure, "was unanswered after 2 submissions (last: element " + note +
                                   "); its answer was refused: gave an answer refused: line 1 is not a root line"
                                   "; so was portion 8");
  EXPECT_TRUE(d.resubmit.empty());  // 9 and 20 had a submission left, but the run ends
}

// The run fails once a portion's submissions exceed the retries, as the first submission is not a
// retry: with 2 retries, 2 submissions allow another and 3 do not. With 0 retries the first loss
// already fails.
TEST(SlurmDecide, TheLastSubmissionWithinTheRetriesIsStillMade) {
  struct Case {
    int retries;
    int submitted;
    bool fails;
  } cases[] = {{2, 1, false}, {2, 2, false}, {2, 3, true}, {0, 1, true}, {1, 1, false}};
  for (const Case& c : cases) {
    Watched run(Chunks{{7}});
    // Replaces the count of 1 that the constructor gave.
    run.book.submitted[7] = c.submitted;
    // The element is already gone at the very first look. It is judged all the same, without ever
    // having been seen in the queue.
    WatchDecision d = run.look(1, {}, {}, rules(c.retries, 0));
    EXPECT_EQ(d.failed.has_value(), c.fails) << c.retries << " retries, " << c.submitted << " submissions";
    EXPECT_EQ(d.resubmit, c.fails ? std::vector<int>{} : std::vector<int>{7}) << c.retries << ", " << c.submitted;
    if (!c.fails) continue;
    EXPECT_EQ(d.failed->failure, "was unanswered after " + std::to_string(c.retries + 1) +
                                     (c.retries == 0 ? " submission" : " submissions") + " (last: element 12_1 ended, no longer known to Slurm with 1 of "
                                     "its 1 portion unanswered (log: /run/slurm/logs/12_1.out))");
  }
}

// The arrays decision, look by look: jobs 12, 13, ... with these elements queued.
struct Arrays {
  // Plays the part of the caller between looks: it stores raised throttles and adds the array that
  // the decision asks for. Later decisions depend on both, so the steps of a test must run in
  // order on one Arrays. The number of waiting chunks is not tracked here; each step gives it.
  tarq::ArrayDecision look(const std::map<long, std::map<int, std::string>>& queued, std::size_t waiting,
                           int largest, int max_running, std::size_t retries = 0) {
    SlurmLook seen{at(0), queued, {}};
    // The order of the counts differs: decide_arrays takes the retries before the waiting chunks,
    // while look takes waiting first so that retries can default to 0.
    tarq::ArrayDecision d = tarq::decide_arrays(arrays, seen, retries, waiting, tarq::ArrayRules{largest, max_running});
    // Without this a throttle raised once would be raised again at the next look, since it is
    // compared with what the array is recorded as having.
    for (auto& array : arrays)
      if (auto raised = d.raised_throttles.find(array.job); raised != d.raised_throttles.end())
        array.throttle = raised->second;
    // The job number is taken before the array is added, so an empty list gives 12, then 13 and
    // 14.
    if (d.next_elements > 0) arrays.push_back({kJob + static_cast<long>(arrays.size()), d.next_throttle});
    return d;
  }
  std::vector<tarq::SubmittedArray> arrays;
};

// Running elements get the lowest numbers: elements(4, 45) has 1 to 4 running and 5 to 49 pending,
// a full array of 49. With no elements at all the map is empty.
std::map<int, std::string> elements(int running, int pending) {
  std::map<int, std::string> e;
  for (int i = 1; i <= running; ++i) e[i] = "RUNNING";
  for (int i = running + 1; i <= running + pending; ++i) e[i] = "PENDING";
  return e;
}

TEST(SlurmDecide, TheElementsGoneWithPortionsUnansweredAreTheOnesToAskAbout) {
  Watched w({{1, 2}, {3, 4}, {5, 6}, {7}});
  w.answer(3, 1);
  w.answer(4, 1);
  // Index 3 is element 12_4. Its portion 7 is still unanswered, so this flag alone keeps it out of
  // the list.
  w.elements[3].watch.ended = true;  // judged at an earlier look
  SlurmLook seen{at(2), {{kJob, {{1, "RUNNING"}}}}, {}};
  EXPECT_EQ(tarq::elements_gone(w.elements, seen, w.book.unanswered), std::vector<std::string>{"12_3"})
      << "12_1 is queued, 12_2 has nothing left, 12_4 was judged already";
  // A look without job 12 counts all its elements as gone, so 12_1 joins the list.
  SlurmLook unseen{at(2), {}, {}};
  EXPECT_EQ(tarq::elements_gone(w.elements, unseen, w.book.unanswered), (std::vector<std::string>{"12_1", "12_3"}));
}

// Recorded, verified and settled answers close the portion and clear an older refusal. A refused
// one leaves it open and replaces the refusal. Held and unequal answers leave it open too, but
// take it from its element and give the submission back, from 1 to 0, so comparing nodes does not
// use up a retry.
TEST(SlurmDecide, AnAnswerIsBookedByHowItsAttemptEnded) {
  using tarq::AttemptEnd;
  struct Case {
    const char* name;
    std::optional<AttemptEnd> end;  // none: a second answer
    bool unanswered, leaves;
    int submitted;
    const char* refusal;  // what the book holds for portion 1 after
  } cases[] = {
      {"recorded", AttemptEnd::recorded(), false, false, 1, nullptr},
      {"verified", AttemptEnd::recorded("verified: node n2 gave the same bytes"), false, false, 1, nullptr},
      {"settled", AttemptEnd::settled("node n1 disagreed"), false, false, 1, nullptr},
      {"refused", AttemptEnd::refused("line 2 is no root line"), true, false, 1, "line 2 is no root line"},
      {"held", AttemptEnd::held("kept to compare"), true, true, 0, nullptr},
      {"unequal", AttemptEnd::unequal("differs"), true, true, 0, nullptr},
      {"second answer", std::nullopt, true, false, 1, "refused before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w({{1, 2}});
    w.book.refusals[1] = "refused before";
    // A null end stands for a second answer: it changes the time of the answer and leaves the rest
    // of the book as it was.
    tarq::AnswerFate fate = tarq::book_answer(w.book, 1, c.end ? &*c.end : nullptr, at(5));
    EXPECT_EQ(w.book.unanswered.count(1) != 0, c.unanswered);
    EXPECT_EQ(fate.leaves_element, c.leaves);
    EXPECT_EQ(w.book.submitted[1], c.submitted);
    // The time is booked in every case, even for a refused answer, and it is the time from which
    // the watch counts silence.
    EXPECT_EQ(w.book.answered_at[1], at(5));
    auto refusal = w.book.refusals.find(1);
    EXPECT_EQ(refusal == w.book.refusals.end() ? nullptr : refusal->second.c_str(), nullptr == c.refusal ? nullptr : refusal->second.c_str());
    if (c.refusal != nullptr) {
      ASSERT_NE(refusal, w.book.refusals.end());
      EXPECT_EQ(refusal->second, c.refusal);
    }
    EXPECT_EQ(w.book.unanswered.count(2), 1u) << "the other portion of its chunk is not touched";
  }
}

// The limit counts the chunks returned, not those looked at: with a limit of 2, {1, 2} shrinks to
// {1}, {3} is dropped without counting, and {4, 5} is the second. A limit beyond the queue takes
// what is there, and an empty queue gives nothing.
TEST(SlurmDecide, ChunksTakenLeaveOutWhatWasAnsweredMeanwhile) {
  std::deque<std::vector<int>> queue = {{1, 2}, {3}, {4, 5}, {6}};
  std::set<int> unanswered = {1, 4, 5, 6};
  EXPECT_EQ(tarq::take_chunks(queue, 2, unanswered), (Chunks{{1}, {4, 5}})) << "chunk {3} is answered: dropped";
  EXPECT_EQ(queue, (std::deque<std::vector<int>>{{6}}));
  EXPECT_EQ(tarq::take_chunks(queue, 5, unanswered), (Chunks{{6}}));
  EXPECT_EQ(tarq::take_chunks(queue, 5, unanswered), Chunks{});
}

// The 120 chunks go as 49, 49 and 22. The next array waits until no element of any earlier one is
// pending, even when the pending one was requeued from job 12 after job 13 had fully started. A
// throttle of 0 means none, so no share is worked out.
TEST(SlurmDecideArrays, ChunksGoInTurnEachArrayWithinTheLimit) {
  struct Step {
    const char* what;
    std::map<long, std::map<int, std::string>> queued;
    std::size_t waiting;
    int next_elements;
  } steps[] = {
      {"the first array at once", {}, 120, 49},
      {"its elements pending: the next waits", {{12, elements(4, 45)}}, 71, 0},
      {"one pending still", {{12, elements(48, 1)}}, 71, 0},
      {"all started: the next array", {{12, elements(49, 0)}}, 71, 49},
      {"a requeued element of an older array holds the next back", {{12, {{3, "PENDING"}}}, {13, elements(8, 0)}}, 22, 0},
      {"the last, smaller", {{12, elements(2, 0)}, {13, elements(40, 0)}}, 22, 22},
      {"nothing left", {{14, elements(22, 0)}}, 0, 0},
  };
  Arrays run;
  for (const Step& s : steps) {
    tarq::ArrayDecision d = run.look(s.queued, s.waiting, 49, 0);
    EXPECT_EQ(d.next_elements, s.next_elements) << s.what;
    EXPECT_EQ(d.next_throttle, 0) << s.what;
    EXPECT_FALSE(d.next_is_retry) << s.what;
    EXPECT_TRUE(d.raised_throttles.empty()) << s.what;
  }
}

// The limit of 4 running elements covers all arrays together. With 3 of job 12 running, job 13
// starts with a throttle of 1. When job 12 is down to 1 it is raised to 3, and when job 12 is gone
// to 4. With none free, the next array is not submitted at all.
TEST(SlurmDecideArrays, TheThrottleIsSharedByTheArraysAndGrowsAsOlderElementsEnd) {
  struct Step {
    const char* what;
    std::map<long, std::map<int, std::string>> queued;
    std::size_t waiting;
    int next_elements, next_throttle;
    std::map<long, int> raised;
  } steps[] = {
      {"the first array takes the whole throttle", {}, 30, 10, 4, {}},
      {"pending behind its throttle", {{12, elements(4, 6)}}, 20, 0, 0, {}},
      {"all started, the throttle full: the next waits", {{12, elements(4, 0)}}, 20, 0, 0, {}},
      {"one ended: the next array gets the free one", {{12, elements(3, 0)}}, 20, 10, 1, {}},
      {"two more ended: its share grows", {{12, elements(1, 0)}, {13, elements(1, 9)}}, 10, 0, 0, {{13, 3}}},
      {"as it is: nothing to raise", {{12, elements(1, 0)}, {13, elements(3, 6)}}, 10, 0, 0, {}},
      {"the older array gone: the whole throttle", {{13, elements(3, 6)}}, 10, 0, 0, {{13, 4}}},
      {"the last array, the share left", {{13, elements(3, 0)}}, 10, 10, 1, {}},
  };
  Arrays run;
  for (const Step& s : steps) {
    // The steps share one run: the step that raises nothing does so because the 3 granted just
    // before is already recorded for job 13.
    tarq::ArrayDecision d = run.look(s.queued, s.waiting, 10, 4);
    EXPECT_EQ(d.next_elements, s.next_elements) << s.what;
    EXPECT_EQ(d.next_throttle, s.next_throttle) << s.what;
    EXPECT_EQ(d.raised_throttles, s.raised) << s.what;
  }
  // Three arrays of 10 used up the 30 chunks, as jobs 12, 13 and 14.
  EXPECT_EQ(run.arrays.size(), 3u);
}

// Retries do not wait for pending elements as new chunks do. Their throttle is the free share, 4
// less 2 running makes 2, but at least 1, because 0 would mean no throttle. The array limit still
// holds: of 60 retries 49 go now.
TEST(SlurmDecideArrays, PortionsSubmittedAgainGoAtOnceBeforeTheChunksInTurn) {
  struct Step {
    const char* what;
    std::map<long, std::map<int, std::string>> queued;
    std::size_t retries, waiting;
    int max_running;
    int next_elements, next_throttle;
    bool retry;
  } steps[] = {
      {"a retry beside pending elements goes now", {{12, elements(3, 20)}}, 1, 10, 0, 1, 0, true},
      {"the throttle's free share", {{12, elements(2, 20)}}, 1, 10, 4, 1, 2, true},
      {"at least one when the throttle is full", {{12, elements(4, 20)}}, 3, 10, 4, 3, 1, true},
      {"within the limit, the rest at the next look", {{12, elements(4, 20)}}, 60, 10, 0, 49, 0, true},
      {"before the next chunks", {{12, elements(3, 0)}}, 2, 10, 0, 2, 0, true},
  };
  for (const Step& s : steps) {
    Arrays run;
    // Each step starts anew with job 12 already submitted, unlike the tests above, where one run
    // goes through all the steps.
    run.arrays = {{12, s.max_running}};
    tarq::ArrayDecision d = run.look(s.queued, s.waiting, 49, s.max_running, s.retries);
    EXPECT_EQ(d.next_elements, s.next_elements) << s.what;
    EXPECT_EQ(d.next_throttle, s.next_throttle) << s.what;
    EXPECT_EQ(d.next_is_retry, s.retry) << s.what;
    EXPECT_TRUE(d.raised_throttles.empty()) << s.what;
  }
}

// At the first look both arrays have pending elements, so neither is raised. Once job 13 has
// started its only element, job 12 alone is still starting some and gets the 4 less the 1 that job
// 13 runs, which is 3.
TEST(SlurmDecideArrays, NoThrottleIsRaisedWhileTwoArraysStartElements) {
  Arrays run;
  run.arrays = {{12, 2}, {13, 1}};
  tarq::ArrayDecision d = run.look({{12, elements(1, 5)}, {13, elements(0, 1)}}, 0, 49, 4);
  EXPECT_TRUE(d.raised_throttles.empty());
  d = run.look({{12, elements(1, 5)}, {13, elements(1, 0)}}, 0, 49, 4);
  EXPECT_EQ(d.raised_throttles, (std::map<long, int>{{12, 3}}));
}

}  // namespace

// Nodes are numbered from 1 in the order they are first named, and asking again gives the same
// number. Here 1 is n3 and 2 is n1, so the excluded names come as n3,n1, by number and not by
// alphabet.
TEST(SlurmDecideVerify, PortionsPutBackGoInOneArrayForEachSetOfNodesThatAnswered) {
  tarq::SlurmNodes nodes;
  EXPECT_EQ(nodes.id_of("n3"), 1);
  EXPECT_EQ(nodes.id_of("n1"), 2);
  EXPECT_EQ(nodes.id_of("n3"), 1);
  EXPECT_EQ(nodes.id_of("n2"), 3);
  EXPECT_EQ(nodes.name_of(2), "n1");
  EXPECT_THROW(nodes.name_of(4), std::out_of_range);
  EXPECT_THROW(nodes.name_of(0), std::out_of_range);

  // The batches go by the set of nodes, whatever order they answered in: portion 6 with {2, 1} and
  // portion 7 with {1, 2} share one array.
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::vector<int>>> put_back;
    std::vector<std::pair<std::string, std::vector<int>>> batches;  // exclude option, portions
  } cases[] = {
      {"nothing put back", {}, {}},
      {"held on one node", {{4, {1}}, {9, {1}}}, {{"--exclude=n3", {4, 9}}}},
      {"held on two nodes, and a disagreement to settle",
       {{4, {1}}, {5, {2}}, {6, {2, 1}}, {7, {1, 2}}, {8, {1}}},
       {{"--exclude=n3", {4, 8}}, {"--exclude=n1", {5}}, {"--exclude=n3,n1", {6, 7}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::vector<int>>> got;
    for (const tarq::VerifyBatch& b : tarq::verify_batches(c.put_back, nodes))
      got.emplace_back(tarq::exclude_option(b.excluded), b.portions);
    EXPECT_EQ(got, c.batches);
  }
}

TEST(SlurmDecideVerify, ThePortionsPutBackAreTakenFromTheSourceWithTheirNodes) {
  // The source starts without portions of its own, so what is taken from it below can only have
  // been put back.
  tarq::PortionSource source(std::vector<int>{});
  source.again(4, {1});
  source.again(7, {2, 1});
  using PutBack = std::vector<std::pair<int, std::vector<int>>>;
  EXPECT_EQ(tarq::put_back_portions(source), (PutBack{{4, {1}}, {7, {2, 1}}}));
  // Taking the portions removes them from the source, so a second call does not give them out
  // twice.
  EXPECT_EQ(tarq::put_back_portions(source), PutBack{});
  // Node 0 stands for an unknown node, as real numbers start at 1. Without a name there is nothing
  // to exclude, and the portion could land on the same node again, so it is an error that names
  // the portion.
  source.again(9, {0});
  try {
    tarq::put_back_portions(source);
    ADD_FAILURE() << "a portion answered on no known node was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "portion 9 cannot be verified: the log of the element that answered it names no node");
  }
}

// Output that names no node counts as 0, which queue_retries below takes as a cluster of unknown
// size.
TEST(SlurmDecideVerify, NodesCountedFromScontrol) {
  EXPECT_EQ(tarq::count_slurm_nodes(""), 0);
  EXPECT_EQ(tarq::count_slurm_nodes("NodeName=n1 Arch=x86_64 CoresPerSocket=1\nNodeName=n2 Arch=x86_64\n"
                                    "NodeName=n3 Arch=x86_64\n"),
            3);
  EXPECT_EQ(tarq::count_slurm_nodes("No nodes in the system\n"), 0);
}

// The node an element gone from the queue ran on, for its portions' retry
// to keep off: accounting's, else scontrol's, else none.
TEST(SlurmDecideRetry, AGoneElementNamesTheNodeSlurmSaysItRanOn) {
  struct Case {
    const char* name;
    // The first row also has ReqNodeList and ExcNodeList, whose names end in the same letters, so
    // the field has to be matched as a whole: n3, not n1. A value of (null) means no node.
    const char* scontrol;
    const char* accounted_nodes;  // nullptr: accounting is off
    const char* node;
  } cases[] = {
      {"scontrol", "JobId=13 JobState=FAILED Reason=NonZeroExitCode ReqNodeList=(null) ExcNodeList=n1 NodeList=n3\n",
       nullptr, "n3"},
      {"never started", "JobId=13 JobState=CANCELLED Reason=None NodeList=(null)\n", nullptr, ""},
      {"forgotten", "", nullptr, ""},
      {"accounting", "JobId=13 JobState=FAILED NodeList=n3\n", "n2", "n2"},
      {"accounting, none assigned", "JobId=13 JobState=FAILED NodeList=n3\n", "None assigned", "n3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watched run(Chunks{{1, 2}});
    SlurmLook seen{at(1), {{kJob, {}}}, {{"12_1", c.scontrol}}};
    // With accounting off the map has no entry for the element, and scontrol's node is used. The
    // same happens for "None assigned", which is not a node name.
    if (c.accounted_nodes != nullptr)
      seen.accounted["12_1"] = tarq::SacctRow{"12_1", "FAILED", "1:0", "00:00:01", "", c.accounted_nodes, ""};
    WatchDecision d = tarq::decide_watch(run.elements, seen, run.book, rules(2, 0));
    EXPECT_EQ(d.elements.at(0).missing, (std::vector<int>{1, 2}));
    EXPECT_EQ(d.elements.at(0).node, c.node);
  }
}

// Portions are grouped by the set of nodes they failed on, then cut into chunks. The exclusion is
// dropped when the set is as large as the cluster, since no node would be left to run on: with two
// nodes, portion 5 may go anywhere while portion 6 still avoids n1. A count of 0 excludes nothing.
TEST(SlurmDecideRetry, PortionsSubmittedAgainAreKeptOffTheNodesTheyFailedOnWhileOthersAreLeft) {
  using Queued = std::vector<std::pair<std::string, Chunks>>;  // exclude option ("" none) and chunks, in order
  using FailedOn = std::map<int, std::set<std::string>>;
  struct Case {
    const char* name;
    // In the last row a queued group for n1 takes in portion 7 as a chunk of its own: the waiting
    // chunk {1} is not filled up, although the chunk size is 2.
    Queued before;
    std::vector<int> portions;
    FailedOn failed_on;
    int cluster_nodes;
    int chunk;
    Queued after;
  } cases[] = {
      {"no node known", {}, {1, 2, 3}, {}, 4, 2, {{"", {{1, 2}, {3}}}}},
      {"one node", {}, {1, 2, 3}, {{1, {"n1"}}, {2, {"n1"}}, {3, {"n1"}}}, 4, 2,
       {{"--exclude=n1", {{1, 2}, {3}}}}},
      {"two nodes, gathered apart", {}, {1, 2, 3, 4}, {{1, {"n1"}}, {2, {"n2"}}, {3, {"n1"}}}, 4, 2,
       {{"--exclude=n1", {{1, 3}}}, {"--exclude=n2", {{2}}}, {"", {{4}}}}},
      {"failed on two, kept off both", {}, {5}, {{5, {"n2", "n1"}}}, 3, 1, {{"--exclude=n1,n2", {{5}}}}},
      {"as many as the cluster has: any node", {}, {5, 6}, {{5, {"n1", "n2"}}, {6, {"n1"}}}, 2, 1,
       {{"", {{5}}}, {"--exclude=n1", {{6}}}}},
      {"one node, a cluster of one", {}, {5}, {{5, {"n1"}}}, 1, 1, {{"", {{5}}}}},
      {"nodes not counted", {}, {5}, {{5, {"n1"}}}, 0, 1, {{"", {{5}}}}},
      {"joins the chunks queued off the same nodes", {{"--exclude=n1", {{1}}}, {"", {{2}}}}, {7, 8},
       {{7, {"n1"}}, {8, {"n3"}}}, 4, 2, {{"--exclude=n1", {{1}, {7}}}, {"", {{2}}}, {"--exclude=n3", {{8}}}}},
  };
  // A group without excluded nodes is shown as an empty text, matching the tables, instead of as
  // an option with no names.
  auto option = [](const std::vector<std::string>& nodes) { return nodes.empty() ? "" : tarq::exclude_option(nodes); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<tarq::RetryChunks> queue;
    for (const auto& [excluded, chunks] : c.before) {
      tarq::RetryChunks& q = queue.emplace_back();
      // Takes the text after the equals sign as a single node name, so a row's queue before may
      // exclude one node per group, not a list.
      if (!excluded.empty()) q.excluded = {excluded.substr(excluded.find('=') + 1)};
      q.chunks.assign(chunks.begin(), chunks.end());
    }
    tarq::queue_retries(queue, c.portions, c.failed_on, c.cluster_nodes, c.chunk);
    Queued got;
    std::size_t chunks = 0;
    for (const tarq::RetryChunks& q : queue) {
      got.emplace_back(option(q.excluded), Chunks(q.chunks.begin(), q.chunks.end()));
      chunks += q.chunks.size();
    }
    EXPECT_EQ(got, c.after);
    // Counts chunks over all groups, not portions or groups: the last row has three groups and
    // four chunks.
    EXPECT_EQ(tarq::retry_chunks_waiting(queue), chunks);
  }
}

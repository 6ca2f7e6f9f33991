// What the local pool decides, apart from the processes, pipes and signals
// that carry it out: which slot runs which portion, what a long-lived worker
// is sent ahead, when a worker is started in a slot, whether a failed attempt
// is retried or ends the run, and when a slot rests. A function of the events
// it is told and the time it is given, so that it can be tried without a
// process.
#ifndef TARQ_LOCAL_DECIDE_H
#define TARQ_LOCAL_DECIDE_H

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engines/engine.h"
#include "engines/portion_source.h"

namespace tarq {

// "slot 3": a worker slot of the pool, from 1, where its attempts ran.
inline std::string attempt_place_local(int slot) { return "slot " + std::to_string(slot); }
inline VerifyPlaces local_places() { return VerifyPlaces{"slot", attempt_place_local}; }

using LocalClock = std::chrono::steady_clock;

struct Attempt {
  int number = 0;
  int tries = 0;  // attempts made before this one
  // Slots whose answer is kept to compare: it goes to none of them.
  std::vector<int> excluded_slots;
  // Slots where earlier attempts failed: it goes elsewhere while it can.
  std::vector<int> failed_slots;

  bool may_run_on(int slot) const;
};

struct LocalRules {
  int jobs = 1;
  int retries = 2;  // further attempts after a failed one
  bool long_lived = false;
  double timeout_seconds = 0;  // 0: no limit
};

// A worker to start in a slot: for one attempt, or long-lived (no attempt).
struct StartOrder {
  int slot = 0;
  std::optional<Attempt> attempt;
};

// What becomes of a failed attempt.
struct FailureVerdict {
  AttemptEnd end;     // for its row: the run's own stop once the run is stopping
  bool stop = false;  // the run ends now, as outcome() says
  std::string note;   // non-empty: the slot rests, and the user is told this
};

class LocalDecide {
 public:
  // Workers that are still running when the run stops get this long after
  // SIGTERM before SIGKILL.
  static constexpr std::chrono::seconds kStopDeadline{2};
  // A slot whose attempts at this many portions in a row failed rests, first
  // for kFirstRest, twice as long each time after, at most kLongestRest.
  static constexpr int kFailuresBeforeRest = 5;
  static constexpr std::chrono::seconds kFirstRest{1};
  static constexpr std::chrono::seconds kLongestRest{32};

  // source outlives the decide step.
  LocalDecide(LocalRules rules, PortionSource& source);

  // The workers to start now, each in a free slot with something to run;
  // none once the run is stopping.
  std::vector<StartOrder> starts(LocalClock::time_point now);
  // Long-lived: the attempts to send ahead now to the worker in slot, which
  // holds `unanswered` lines not yet answered.
  std::vector<Attempt> lines_for(int slot, int unanswered, LocalClock::time_point now);
  // Long-lived: whether a worker without a line to answer is to have its
  // input closed, so that it ends.
  bool input_done() const { return work_left() == 0; }

  // A start order was carried out, or cannot be: its worker runs, or failed to start.
  void started() { --in_flight_; }
  // Start orders dropped before being carried out, at a stop.
  void cancelled(int orders) { in_flight_ -= orders; }
  // The slot's worker ended: another may start there.
  void slot_free(int slot) { free_slots_.push_back(slot); }
  // Lines a long-lived worker was sent and never began, in order: tried
  // again first, as if never handed out.
  void untried(const std::deque<Attempt>& lines);

  // An attempt of slot failed, for this reason; last_stderr_line is its
  // worker's last line on stderr, for the run's failure.
  FailureVerdict attempt_failed(const Attempt& attempt, int slot, std::string failure, AttemptEnd end,
                                const std::string& last_stderr_line, LocalClock::time_point now);
  // An answer of slot to portion n was taken: the slot's run of failures is
  // over, and the portion's, unless the sink put it back in the source to be
  // computed again.
  void answered(int slot, int n, bool put_back);

  // The run ends: each returns false when it was ending already.
  bool start_failed(LocalClock::time_point now);
  bool answer_stops_run(int portion, std::string why, LocalClock::time_point now);
  bool interrupted(int signal, LocalClock::time_point now);

  bool stopping() const { return stopping_; }
  const EngineOutcome& outcome() const { return outcome_; }
  // Whether the run is over, once no worker runs and no answer is being judged.
  bool over() const { return in_flight_ == 0 && (stopping_ || work_left() == 0); }

  // When an attempt that began then is stopped; none without a limit.
  std::optional<LocalClock::time_point> attempt_deadline(LocalClock::time_point began) const;
  // Whether the workers still running after a stop are to be killed now; true once.
  bool stop_deadline_passed(LocalClock::time_point now);
  // The next time something is due that no event will announce: the stop
  // deadline, or a slot's rest ending.
  std::optional<LocalClock::time_point> next_due(LocalClock::time_point now) const;

 private:
  struct SlotRecord {
    std::vector<int> failing;  // the portions it failed since it last answered
    LocalClock::time_point rests_until{};
    LocalClock::duration next_rest = kFirstRest;
  };

  bool begin_stop(EngineOutcome outcome, LocalClock::time_point now);
  long long work_left() const { return static_cast<long long>(pending_.size()) + source_.left(); }
  bool fits(const Attempt& a, int slot) const;
  bool offers(int slot) const;
  std::optional<int> take_free_slot(LocalClock::time_point now);
  std::optional<Attempt> next_attempt(int slot);
  std::optional<Attempt> handed(std::optional<PortionSource::Handed> n) const;
  int lines_ahead() const;
  std::string rest(int slot, LocalClock::time_point now);
  SlotRecord& record_of(int slot) { return slots_[static_cast<std::size_t>(slot - 1)]; }
  bool resting(int slot, LocalClock::time_point now) const {
    return now < slots_[static_cast<std::size_t>(slot - 1)].rests_until;
  }

  LocalRules rules_;
  PortionSource& source_;
  std::deque<Attempt> pending_;  // retries and lines put back
  // The slots where each portion failed, while it is still to be recorded.
  std::unordered_map<int, std::vector<int>> failed_on_;
  std::vector<int> free_slots_;  // slots without a worker, the lowest last
  std::vector<SlotRecord> slots_;
  int in_flight_ = 0;            // start orders not yet carried out
  bool stopping_ = false;
  std::optional<LocalClock::time_point> stop_deadline_;
  EngineOutcome outcome_;
};

// The milliseconds a wait may last from now so as to be back by due, and at
// most a second, so that progress is logged while nothing happens.
int wait_milliseconds(LocalClock::time_point now, std::optional<LocalClock::time_point> due);

}  // namespace tarq

#endif

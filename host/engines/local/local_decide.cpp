#include "engines/local/local_decide.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "sys/posix.h"

namespace tarq {

namespace {

// Lines a long-lived worker is sent ahead, so that it never waits for the
// host between portions: while much is left, up to the most, half of them
// in each write, so that one write and one wake-up of the worker serve many
// short portions; near the end the fewest, so that no worker holds portions that
// idle ones could run.
constexpr int kFewestLinesAhead = 2;
constexpr int kMostLinesAhead = 32;

bool holds(const std::vector<int>& slots, int slot) { return std::find(slots.begin(), slots.end(), slot) != slots.end(); }

}  // namespace

bool Attempt::may_run_on(int slot) const { return !holds(excluded_slots, slot); }

LocalDecide::LocalDecide(LocalRules rules, PortionSource& source)
    : rules_(rules), source_(source), slots_(static_cast<std::size_t>(rules.jobs)) {
  for (int slot = rules_.jobs; slot >= 1; --slot) free_slots_.push_back(slot);
}

// A retry goes back to a slot where it failed only once it failed on every
// slot it may run on.
bool LocalDecide::fits(const Attempt& a, int slot) const {
  if (!a.may_run_on(slot)) return false;
  if (!holds(a.failed_slots, slot)) return true;
  for (int other = 1; other <= rules_.jobs; ++other)
    if (a.may_run_on(other) && !holds(a.failed_slots, other)) return false;
  return true;
}

bool LocalDecide::offers(int slot) const {
  return std::any_of(pending_.begin(), pending_.end(), [&](const Attempt& a) { return fits(a, slot); }) ||
         source_.offers(slot);
}

// The lowest free slot, not resting, with something to run, taken.
std::optional<int> LocalDecide::take_free_slot(LocalClock::time_point now) {
  for (auto s = free_slots_.rbegin(); s != free_slots_.rend(); ++s) {
    if (resting(*s, now) || !offers(*s)) continue;
    int slot = *s;
    free_slots_.erase(std::next(s).base());
    return slot;
  }
  return std::nullopt;
}

// A retry first, then a portion not yet tried.
std::optional<Attempt> LocalDecide::next_attempt(int slot) {
  for (auto a = pending_.begin(); a != pending_.end(); ++a) {
    if (!fits(*a, slot)) continue;
    Attempt retry = std::move(*a);
    pending_.erase(a);
    return retry;
  }
  return handed(source_.next(slot));
}

std::optional<Attempt> LocalDecide::handed(std::optional<PortionSource::Handed> n) const {
  if (!n) return std::nullopt;
  Attempt first{n->portion, 0, std::move(n->excluded_slots), {}};
  if (auto failed = failed_on_.find(first.number); failed != failed_on_.end()) first.failed_slots = failed->second;
  return first;
}

std::vector<StartOrder> LocalDecide::starts(LocalClock::time_point now) {
  std::vector<StartOrder> orders;
  if (stopping_) return orders;
  // Long-lived: a fresh worker for each portion no waiting one will take:
  // those still waiting were offered nothing, and a portion put back for
  // another slot goes to a slot it may run on.
  while (!rules_.long_lived || work_left() > in_flight_) {
    std::optional<int> slot = take_free_slot(now);
    if (!slot) break;
    orders.push_back(StartOrder{*slot, rules_.long_lived ? std::nullopt : next_attempt(*slot)});
    ++in_flight_;
  }
  return orders;
}

int LocalDecide::lines_ahead() const {
  return static_cast<int>(std::clamp<long long>(work_left() / rules_.jobs, kFewestLinesAhead, kMostLinesAhead));
}

std::vector<Attempt> LocalDecide::lines_for(int slot, int unanswered, LocalClock::time_point now) {
  std::vector<Attempt> lines;
  int ahead = lines_ahead();
  if (stopping_ || resting(slot, now) || unanswered > ahead / 2) return lines;
  lines.reserve(static_cast<std::size_t>(ahead - unanswered));
  for (; unanswered < ahead; ++unanswered) {
    std::optional<Attempt> a = next_attempt(slot);
    if (!a) break;
    lines.push_back(std::move(*a));
  }
  return lines;
}

void LocalDecide::untried(const std::deque<Attempt>& lines) {
  if (stopping_) return;
  for (auto a = lines.rbegin(); a != lines.rend(); ++a) pending_.push_front(*a);
}

FailureVerdict LocalDecide::attempt_failed(const Attempt& attempt, int slot, std::string failure, AttemptEnd end,
                                           const std::string& last_stderr_line, LocalClock::time_point now) {
  if (stopping_) return FailureVerdict{AttemptEnd::stopped(), false, ""};
  FailureVerdict verdict{std::move(end), false, ""};
  SlotRecord& record = record_of(slot);
  if (!holds(record.failing, attempt.number)) record.failing.push_back(attempt.number);
  if (static_cast<int>(record.failing.size()) >= kFailuresBeforeRest) verdict.note = rest(slot, now);
  if (attempt.tries < rules_.retries) {
    std::vector<int>& failed = failed_on_[attempt.number];
    if (!holds(failed, slot)) failed.push_back(slot);
    pending_.push_front(Attempt{attempt.number, attempt.tries + 1, attempt.excluded_slots, failed});
    return verdict;
  }
  if (!last_stderr_line.empty()) failure += ": " + last_stderr_line;
  EngineOutcome failed;
  failed.kind = EngineOutcome::kPortionFailed;
  failed.portion = attempt.number;
  failed.failure = attempt.tries == 0 ? "failed on its only attempt: " + failure
                                      : "failed on all " + std::to_string(attempt.tries + 1) +
                                            " attempts; the last one " + failure;
  verdict.stop = begin_stop(std::move(failed), now);
  return verdict;
}

std::string LocalDecide::rest(int slot, LocalClock::time_point now) {
  SlotRecord& record = record_of(slot);
  LocalClock::duration length = record.next_rest;
  record.rests_until = now + length;
  record.next_rest = std::min<LocalClock::duration>(length * 2, kLongestRest);
  std::string note = attempt_place_local(slot) + " failed " + std::to_string(record.failing.size()) +
                     " portions in a row; it rests for " +
                     seconds_text(std::chrono::duration<double>(length).count()) + " s";
  record.failing.clear();
  return note;
}

void LocalDecide::answered(int slot, int n, bool put_back) {
  if (!put_back) {
    failed_on_.erase(n);
  } else if (std::optional<Attempt> again = handed(source_.next(0))) {
    // Taken from the source at once, so that it too keeps away from the slots it failed on.
    pending_.push_back(std::move(*again));
  }
  SlotRecord& record = record_of(slot);
  record.failing.clear();
  record.next_rest = kFirstRest;
}

bool LocalDecide::begin_stop(EngineOutcome outcome, LocalClock::time_point now) {
  if (stopping_) return false;
  stopping_ = true;
  outcome_ = std::move(outcome);
  pending_.clear();
  stop_deadline_ = now + kStopDeadline;
  return true;
}

bool LocalDecide::start_failed(LocalClock::time_point now) { return begin_stop(EngineOutcome{}, now); }

bool LocalDecide::answer_stops_run(int portion, std::string why, LocalClock::time_point now) {
  EngineOutcome stopped;
  stopped.kind = EngineOutcome::kStopped;
  stopped.portion = portion;
  stopped.failure = std::move(why);
  return begin_stop(std::move(stopped), now);
}

bool LocalDecide::interrupted(int signal, LocalClock::time_point now) {
  EngineOutcome interrupted;
  interrupted.kind = EngineOutcome::kInterrupted;
  interrupted.signal = signal;
  return begin_stop(std::move(interrupted), now);
}

std::optional<LocalClock::time_point> LocalDecide::attempt_deadline(LocalClock::time_point began) const {
  if (rules_.timeout_seconds <= 0) return std::nullopt;
  return began + std::chrono::duration_cast<LocalClock::duration>(std::chrono::duration<double>(rules_.timeout_seconds));
}

bool LocalDecide::stop_deadline_passed(LocalClock::time_point now) {
  if (!stop_deadline_ || now < *stop_deadline_) return false;
  stop_deadline_.reset();
  return true;
}

std::optional<LocalClock::time_point> LocalDecide::next_due(LocalClock::time_point now) const {
  std::optional<LocalClock::time_point> due = stop_deadline_;
  if (stopping_) return due;
  for (const SlotRecord& s : slots_)
    if (s.rests_until > now && (!due || s.rests_until < *due)) due = s.rests_until;
  return due;
}

int wait_milliseconds(LocalClock::time_point now, std::optional<LocalClock::time_point> due) {
  constexpr long long kTickMs = 1000;
  if (!due) return kTickMs;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kTickMs));
}

}  // namespace tarq

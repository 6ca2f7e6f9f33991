/*
 * Judges answers one at a time: take() has decide() compare the bytes with those held for the
 * portion, then end_of() words the outcome for the attempt's row. A sampled portion keeps at most
 * two answers in held_, from different slots and with different bytes, until a match or a third
 * differing answer erases its entry. Nothing here locks, so calls to take() must not overlap.
 */
#include "run/verifier.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "store/attempts_log.h"

namespace tarq {

namespace {

// SplitMix64's finaliser: neighbouring portions land far apart.
std::uint64_t mixed(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::vector<int> slots_of(const std::vector<int>& before, int slot) {
  std::vector<int> slots = before;
  slots.push_back(slot);
  return slots;
}

}  // namespace

// ldexp scales the fraction to the 64-bit hash range: 0.25 gives 2^62, which a quarter of the
// hashes fall below. A fraction of 1 would give 2^64, which the type cannot hold, hence
// every_portion_.
Verifier::Verifier(double fraction, std::uint64_t seed, VerifyPlaces places)
    : threshold_(fraction >= 1 ? 0 : static_cast<std::uint64_t>(std::ldexp(fraction, 64))),
      every_portion_(fraction >= 1),
      seed_(seed),
      places_(std::move(places)) {}

bool Verifier::sampled(int n) const {
  return every_portion_ || mixed(seed_ ^ mixed(static_cast<std::uint64_t>(n))) < threshold_;
}

VerifyStep Verifier::take(int n, int slot, std::string_view answer) {
  VerifyStep step = decide(n, slot, answer);
  step.end = end_of(step, slot);
  return step;
}

AttemptEnd Verifier::end_of(const VerifyStep& step, int slot) const {
  switch (step.kind) {
    case VerifyStep::kRecord:
      // Tested before verified, which is set on an outvoting step too.
      if (step.outvoted_slot != 0)
        return AttemptEnd::settled(places_.name(step.outvoted_slot) + " disagreed with " +
                                   places_.name(step.agreeing_slot) + " and " + places_.name(slot) +
                                   ", whose bytes were recorded");
      if (step.verified) return AttemptEnd::recorded("verified: " + places_.name(step.agreeing_slot) + " gave the same bytes");
      return AttemptEnd::recorded();
    case VerifyStep::kHold:
      return AttemptEnd::held("kept to compare with another " + places_.noun + "'s answer");
    case VerifyStep::kAgain:
      return AttemptEnd::unequal("differs from the answer of " + places_.name(step.answered.front()) + "; a third " +
                                 places_.noun + " decides");
    case VerifyStep::kFail:
      return AttemptEnd::unequal(step.failure);
  }
  return AttemptEnd::recorded();
}

VerifyStep Verifier::decide(int n, int slot, std::string_view answer) {
  VerifyStep step;
  if (!sampled(n)) return step;
  std::vector<Held>& held = held_[n];
  std::vector<int> before;
  for (const Held& h : held) before.push_back(h.slot);
  step.answered = slots_of(before, slot);
  // A retry that came back to a slot that answered already tells nothing new.
  if (std::find(before.begin(), before.end(), slot) != before.end()) {
    // The slot is listed once, and its new bytes are neither compared nor kept: one held answer
    // still waits for a second slot, two for a third.
    step.answered = before;
    step.kind = held.size() == 1 ? VerifyStep::kHold : VerifyStep::kAgain;
    return step;
  }
  auto same = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.answer == answer; });
  if (held.empty()) {
    held.push_back(Held{slot, std::string(answer)});
    step.kind = VerifyStep::kHold;
    return step;
  }
  if (same == held.end()) {
    if (held.size() == 1) {
      held.push_back(Held{slot, std::string(answer)});
      step.kind = VerifyStep::kAgain;
      return step;
    }
    step.kind = VerifyStep::kFail;
    step.failure = "portion " + std::to_string(n) + " got three different answers, from " + places_.name(before[0]) +
                   ", " + places_.name(before[1]) + " and " + places_.name(slot);
    held_.erase(n);
    return step;
  }
  step.verified = true;
  step.agreeing_slot = same->slot;
  if (held.size() == 2) {
    // The two held answers differ, so the one not matched lost: with slot 1 holding A and slot 2
    // holding B, a B from slot 3 outvotes slot 1. Losses add up across portions.
    step.outvoted_slot = held[same == held.begin() ? 1 : 0].slot;
    if (++outvoted_[step.outvoted_slot] >= 2)
      step.distrusted = places_.name(step.outvoted_slot) + " disagreed with two other " + places_.noun + "s twice, on portion " +
                        std::to_string(n) + " the second time: its answers cannot be trusted";
  }
  // Ends the life of held and same, so their slots are copied into step first.
  held_.erase(n);
  ++verified_;
  return step;
}

}  // namespace tarq

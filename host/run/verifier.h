// Spot checks of the workers: a sample of the portions, chosen by a seed, is
// computed by two slots before it is recorded; unequal bytes go to a third
// slot and the majority is recorded. A slot outvoted twice is not trusted
// and ends the run. Decisions only: the run does what they say.
#ifndef TARQ_VERIFIER_H
#define TARQ_VERIFIER_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engines/engine.h"
#include "store/attempts_log.h"

namespace tarq {

// What becomes of an answer a slot gave.
struct VerifyStep {
  enum Kind {
    kRecord,  // record the answer just given
    kHold,    // kept: the portion goes to another slot, not to those in `answered`
    kAgain,   // differs from the one held: the portion goes to a third slot
    kFail,    // three slots, three answers: the run cannot go on
  };
  Kind kind = kRecord;
  bool verified = false;      // kRecord: another slot gave the same bytes
  std::vector<int> answered;  // the slots that have answered the portion, this one last
  int agreeing_slot = 0;      // kRecord verified: a slot that gave the same bytes
  int outvoted_slot = 0;      // kRecord after kAgain: the slot whose bytes lost
  // kRecord: non-empty when the outvoted slot lost twice; the run ends, failed, for it.
  std::string distrusted;
  std::string failure;        // kFail: why
  // How the attempt that gave the answer ends, for its row.
  AttemptEnd end = AttemptEnd::recorded();
  // Non-empty when the run is to end, failed, for this reason: distrusted or failure.
  std::string stop_run() const { return kind == kFail ? failure : distrusted; }
};

class Verifier {
 public:
  // fraction in (0, 1]: the share of portions sampled.
  // places: the engine's names of the slots that answer.
  Verifier(double fraction, std::uint64_t seed, VerifyPlaces places);

  const VerifyPlaces& places() const { return places_; }

  std::uint64_t seed() const { return seed_; }
  // Whether portion n is one to compute twice; the same for a seed whatever
  // the order, so that a resume with the seed samples the same portions.
  bool sampled(int n) const;
  // An answer to portion n, which passed the answer check, from slot.
  // Says how the slot's attempt ends; the run puts the portion back to be
  // computed elsewhere when the step is kHold or kAgain.
  VerifyStep take(int n, int slot, std::string_view answer);

  long long verified() const { return verified_; }

 private:
  VerifyStep decide(int n, int slot, std::string_view answer);
  AttemptEnd end_of(const VerifyStep& step, int slot) const;

  struct Held {
    int slot;
    std::string answer;
  };
  std::uint64_t threshold_;  // sampled when the portion's hash is below it
  bool every_portion_;
  std::uint64_t seed_;
  VerifyPlaces places_;
  std::map<int, std::vector<Held>> held_;
  std::map<int, int> outvoted_;  // how often each slot lost a vote
  long long verified_ = 0;
};

}  // namespace tarq

#endif

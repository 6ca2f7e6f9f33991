// What the spot checks decide of the answers slots give, answer after answer,
// and which portions a seed samples.
#include "run/verifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using tarq::Verifier;
using tarq::VerifyStep;

// The local engine's names: "slot 2".
const tarq::VerifyPlaces kSlots{"slot", [](int slot) { return "slot " + std::to_string(slot); }};

// The arguments of one call to Verifier::take, in the order it takes them.
struct Given {
  int portion;
  int slot;
  std::string answer;
};

// What take() should return for that call. Slots in these tests count from 1, so 0 in
// agreeing_slot or outvoted_slot means that no slot is named. The order in answered matters: it is
// the order in which the slots first answered.
struct Expected {
  VerifyStep::Kind kind;
  std::vector<int> answered;
  bool verified = false;
  int agreeing_slot = 0;
  int outvoted_slot = 0;
  std::string distrusted;  // a part of it, or "" for none
  std::string failure;     // a part of it, or "" for none
};

// Lets a row of the table stop at the last value that matters; what is left out means unverified,
// no slot named and no message.
Expected expect(VerifyStep::Kind kind, std::vector<int> answered, bool verified = false, int agreeing_slot = 0,
                int outvoted_slot = 0, std::string distrusted = "", std::string failure = "") {
  return Expected{kind, std::move(answered), verified, agreeing_slot, outvoted_slot, std::move(distrusted), std::move(failure)};
}

TEST(Verifier, RecordsWhatTwoSlotsGiveAlikeAndNamesTheSlotOutvoted) {
  using K = VerifyStep;
  struct Case {
    const char* what;
    // The steps go in order through one Verifier, so each expectation depends on the answers
    // before it.
    std::vector<std::pair<Given, Expected>> steps;
  };
  // A first answer is held; a second that differs asks again; a third settles it or fails the
  // portion. With "bad" from slot 2, then "a" from slots 3 and 4, the steps are kHold, kAgain, and
  // kRecord with 3 agreeing and 2 outvoted. A slot answering the same portion again adds no
  // opinion: answered stays as it was and the step kind repeats.
  const Case cases[] = {
      {"two slots agree",
       {{{1, 2, "a\n"}, expect(K::kHold, {2})}, {{1, 3, "a\n"}, expect(K::kRecord, {2, 3}, true, 2)}}},
      {"a third slot settles against the first",
       {{{1, 2, "bad\n"}, expect(K::kHold, {2})},
        {{1, 3, "a\n"}, expect(K::kAgain, {2, 3})},
        {{1, 4, "a\n"}, expect(K::kRecord, {2, 3, 4}, true, 3, 2)}}},
      {"a third slot settles against the second",
       {{{1, 2, "a\n"}, expect(K::kHold, {2})},
        {{1, 3, "bad\n"}, expect(K::kAgain, {2, 3})},
        {{1, 4, "a\n"}, expect(K::kRecord, {2, 3, 4}, true, 2, 3)}}},
      {"three answers, none alike",
       {{{7, 1, "a\n"}, expect(K::kHold, {1})},
        {{7, 2, "b\n"}, expect(K::kAgain, {1, 2})},
        {{7, 3, "c\n"}, expect(K::kFail, {1, 2, 3}, false, 0, 0, "", "portion 7 got three different answers, from slot 1, slot 2 and slot 3")}}},
      {"a retry on the slot that answered first asks again",
       {{{1, 2, "a\n"}, expect(K::kHold, {2})},
        {{1, 2, "a\n"}, expect(K::kHold, {2})},
        {{1, 5, "a\n"}, expect(K::kRecord, {2, 5}, true, 2)}}},
      {"a retry on a slot of a disagreement asks again",
       {{{1, 2, "a\n"}, expect(K::kHold, {2})},
        {{1, 3, "b\n"}, expect(K::kAgain, {2, 3})},
        {{1, 3, "b\n"}, expect(K::kAgain, {2, 3})},
        {{1, 1, "b\n"}, expect(K::kRecord, {2, 3, 1}, true, 3, 2)}}},
      {"the second time a slot is outvoted it is not trusted",
       {{{1, 2, "bad\n"}, expect(K::kHold, {2})},
        {{1, 3, "a\n"}, expect(K::kAgain, {2, 3})},
        {{1, 4, "a\n"}, expect(K::kRecord, {2, 3, 4}, true, 3, 2)},
        {{5, 3, "e\n"}, expect(K::kHold, {3})},
        {{5, 2, "worse\n"}, expect(K::kAgain, {3, 2})},
        {{5, 1, "e\n"}, expect(K::kRecord, {3, 2, 1}, true, 3, 2, "slot 2 disagreed with two other slots twice, on portion 5")}}},
      {"portions in turn are apart",
       {{{1, 1, "a\n"}, expect(K::kHold, {1})},
        {{2, 1, "b\n"}, expect(K::kHold, {1})},
        {{2, 2, "b\n"}, expect(K::kRecord, {1, 2}, true, 1)},
        {{1, 3, "a\n"}, expect(K::kRecord, {1, 3}, true, 1)}}},
  };
  for (const Case& c : cases) {
    // A fraction of 1 puts every portion under check, whatever the seed. Each case needs a new
    // Verifier because outvotes are counted per slot across portions: slot 2 is distrusted on
    // portion 5 for having lost portion 1 as well.
    Verifier verifier(1, 42, kSlots);
    long long recorded = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& [given, expected] = c.steps[i];
      VerifyStep step = verifier.take(given.portion, given.slot, given.answer);
      std::string where = std::string(c.what) + ", step " + std::to_string(i + 1);
      EXPECT_EQ(step.kind, expected.kind) << where;
      EXPECT_EQ(step.answered, expected.answered) << where;
      EXPECT_EQ(step.verified, expected.verified) << where;
      EXPECT_EQ(step.agreeing_slot, expected.agreeing_slot) << where;
      EXPECT_EQ(step.outvoted_slot, expected.outvoted_slot) << where;
      EXPECT_EQ(step.distrusted.empty(), expected.distrusted.empty()) << where << ": " << step.distrusted;
      // Finding "" succeeds in any text, so this alone would let an unexpected message through;
      // the comparison of emptiness before it catches that.
      EXPECT_NE(step.distrusted.find(expected.distrusted), std::string::npos) << where << ": " << step.distrusted;
      EXPECT_EQ(step.failure.empty(), expected.failure.empty()) << where << ": " << step.failure;
      EXPECT_NE(step.failure.find(expected.failure), std::string::npos) << where << ": " << step.failure;
      recorded += step.kind == VerifyStep::kRecord;
    }
    // Every record in the table is a verified one, so verified() must equal their number: one for
    // most cases, two where two portions are settled, none where the portion fails.
    EXPECT_EQ(verifier.verified(), recorded) << c.what;
  }
}

TEST(Verifier, ASeedSamplesItsShareOfThePortionsTheSameInAnyOrder) {
  constexpr int kPortions = 200000;
  struct Case {
    double fraction;
    std::uint64_t seed;
  };
  for (Case c : {Case{0.01, 1}, Case{0.2, 1}, Case{0.2, 2}, Case{0.5, 99}, Case{1, 7}}) {
    // Both get the same fraction and seed, so they must choose the same portions.
    Verifier verifier(c.fraction, c.seed, kSlots), again(c.fraction, c.seed, kSlots);
    int sampled = 0;
    for (int n = 1; n <= kPortions; ++n) sampled += verifier.sampled(n);
    // Binomial: within six standard deviations.
    double expected = c.fraction * kPortions;
    // For a fraction of 0.2 the expected count is 40,000 and the deviation about 179, which allows
    // some 1,074 either way. At a fraction of 1 the deviation is zero, and the added 1 is all the
    // slack there is.
    double spread = 6 * std::sqrt(kPortions * c.fraction * (1 - c.fraction)) + 1;
    EXPECT_NEAR(sampled, expected, spread) << c.fraction << " seed " << c.seed;
    int same = 0;
    // Here verifier has already been through all portions upwards, while again is asked for the
    // first time and downwards. A choice that depended on earlier calls would show up as a
    // difference.
    for (int n = kPortions; n >= 1; --n) same += again.sampled(n) == verifier.sampled(n);
    EXPECT_EQ(same, kPortions);
  }
  // Another seed samples other portions.
  Verifier one(0.2, 1, kSlots), other(0.2, 2, kSlots);
  int both = 0, first = 0;
  for (int n = 1; n <= kPortions; ++n) {
    first += one.sampled(n);
    both += one.sampled(n) && other.sampled(n);
  }
  // If the seeds choose independently, a fifth of the first sample is in the second too: about
  // 8,000 of 40,000, give or take 480. A seed without effect would give both equal to first.
  EXPECT_NEAR(both, 0.2 * first, 6 * std::sqrt(first * 0.2 * 0.8));
  // A portion not sampled is recorded at once, unverified.
  Verifier sparse(0.01, 3, kSlots);
  // Looks for the lowest portion this seed leaves out; at one in a hundred sampled the search ends
  // early.
  int n = 1;
  while (sparse.sampled(n)) ++n;
  VerifyStep step = sparse.take(n, 1, "a\n");
  EXPECT_EQ(step.kind, VerifyStep::kRecord);
  EXPECT_FALSE(step.verified);
}

}  // namespace

// The portions an engine is to run, handed out one at a time as it asks and
// never listed whole, so that a task of 2·10^9 portions costs a bit a portion.
#ifndef TARQ_PORTION_SOURCE_H
#define TARQ_PORTION_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace tarq {

// A set of the numbers 1..total, a bit each. Its memory comes zeroed from
// the system, so that pages where no number was added cost nothing.
class PortionBits {
 public:
  explicit PortionBits(long long total);
  long long total() const { return total_; }
  bool has(long long n) const { return (words_[word(n)] >> (n & 63) & 1) != 0; }
  void add(long long n) { words_[word(n)] |= std::uint64_t{1} << (n & 63); }
  void remove(long long n) { words_[word(n)] &= ~(std::uint64_t{1} << (n & 63)); }
  // The first number from n on that the set lacks; total + 1 if none.
  long long next_absent(long long n) const;

 private:
  static std::size_t word(long long n) { return static_cast<std::size_t>(n >> 6); }
  struct Free {
    void operator()(std::uint64_t* p) const { std::free(p); }
  };
  long long total_;
  std::unique_ptr<std::uint64_t[], Free> words_;
};

class PortionSource {
 public:
  // The numbers of 1..total that done lacks; done outlives the source.
  PortionSource(const PortionBits& done, long long done_count);
  // The listed numbers, in their order.
  explicit PortionSource(std::vector<int> listed);

  // Portions not yet handed out.
  long long left() const { return left_; }
  // A portion handed out, with the slots it may not go to when retried.
  struct Handed {
    int portion;
    std::vector<int> excluded_slots;
  };
  // The next portion that slot may run, those put back first; nothing when
  // none is left for it (slot 0 is no slot: it takes any portion put back,
  // whatever slots that excludes).
  std::optional<Handed> next(int slot);
  // Whether next(slot) would hand out something now.
  bool offers(int slot) const;
  // Puts n back, to be handed out before the rest, never to the slots listed.
  void again(int n, std::vector<int> excluded_slots);

 private:
  const PortionBits* done_ = nullptr;
  long long cursor_ = 1;  // with done_: the next number to look at
  std::vector<int> listed_;
  std::size_t listed_next_ = 0;
  std::deque<Handed> again_;  // put back, in turn
  long long left_ = 0;
};

}  // namespace tarq

#endif

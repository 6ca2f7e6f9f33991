/*
 * Hands out portion numbers one by one, from the gaps of a bit set or from a list, serving those
 * put back first. next() searches again_ before it moves cursor_ or listed_next_; neither ever
 * steps back, so a portion to be retried returns only through again(). left_ counts fresh and
 * put-back portions together.
 */
#include "engines/portion_source.h"

#include <algorithm>
#include <new>
#include <utility>

namespace tarq {

PortionBits::PortionBits(long long total)
    // calloc takes fresh pages from the system for a large block, zeroed without being touched.
    : total_(total), words_(static_cast<std::uint64_t*>(std::calloc(static_cast<std::size_t>(total / 64 + 1), 8))) {
  if (!words_) throw std::bad_alloc();
}

long long PortionBits::next_absent(long long n) const {
  while (n <= total_) {
    // The shift makes n bit 0, so the trailing zeros are the distance to the next gap: with 1 to 5
    // present, n = 3 gives 3 + 3 = 6. Bits past total_ read as absent, hence the cap at total_ +
    // 1.
    std::uint64_t absent = ~words_[word(n)] >> (n & 63);
    if (absent != 0) return std::min(total_ + 1, n + __builtin_ctzll(absent));
    n = (n | 63) + 1;
  }
  return total_ + 1;
}

PortionSource::PortionSource(const PortionBits& done, long long done_count)
    : done_(&done), left_(done.total() - done_count) {}

PortionSource::PortionSource(std::vector<int> listed)
    : listed_(std::move(listed)), left_(static_cast<long long>(listed_.size())) {}

std::optional<PortionSource::Handed> PortionSource::next(int slot) {
  for (auto a = again_.begin(); a != again_.end(); ++a) {
    if (slot != 0 && std::find(a->excluded_slots.begin(), a->excluded_slots.end(), slot) != a->excluded_slots.end())
      continue;
    Handed handed = std::move(*a);
    again_.erase(a);
    --left_;
    return handed;
  }
  std::optional<int> n;
  if (done_ != nullptr) {
    cursor_ = done_->next_absent(cursor_);
    if (cursor_ <= done_->total()) n = static_cast<int>(cursor_++);
  } else if (listed_next_ < listed_.size()) {
    n = listed_[listed_next_++];
  }
  if (!n) return std::nullopt;
  --left_;
  return Handed{*n, {}};
}

bool PortionSource::offers(int slot) const {
  for (const Handed& a : again_)
    if (slot == 0 || std::find(a.excluded_slots.begin(), a.excluded_slots.end(), slot) == a.excluded_slots.end())
      return true;
  // What left_ holds beyond the put-back portions is fresh, and any slot may run that.
  return left_ > static_cast<long long>(again_.size());
}

void PortionSource::again(int n, std::vector<int> excluded_slots) {
  again_.push_back(Handed{n, std::move(excluded_slots)});
  ++left_;
}

}  // namespace tarq

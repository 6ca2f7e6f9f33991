/*
 * Turns the counts of finished portions into a line on stderr that is redrawn in place.
 */
#include "progress.h"

namespace tarq {

double Progress::seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

void Progress::tick() {
  if (!live_ || Clock::now() - drawn_ < std::chrono::milliseconds(200)) return;
  drawn_ = Clock::now();
  double elapsed = seconds();
  // Averaged over the whole run: 50 of 200 portions in 10 s make 5.0 portions/s and 30 s left.
  double rate = elapsed > 0 ? done_ / elapsed : 0;
  std::fprintf(stderr, "\r\033[K%lld/%lld portions, %lld root lines, %.1f portions/s", done_, total_, roots_, rate);
  if (rate > 0) std::fprintf(stderr, ", %.0f s left", (total_ - done_) / rate);
}

void Progress::finish() {
  if (live_) std::fputs("\r\033[K", stderr);
}

}  // namespace tarq

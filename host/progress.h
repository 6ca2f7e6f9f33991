// The live progress line on a terminal, and the summary at the end.
#ifndef TARQ_PROGRESS_H
#define TARQ_PROGRESS_H

#include <chrono>
#include <cstdio>

namespace tarq {

class Progress {
 public:
  // live: redraw a line on stderr (only when it is a terminal).
  Progress(bool live, long long total) : live_(live), total_(total) {}

  void portion_done(long long root_lines) {
    ++done_;
    roots_ += root_lines;
  }
  // Redraws the line at most a few times a second.
  void tick();
  // Clears the live line.
  void finish();
  long long done() const { return done_; }
  long long roots() const { return roots_; }
  double seconds() const;

 private:
  using Clock = std::chrono::steady_clock;
  bool live_;
  long long total_;
  long long done_ = 0;
  long long roots_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point drawn_{};
};

}  // namespace tarq

#endif

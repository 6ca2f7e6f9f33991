// How far a run is: a line redrawn on a terminal, or plain lines for a log,
// and the counts for the summary at the end.
#ifndef TARQ_PROGRESS_H
#define TARQ_PROGRESS_H

#include <cstdio>
#include <functional>
#include <string>

namespace tarq {

// kNone: a run asked to be quiet.
enum class ProgressOutput { kTerminal, kLog, kNone };

class Progress {
 public:
  // Seconds from any fixed moment; the steady clock unless a test gives its own.
  using Clock = std::function<double()>;
  static double steady_seconds();

  // total: the task's portions; done_before and roots_before: what a
  // resumed run found recorded, so that the counts are the whole task's.
  Progress(ProgressOutput output, long long total, long long done_before, long long roots_before,
           std::FILE* out = stderr, Clock clock = steady_seconds);

  // This run's portions and root lines recorded so far.
  void recorded(long long portions, long long root_lines) {
    done_ = portions;
    roots_ = root_lines;
  }
  // On a terminal redraws the line at most five times a second; in a log
  // writes one every 10 seconds and when a quarter of the task is passed.
  void tick();
  // Clears the terminal's line; writes the log's last one if it has moved.
  void finish();
  // The portions and root lines of this run, and its seconds so far.
  long long done() const { return done_; }
  long long roots() const { return roots_; }
  double seconds() const { return clock_() - start_; }
  // "288 of 576 portions (50.0%), 374522 root lines, 12.3 portions/s, 0:00:23 left"
  std::string text() const;

 private:
  void write_log_line();
  long long whole_done() const { return done_before_ + done_; }
  // Of the quarters 25, 50 and 75 %, how many whole_done has passed.
  int quarters_passed() const;

  ProgressOutput output_;
  long long total_;
  long long done_before_;
  long long roots_before_;
  std::FILE* out_;
  Clock clock_;
  double start_;
  long long done_ = 0;
  long long roots_ = 0;
  double drawn_at_;        // terminal: when the line was last drawn
  double logged_at_;       // log: when the last line was written
  long long logged_done_;  // log: the count it showed
  int logged_quarters_;
};

}  // namespace tarq

#endif

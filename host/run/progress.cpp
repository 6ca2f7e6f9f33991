/*
 * Turns the counts of a run into one line of text and decides when to write it. recorded() stores
 * the counts, tick() compares the clock with the last drawing or log line, and finish() clears the
 * terminal or logs the last change. Totals include what an earlier run recorded, while the rate
 * rests on this run alone.
 */
#include "run/progress.h"

#include <algorithm>
#include <chrono>

#include "text/wording.h"

namespace tarq {

namespace {

constexpr double kRedrawSeconds = 0.2;
constexpr double kLogSeconds = 10;

}  // namespace

double Progress::steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Progress::Progress(ProgressOutput output, long long total, long long done_before, long long roots_before,
                   std::FILE* out, Clock clock)
    : output_(output),
      total_(total),
      done_before_(done_before),
      roots_before_(roots_before),
      out_(out),
      clock_(std::move(clock)),
      start_(clock_()),
      drawn_at_(start_ - kRedrawSeconds),
      logged_at_(start_),
      logged_done_(done_before),
      logged_quarters_(0) {
  // A run resumed at 60 of 100 portions starts with 60 * 4 / 100 = 2 quarters logged, so its first
  // tick does not announce them.
  logged_quarters_ = quarters_passed();
}

int Progress::quarters_passed() const {
  if (total_ <= 0) return 0;
  // Capped at 3, so completion is no quarter of its own; finish() logs it.
  return static_cast<int>(std::min<long long>(3, whole_done() * 4 / total_));
}

std::string Progress::text() const {
  std::string line = std::to_string(whole_done()) + " of " + counted(total_, "portion", "portions") + " (" +
                     percent_text(whole_done(), total_) + "%), " +
                     counted(roots_before_ + roots_, "root line", "root lines");
  double elapsed = seconds();
  // With 288 of 576 done before and 24 more in 2 seconds, the rate is 12 a second and the 264 left
  // take 22 seconds.
  double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
  if (rate > 0) {
    line += ", " + rate_text(rate);
    line += ", " + clock_text(static_cast<double>(total_ - whole_done()) / rate) + " left";
  }
  return line;
}

void Progress::write_log_line() {
  std::fprintf(out_, "tarq-host: %s\n", text().c_str());
  std::fflush(out_);
  logged_at_ = clock_();
  logged_done_ = whole_done();
  logged_quarters_ = std::max(logged_quarters_, quarters_passed());
}

void Progress::tick() {
  if (output_ == ProgressOutput::kNone) return;
  double now = clock_();
  if (output_ == ProgressOutput::kTerminal) {
    if (now - drawn_at_ < kRedrawSeconds) return;
    drawn_at_ = now;
    // Goes back to the first column and erases the line, so a shorter text leaves no remains of a
    // longer one.
    std::fprintf(out_, "\r\033[K%s", text().c_str());
    std::fflush(out_);
    return;
  }
  if (now - logged_at_ >= kLogSeconds || quarters_passed() > logged_quarters_) write_log_line();
}

void Progress::finish() {
  if (output_ == ProgressOutput::kNone) return;
  if (output_ == ProgressOutput::kTerminal) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
  } else if (whole_done() != logged_done_) {
    write_log_line();
  }
}

}  // namespace tarq

/*
 * Joins the raw bytes of a worker's stderr into lines and bounds what they cost. read() appends to
 * line_, which lasts between calls, so a line split over two reads comes out whole; end_line()
 * then passes it on or counts it as dropped. end_attempt() has to run before attempt_of() names
 * another portion, or the dropped lines are reported under the wrong one.
 */
#include "engines/local/worker_stderr.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "text/wording.h"

namespace tarq {

namespace {

// What a worker's stderr may cost the host per attempt.
constexpr std::size_t kLineCut = 1000;
constexpr std::size_t kBytesPerAttempt = 64 * 1024;

}  // namespace

bool WorkerStderr::read(int fd, const Sink& sink) {
  char buf[16384];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return errno == EINTR;
  if (n <= 0) {
    end(sink);
    eof_ = true;
    return false;
  }
  for (const char* p = buf; p < buf + n;) {
    const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(buf + n - p)));
    const char* stop = newline != nullptr ? newline : buf + n;
    // With 990 characters held and 30 more before the newline, room is 10: ten are appended and
    // the line is marked cut.
    std::size_t room = kLineCut - std::min(kLineCut, line_.size());
    std::size_t length = static_cast<std::size_t>(stop - p);
    line_.append(p, std::min(room, length));
    line_cut_ |= length > room;
    if (newline == nullptr) break;
    end_line(sink);
    p = newline + 1;
  }
  return true;
}

void WorkerStderr::end(const Sink& sink) {
  if (!line_.empty()) end_line(sink);
}

void WorkerStderr::end_line(const Sink& sink) {
  if (line_cut_) line_ += "...";
  // A dropped line adds nothing to bytes_, so a shorter one after it may still fit; it becomes
  // last_line_ all the same.
  if (bytes_ + line_.size() < kBytesPerAttempt) {
    bytes_ += line_.size() + 1;
    if (sink && portion_ != 0) sink(portion_, line_);
  } else {
    ++lines_dropped_;
  }
  last_line_ = std::move(line_);
  line_.clear();
  line_cut_ = false;
}

void WorkerStderr::end_attempt(const Sink& sink) {
  if (lines_dropped_ > 0 && sink)
    sink(portion_, "tarq-host: " + counted(lines_dropped_, "more line", "more lines") + " of this attempt's stderr " +
                       (lines_dropped_ == 1 ? "was" : "were") + " dropped");
  lines_dropped_ = 0;
  bytes_ = 0;
}

std::string WorkerStderr::take_last_line() { return std::exchange(last_line_, {}); }

}  // namespace tarq

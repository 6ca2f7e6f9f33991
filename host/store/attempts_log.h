// attempts.tsv in the work folder: one row for every attempt at a portion,
// appended as the attempt ends, kept across resumed runs.
#ifndef TARQ_ATTEMPTS_LOG_H
#define TARQ_ATTEMPTS_LOG_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sys/posix.h"

namespace tarq {

constexpr char kAttemptsLogName[] = "attempts.tsv";
constexpr char kAttemptsLogHeader[] = "portion\tattempt\twhere\tstart\tseconds\tended\tdetail\tbytes\tlines\n";

// How an attempt ended: its "ended" and "detail" columns.
struct AttemptEnd {
  // kHeld: kept to compare with another slot's answer; kUnequal: unlike
  // the one held, so a third slot decides; kSettled: recorded by the
  // majority of three, the reason naming the slot outvoted.
  enum Kind { kRecorded, kExitStatus, kSignal, kTimeout, kRefused, kLost, kStopped, kHeld, kUnequal, kSettled };
  Kind kind = kRecorded;
  int code = 0;        // kExitStatus: the status; kSignal: the signal
  double limit = 0;    // kTimeout: the seconds allowed
  std::string reason;  // kRefused: the check's reason; kLost: what became of it; the verification's kinds: how it stands

  // reason: empty, or how the answer was verified.
  static AttemptEnd recorded(std::string reason = "") { return {kRecorded, 0, 0, std::move(reason)}; }
  static AttemptEnd held(std::string reason) { return {kHeld, 0, 0, std::move(reason)}; }
  static AttemptEnd unequal(std::string reason) { return {kUnequal, 0, 0, std::move(reason)}; }
  static AttemptEnd settled(std::string reason) { return {kSettled, 0, 0, std::move(reason)}; }
  // A worker's wait status that is not the clean exit of a recorded answer.
  static AttemptEnd of_wait_status(int status);
  static AttemptEnd timeout(double limit_seconds) { return {kTimeout, 0, limit_seconds, ""}; }
  static AttemptEnd refused(std::string reason) { return {kRefused, 0, 0, std::move(reason)}; }
  // An element or node that went away with the attempt.
  static AttemptEnd lost(std::string reason) { return {kLost, 0, 0, std::move(reason)}; }
  // Ended by the run's own stop, not by the worker.
  static AttemptEnd stopped() { return {kStopped, 0, 0, ""}; }
  // Everything but an answer taken and the run's own stop.
  bool failed() const { return kind == kExitStatus || kind == kSignal || kind == kTimeout || kind == kRefused || kind == kLost; }
};

// Whether a row's "ended" word is of an answer that went into the result.
bool ended_recorded(std::string_view ended);
// Whether it is of an attempt that failed.
bool ended_failed(std::string_view ended);

struct AttemptRow {
  int portion = 0;
  int attempt = 1;  // 1 for the first at this portion in the task
  std::string where;  // the engine's name of the place it ran: "slot 3"
  std::chrono::system_clock::time_point start;
  double seconds = 0;
  AttemptEnd end;
  long long bytes = 0;  // of the answer, whatever became of it
  long long lines = 0;
};

// The lines of a text: its line breaks.
long long count_lines(std::string_view text);

// A time as ISO 8601 UTC to the millisecond: "2026-12-22T07:03:39.123Z".
std::string iso8601_utc(std::chrono::system_clock::time_point t);

// The row's line: tabs, line breaks, backslashes and other control bytes
// in its texts written as \t, \n, \\ and \xHH, so that a row is one line.
std::string attempt_row_text(const AttemptRow& row);

// What a row of the log says, as far as a reader of the log needs it.
struct LoggedAttempt {
  int portion = 0;
  int attempt = 0;
  double start = 0;    // seconds since the epoch
  double seconds = 0;
  std::string where;
  std::string ended;   // "recorded", "exit", ...
  std::string detail;  // as the log writes it
  long long lines = 0;
};

// A line of the log read into row; false when it is no row (torn by a crash).
bool read_attempt_row(std::string_view line, LoggedAttempt& row);

// The rows of a log's text after its header; a line that is no row is passed over.
std::vector<LoggedAttempt> read_attempt_rows(std::string_view text);

// A log's lines read from its file in blocks, one pass over each byte, in
// the memory of a block and the longest row whatever the file holds: a
// line longer than any row (a power cut can leave gigabytes of NUL bytes)
// is passed over, none of it kept.
class AttemptsLogLines {
 public:
  // fd outlives the reader; a read that fails throws as fail(what) does.
  // stop_asked, when given, is asked before each block.
  AttemptsLogLines(const Fd& fd, std::string what, std::function<bool()> stop_asked = {});
  // The next whole line, its break left off, valid until the next call;
  // false at the end or at a stop asked.
  bool next(std::string_view& line);
  bool stopped() const { return stopped_; }
  // At the end: where the last whole line ends; whether bytes follow it, and
  // whether they are damage rather than a row torn in its writing (NUL
  // bytes, or more than any row holds).
  off_t whole_end() const { return whole_end_; }
  bool torn_tail() const { return torn_tail_; }
  bool damaged_tail() const { return damaged_tail_; }

 private:
  // Makes room and reads the next block; false at the end or at a stop.
  bool read_on();

  const Fd& fd_;
  std::string what_;
  std::function<bool()> stop_asked_;
  std::unique_ptr<char[]> block_;
  std::size_t held_ = 0, at_ = 0, looked_ = 0;  // in block_: read, where the line starts, searched up to
  off_t offset_ = 0;                             // in the file: where block_ starts
  off_t whole_end_ = 0;
  bool passing_over_ = false;  // within a line longer than any row
  bool stopped_ = false, torn_tail_ = false, damaged_tail_ = false;
};

class AttemptsLog {
 public:
  // Opens path for appending without following a symbolic link; writes the
  // header into a new or empty file, refuses a file that begins otherwise.
  // Of the rows there, those of the portions counted() takes (all, when it
  // is empty) are counted on by next_attempt(): the portions still to do,
  // so that a long log costs the memory of those alone.
  // A stop asked while the rows are read ends the reading: stopped() then,
  // and the log is not to be used.
  explicit AttemptsLog(const std::string& path, const std::function<bool(int n)>& counted = {},
                       const std::function<bool()>& stop_asked = {});
  AttemptsLog(const AttemptsLog&) = delete;
  AttemptsLog& operator=(const AttemptsLog&) = delete;
  ~AttemptsLog();

  // The number of the next attempt at portion n: 1 for the first in the
  // task, the rows the log held when it was opened counted in, so that the
  // numbers go on across resumed runs.
  int next_attempt(int n) { return ++attempts_made_[n]; }
  // Takes a row, written at the next flush() (or once many are held).
  // A recorded portion has no attempt after it: its count is let go, so
  // that the log's memory does not grow with the portions. From one thread.
  void append(const AttemptRow& row);
  // Writes the rows taken since the last flush, in one write, so that rows
  // never interleave. Throws when they cannot be written.
  void flush();
  bool stopped() const { return stopped_; }
  // This run's attempts that failed, for the summary.
  long long failed() const { return failed_; }
  const std::string& path() const { return path_; }

 private:
  // Writes the header into an empty file, or checks the one there and counts its rows.
  void take_over_file(const std::function<bool(int n)>& counted, const std::function<bool()>& stop_asked);
  void write_whole(const std::string& text);

  std::string path_;
  Fd fd_;
  std::string unwritten_;
  bool needs_line_end_ = false;  // a crash tore the last row
  bool stopped_ = false;
  long long failed_ = 0;
  std::unordered_map<int, int> attempts_made_;
};

}  // namespace tarq

#endif

#include "store/attempts_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tarq {

namespace {

// Rows held between flushes at most: a few hundred.
constexpr std::size_t kMostUnwrittenBytes = 1 << 16;
constexpr std::size_t kLogBlockBytes = 1 << 20;

bool plain(char c) {
  auto byte = static_cast<unsigned char>(c);
  return c != '\\' && byte >= 0x20 && byte != 0x7f;
}

// text with backslashes, tabs, line breaks and other control bytes escaped,
// at the end of out: every row names its place this way.
void append_safe(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = i;
    while (run < text.size() && plain(text[run])) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) return;
    char c = text[run];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
      out += escaped;
    }
    i = run + 1;
  }
}

std::string safe(std::string_view text) {
  std::string out;
  append_safe(out, text);
  return out;
}

std::string number_text(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

const char* ended_word(AttemptEnd::Kind kind) {
  switch (kind) {
    case AttemptEnd::kRecorded: return "recorded";
    case AttemptEnd::kExitStatus: return "exit";
    case AttemptEnd::kSignal: return "signal";
    case AttemptEnd::kTimeout: return "timeout";
    case AttemptEnd::kRefused: return "refused";
    case AttemptEnd::kLost: return "lost";
    case AttemptEnd::kStopped: return "stopped";
    case AttemptEnd::kHeld: return "held";
    case AttemptEnd::kUnequal: return "unequal";
    case AttemptEnd::kSettled: return "settled";
  }
  return "";
}

std::string detail_of(const AttemptEnd& end) {
  switch (end.kind) {
    case AttemptEnd::kExitStatus: return std::to_string(end.code);
    case AttemptEnd::kSignal: {
      const char* name = sigabbrev_np(end.code);
      return name != nullptr ? std::string("SIG") + name : std::to_string(end.code);
    }
    case AttemptEnd::kTimeout: return "after " + number_text("%g", end.limit) + " s";
    case AttemptEnd::kRecorded:
    case AttemptEnd::kRefused:
    case AttemptEnd::kLost:
    case AttemptEnd::kHeld:
    case AttemptEnd::kUnequal:
    case AttemptEnd::kSettled: return end.reason;
    case AttemptEnd::kStopped: return "";
  }
  return "";
}

}  // namespace

AttemptEnd AttemptEnd::of_wait_status(int status) {
  if (WIFSIGNALED(status)) return {kSignal, WTERMSIG(status), 0, ""};
  return {kExitStatus, WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0, ""};
}

bool ended_recorded(std::string_view ended) {
  return ended == ended_word(AttemptEnd::kRecorded) || ended == ended_word(AttemptEnd::kSettled);
}

bool ended_failed(std::string_view ended) {
  for (AttemptEnd::Kind kind : {AttemptEnd::kRecorded, AttemptEnd::kStopped, AttemptEnd::kHeld, AttemptEnd::kUnequal,
                                AttemptEnd::kSettled})
    if (ended == ended_word(kind)) return false;
  return true;
}

// Eight bytes at a time, without a call a line: the answers of a run are the
// whole result, and root lines are about twenty bytes long. A byte of a word
// is a newline where the sum below keeps its high bit clear; each byte of
// sums counts up to 255 of them.
long long count_lines(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080, kLow = 0x7f7f7f7f7f7f7f7f;
  constexpr std::uint64_t kEvenBytes = 0x00ff00ff00ff00ff;
  const char* p = text.data();
  const char* end = p + text.size();
  long long lines = 0;
  while (end - p >= 8) {
    std::uint64_t sums = 0;
    for (int i = 0; i < 255 && end - p >= 8; ++i, p += 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      w ^= kOnes * '\n';
      sums += (~(((w & kLow) + kLow) | w) & kHigh) >> 7;
    }
    std::uint64_t pairs = (sums & kEvenBytes) + ((sums >> 8) & kEvenBytes);  // four sums of at most 510
    lines += static_cast<long long>((pairs * 0x0001000100010001) >> 48);
  }
  for (; p < end; ++p) lines += *p == '\n';
  return lines;
}

namespace {

// No row is longer: a line that is, is no row, and none of it is kept.
constexpr std::size_t kLongestRow = 1 << 20;
constexpr std::size_t kBufferBytes = kLongestRow + kLogBlockBytes;

// The days from 1970-01-01 to the date (Howard Hinnant's days_from_civil).
long long days_from_civil(long long year, unsigned month, unsigned day) {
  year -= month <= 2;
  long long era = (year >= 0 ? year : year - 399) / 400;
  auto year_of_era = static_cast<unsigned>(year - era * 400);
  unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<long long>(day_of_era) - 719468;
}

// "2026-12-22T07:03:39.123Z" as seconds since the epoch; false if it is not
// such a time. Read by hand: a status reads 10^7 of them.
bool parse_iso8601_utc(std::string_view text, double& seconds) {
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i)
    if (kForm[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != kForm[i]) return false;
  auto number = [&](std::size_t at, std::size_t digits) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    return value;
  };
  unsigned month = number(5, 2), day = number(8, 2), hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  long long days = days_from_civil(number(0, 4), month, day);
  seconds = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second) + number(20, 3) / 1000.0;
  return true;
}

}  // namespace

bool read_attempt_row(std::string_view line, LoggedAttempt& row) {
  std::string_view columns[9];
  std::size_t count = 0;
  for (std::size_t from = 0;; ++count) {
    std::size_t tab = line.find('\t', from);
    if (count == 9) return false;
    columns[count] = line.substr(from, tab - from);
    if (tab == std::string_view::npos) break;
    from = tab + 1;
  }
  if (count != 8) return false;
  auto whole = [](std::string_view text, auto& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
  };
  if (!whole(columns[0], row.portion) || row.portion < 1 || !whole(columns[1], row.attempt) || row.attempt < 1 ||
      !parse_iso8601_utc(columns[3], row.start) || !whole(columns[4], row.seconds) ||
      !whole(columns[8], row.lines))
    return false;
  row.where = columns[2];
  row.ended = columns[5];
  row.detail = columns[6];
  return true;
}

std::vector<LoggedAttempt> read_attempt_rows(std::string_view text) {
  std::vector<LoggedAttempt> rows;
  std::size_t at = text.find('\n');
  while (at != std::string_view::npos && at + 1 < text.size()) {
    std::size_t end = text.find('\n', at + 1);
    if (end == std::string_view::npos) break;  // torn: no line break yet
    LoggedAttempt row;
    if (read_attempt_row(text.substr(at + 1, end - at - 1), row)) rows.push_back(std::move(row));
    at = end;
  }
  return rows;
}

AttemptsLogLines::AttemptsLogLines(const Fd& fd, std::string what, std::function<bool()> stop_asked)
    : fd_(fd), what_(std::move(what)), stop_asked_(std::move(stop_asked)), block_(new char[kBufferBytes]) {}

bool AttemptsLogLines::next(std::string_view& line) {
  for (;;) {
    const char* start = block_.get() + at_;
    const void* found = std::memchr(block_.get() + looked_, '\n', held_ - looked_);
    if (found != nullptr) {
      std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - block_.get());
      line = std::string_view(start, end - at_);
      at_ = looked_ = end + 1;
      whole_end_ = offset_ + static_cast<off_t>(at_);
      if (std::exchange(passing_over_, false)) continue;
      return true;
    }
    if (!read_on()) return false;
  }
}

bool AttemptsLogLines::read_on() {
  if (passing_over_ || held_ - at_ > kLongestRow) {  // no row is this long: none of it is kept
    passing_over_ = true;
    at_ = held_;
  }
  std::memmove(block_.get(), block_.get() + at_, held_ - at_);
  offset_ += static_cast<off_t>(at_);
  held_ -= at_;
  at_ = 0;
  looked_ = held_;
  if (stop_asked_ && stop_asked_()) {
    stopped_ = true;
    return false;
  }
  std::size_t n = read_some(fd_, block_.get() + held_, kBufferBytes - held_, what_, offset_ + static_cast<off_t>(held_));
  if (n > 0) {
    held_ += n;
    return true;
  }
  torn_tail_ = passing_over_ || held_ > 0;
  damaged_tail_ = passing_over_ || std::memchr(block_.get(), '\0', held_) != nullptr;
  return false;
}

namespace {

// Digits of v, at least width of them, at the end of text.
void append_digits(std::string& text, long long v, int width) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, v);
  (void)error;  // 24 bytes hold any long long
  text.append(static_cast<std::size_t>(std::max<long long>(0, width - (end - digits))), '0');
  text.append(digits, end);
}

// seconds with three decimals, the bytes printf's "%.3f" gives, without its
// format parsing: a row is written for every attempt.
void append_milliseconds(std::string& text, double seconds) {
  char digits[64];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed, 3);
  if (error != std::errc()) {
    text += number_text("%.3f", seconds);  // beyond 10^60 s: no attempt lasts so long
    return;
  }
  text.append(digits, end);
}

}  // namespace

namespace {

// The civil date of a day count from 1970-01-01 (Howard Hinnant's
// days_from_civil, inverted), so that a row's time costs no strftime.
void append_iso8601_utc(std::string& text, std::chrono::system_clock::time_point t) {
  long long millis = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  long long day = millis / 86400000, in_day = millis % 86400000;
  if (in_day < 0) in_day += 86400000, --day;
  long long z = day + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long month = mp < 10 ? mp + 3 : mp - 9;
  long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  long long date[] = {year, month, doy - (153 * mp + 2) / 5 + 1, in_day / 3600000, in_day / 60000 % 60,
                      in_day / 1000 % 60, in_day % 1000};
  // Written in place, one append, for every attempt's row: the clock's
  // nanoseconds span the years 1677 to 2262, four digits each.
  char out[] = "0000-00-00T00:00:00.000Z";
  const int ends[] = {4, 7, 10, 13, 16, 19, 23};
  for (int i = 0; i < 7; ++i)
    for (int at = ends[i] - 1; date[i] > 0; --at, date[i] /= 10) out[at] = static_cast<char>('0' + date[i] % 10);
  text.append(out, sizeof out - 1);
}

}  // namespace

std::string iso8601_utc(std::chrono::system_clock::time_point t) {
  std::string text;
  text.reserve(24);
  append_iso8601_utc(text, t);
  return text;
}

namespace {

// Appended where the rows wait, with no string of its own: a row is written for every attempt.
void append_attempt_row(std::string& text, const AttemptRow& row) {
  append_digits(text, row.portion, 1);
  text += '\t';
  append_digits(text, row.attempt, 1);
  text += '\t';
  append_safe(text, row.where);
  text += '\t';
  append_iso8601_utc(text, row.start);
  text += '\t';
  append_milliseconds(text, row.seconds);
  text += '\t';
  text += ended_word(row.end.kind);
  text += '\t';
  append_safe(text, detail_of(row.end));
  text += '\t';
  append_digits(text, row.bytes, 1);
  text += '\t';
  append_digits(text, row.lines, 1);
  text += '\n';
}

}  // namespace

std::string attempt_row_text(const AttemptRow& row) {
  std::string text;
  text.reserve(128);
  append_attempt_row(text, row);
  return text;
}

AttemptsLog::AttemptsLog(const std::string& path, const std::function<bool(int n)>& counted,
                         const std::function<bool()>& stop_asked)
    : path_(path) {
  fd_ = open_regular(path, O_RDWR | O_APPEND | O_CREAT, 0644);
  if (!fd_.open()) {
    if (errno == EINVAL) throw std::runtime_error("the attempts log " + path_ + " is not a regular file");
    fail("cannot open the attempts log " + path);
  }
  take_over_file(counted, stop_asked);
}

void AttemptsLog::take_over_file(const std::function<bool(int n)>& counted, const std::function<bool()>& stop_asked) {
  struct stat st = status_of(fd_, "cannot look at the attempts log " + path_);
  if (st.st_size == 0) {
    write_whole(kAttemptsLogHeader);
    return;
  }
  std::string header(kAttemptsLogHeader);
  std::string first(header.size(), '\0');
  first.resize(read_some(fd_, first.data(), first.size(), "cannot read the attempts log " + path_, 0));
  if (first != header)
    throw std::runtime_error("the attempts log " + path_ + " begins '" + safe(first.substr(0, first.find('\n'))) +
                             "', not this host's header; move it away to start a new one");
  // A line at a time: the rows of a long run can be many times the memory
  // the host keeps, and a power cut can leave gigabytes of NUL bytes.
  AttemptsLogLines lines(fd_, "cannot read the attempts log " + path_, stop_asked);
  LoggedAttempt row;
  bool at_header = true;
  for (std::string_view line; lines.next(line);)
    if (!std::exchange(at_header, false) && read_attempt_row(line, row) && (!counted || counted(row.portion)))
      attempts_made_[row.portion] = std::max(attempts_made_[row.portion], row.attempt);
  if (lines.stopped()) {
    stopped_ = true;
  } else if (lines.damaged_tail()) {
    std::fprintf(stderr, "tarq-host: the attempts log %s ended in %lld bytes that are no row, as a crash leaves; they are cut off\n",
                 path_.c_str(), static_cast<long long>(st.st_size - lines.whole_end()));
    truncate_to(fd_, lines.whole_end(), "cannot cut back the attempts log " + path_);
  } else {
    needs_line_end_ = lines.torn_tail();
  }
}

AttemptsLog::~AttemptsLog() {
  try {
    flush();
  } catch (const std::runtime_error&) {
    // Only a help: a run that ends in a failure loses none of its results for want of its rows.
  }
}

void AttemptsLog::append(const AttemptRow& row) {
  if (needs_line_end_) unwritten_ += '\n';
  needs_line_end_ = false;
  append_attempt_row(unwritten_, row);
  if (row.end.failed()) ++failed_;
  if (row.end.kind == AttemptEnd::kRecorded) attempts_made_.erase(row.portion);
  if (unwritten_.size() >= kMostUnwrittenBytes) flush();
}

void AttemptsLog::flush() {
  if (unwritten_.empty()) return;
  write_whole(unwritten_);
  unwritten_.clear();
}

void AttemptsLog::write_whole(const std::string& text) { write_all(fd_, text, "cannot write the attempts log " + path_); }

}  // namespace tarq

#include "store/attempts_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace tarq {

namespace {

// Rows held between flushes at most: a few hundred.
constexpr std::size_t kMostUnwrittenBytes = 1 << 16;
constexpr std::size_t kLogBlockBytes = 1 << 20;

std::string safe(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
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

std::string attempt_place_local(int slot) { return "slot " + std::to_string(slot); }

std::string attempt_place_slurm(std::string_view element, std::string_view node) {
  return "element " + std::string(element) + " on " + std::string(node);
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

// "2026-12-22T07:03:39.123Z" as seconds since the epoch; false if it is not such a time.
bool parse_iso8601_utc(const std::string& text, double& seconds) {
  std::tm utc{};
  int millis = 0;
  char zone = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                  &utc.tm_min, &utc.tm_sec, &millis, &zone) != 8 || zone != 'Z')
    return false;
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  seconds = static_cast<double>(timegm(&utc)) + millis / 1000.0;
  return true;
}

}  // namespace

std::vector<LoggedAttempt> read_attempt_rows(std::string_view text) {
  std::vector<LoggedAttempt> rows;
  std::size_t at = text.find('\n');
  while (at != std::string_view::npos && at + 1 < text.size()) {
    std::size_t end = text.find('\n', at + 1);
    if (end == std::string_view::npos) break;  // torn: no line break yet
    std::string line(text.substr(at + 1, end - at - 1));
    at = end;
    std::vector<std::string> columns;
    for (std::size_t from = 0;; ) {
      std::size_t tab = line.find('\t', from);
      columns.push_back(line.substr(from, tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    LoggedAttempt row;
    char* rest = nullptr;
    if (columns.size() != 9) continue;
    row.portion = static_cast<int>(std::strtol(columns[0].c_str(), &rest, 10));
    if (*rest != '\0' || row.portion < 1) continue;
    row.attempt = static_cast<int>(std::strtol(columns[1].c_str(), &rest, 10));
    if (*rest != '\0' || row.attempt < 1 || !parse_iso8601_utc(columns[3], row.start)) continue;
    row.seconds = std::strtod(columns[4].c_str(), &rest);
    if (*rest != '\0') continue;
    row.where = columns[2];
    row.ended = columns[5];
    row.detail = columns[6];
    row.lines = std::strtoll(columns[8].c_str(), &rest, 10);
    if (*rest != '\0') continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string iso8601_utc(std::chrono::system_clock::time_point t) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  long long fraction = millis % 1000;
  if (fraction < 0) fraction += 1000, --seconds;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03lldZ", fraction);
  return text;
}

std::string attempt_row_text(const AttemptRow& row) {
  return std::to_string(row.portion) + '\t' + std::to_string(row.attempt) + '\t' + safe(row.where) + '\t' +
         iso8601_utc(row.start) + '\t' + number_text("%.3f", row.seconds) + '\t' + ended_word(row.end.kind) + '\t' +
         safe(detail_of(row.end)) + '\t' + std::to_string(row.bytes) + '\t' + std::to_string(row.lines) + '\n';
}

AttemptsLog::AttemptsLog(const std::string& path, const std::function<bool(int n)>& counted) : path_(path) {
  fd_ = open_regular(path, O_RDWR | O_APPEND | O_CREAT, 0644);
  if (!fd_.open()) {
    if (errno == EINVAL) throw std::runtime_error("the attempts log " + path_ + " is not a regular file");
    fail("cannot open the attempts log " + path);
  }
  take_over_file(counted);
}

void AttemptsLog::take_over_file(const std::function<bool(int n)>& counted) {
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
  // Block by block: the rows of a long run can be many times the memory the host keeps.
  std::string block(kLogBlockBytes, '\0');
  std::string rows;  // the header's line first, then a line break before what follows the last whole row
  for (off_t at = 0; at < st.st_size;) {
    std::size_t n = read_some(fd_, block.data(), block.size(), "cannot read the attempts log " + path_, at);
    if (n == 0) fail("cannot read the attempts log " + path_, EIO);
    at += static_cast<off_t>(n);
    rows.append(block.data(), static_cast<std::size_t>(n));
    needs_line_end_ = rows.back() != '\n';
    std::size_t whole = rows.rfind('\n') + 1;  // the header's line is whole: rfind finds a line break
    for (const LoggedAttempt& row : read_attempt_rows(std::string_view(rows).substr(0, whole)))
      if (!counted || counted(row.portion))
        attempts_made_[row.portion] = std::max(attempts_made_[row.portion], row.attempt);
    rows.erase(0, whole);
    rows.insert(0, "\n");  // read_attempt_rows passes over the text up to its first line break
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
  unwritten_ += attempt_row_text(row);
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

/*
 * Keeps a tab-separated log of attempts at portions, one line per attempt, that is only ever added
 * to. Opening it accepts a regular file that is empty or begins with the expected header, and
 * gives an empty one that header. After that, append turns a row into one escaped line and writes
 * it at the end. Errors surface as std::runtime_error, most with the system's reason.
 */
#include "attempts_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace tarq {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Makes text fit in one field: a raw tab or line break would split the row. The backslash is
// doubled so that the result stays unambiguous: a real tab becomes \t, while a backslash followed
// by t becomes \\t.
std::string safe(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 on would be negative and pass for control characters
    // below; as unsigned they are kept, so UTF-8 text stays readable.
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
  }
  return "";
}

std::string detail_of(const AttemptEnd& end) {
  switch (end.kind) {
    case AttemptEnd::kExitStatus: return std::to_string(end.code);
    case AttemptEnd::kSignal: {
      // The abbreviation comes without its prefix, so 9 gives KILL and is logged as SIGKILL. A
      // number without a name gives null and is logged as the number.
      const char* name = sigabbrev_np(end.code);
      return name != nullptr ? std::string("SIG") + name : std::to_string(end.code);
    }
    case AttemptEnd::kTimeout: return "after " + number_text("%g", end.limit) + " s";
    case AttemptEnd::kRefused:
    case AttemptEnd::kLost: return end.reason;
    case AttemptEnd::kRecorded:
    case AttemptEnd::kStopped: return "";
  }
  return "";
}

}  // namespace

// The status is one filled in by waitpid. A death by signal keeps the signal's number, a normal
// exit its exit status, and anything else becomes exit status -1.
AttemptEnd AttemptEnd::of_wait_status(int status) {
  if (WIFSIGNALED(status)) return {kSignal, WTERMSIG(status), 0, ""};
  return {kExitStatus, WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0, ""};
}

std::string attempt_place_local(int slot) { return "slot " + std::to_string(slot); }

std::string attempt_place_slurm(int element, std::string_view node) {
  return "element " + std::to_string(element) + " on " + std::string(node);
}

std::string iso8601_utc(std::chrono::system_clock::time_point t) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  long long fraction = millis % 1000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // millisecond before the epoch gives 0 s and -1 ms, which becomes -1 s and 999 ms: 23:59:59.999.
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

AttemptsLog::AttemptsLog(const std::string& path) : path_(path) {
  // O_RDWR because the header is read back, O_APPEND so that each write lands at the current end,
  // O_NOFOLLOW to refuse a symbolic link as the file itself, and O_CLOEXEC so that programs
  // started later do not inherit the descriptor.
  fd_ = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) fail("cannot open the attempts log " + path);
  try {
    take_over_file();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the descriptor must
    // be closed here.
    close(fd_);
    throw;
  }
}

void AttemptsLog::take_over_file() {
  struct stat st;
  if (fstat(fd_, &st) != 0) fail("cannot look at the attempts log " + path_);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("the attempts log " + path_ + " is not a regular file");
  if (st.st_size == 0) {
    write_whole(kAttemptsLogHeader);
    return;
  }
  std::string header(kAttemptsLogHeader);
  std::string first(header.size(), '\0');
  ssize_t got = pread(fd_, first.data(), first.size(), 0);
  if (got < 0) fail("cannot read the attempts log " + path_);
  // A file shorter than the header is cut to what was read, so it compares unequal and the message
  // quotes no padding.
  first.resize(static_cast<std::size_t>(got));
  if (first != header)
    throw std::runtime_error("the attempts log " + path_ + " begins '" + safe(first.substr(0, first.find('\n'))) +
                             "', not this host's header; move it away to start a new one");
  char last = '\n';
  if (pread(fd_, &last, 1, st.st_size - 1) != 1) fail("cannot read the attempts log " + path_);
  // A last line without its line break was cut short, perhaps by a host that died while writing;
  // the next append must not continue it.
  needs_line_end_ = last != '\n';
}

AttemptsLog::~AttemptsLog() { close(fd_); }

void AttemptsLog::append(const AttemptRow& row) {
  std::string text = attempt_row_text(row);
  if (needs_line_end_) text.insert(0, "\n");
  write_whole(text);
  // Reached only when the write succeeded, so a failed append neither clears the flag nor counts
  // in failed_.
  needs_line_end_ = false;
  if (row.end.failed()) ++failed_;
}

void AttemptsLog::write_whole(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd_, p, left);
    // Interrupted before a byte was written: try again. A partial write instead moves p on and
    // loops for the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write the attempts log " + path_);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tarq

/*
 * Writes a run's journal and replays it from text in memory. The replay goes line by line and
 * tracks in kept_length how many bytes end in whole, accepted lines. JournalWriter::resume takes
 * such a length and cuts the file to it before anything is appended, so a new entry never joins
 * onto a torn line. append() and read_entry() are two sides of one format, and a change to either
 * must keep the other able to follow.
 */
#include "journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "posix.h"

namespace tarq {

namespace {

// A run of decimal digits up to max; false on anything else.
bool read_number(std::string_view text, long long max, long long& value) {
  // The largest long long has 19 digits, so longer text is refused outright, even if it is only
  // leading zeros.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    // Tested before multiplying, so value cannot overflow. With max 2147483647 and value
    // 214748364, a 7 passes (2147483640 / 10 is 214748364) but an 8 does not (2147483639 / 10 is
    // 214748363).
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

constexpr std::size_t kChecksumDigits = 16;
// Lines read between looks at whether a stop is asked: a few milliseconds.
constexpr long long kLinesBetweenStopLooks = 1 << 16;

// Exactly 16 lower-case hex digits, as append() writes them.
bool read_checksum(std::string_view text, std::uint64_t& value) {
  if (text.size() != kChecksumDigits) return false;
  value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    // Four bits a digit: 16 digits fill the 64 bits exactly and none is shifted out.
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return true;
}

// The blank belongs to the mark, since append() puts it straight after the last hex digit.
constexpr std::string_view kVerifiedMark = " v";

// "N SIZE HASH", "N SIZE HASH v", or "N SIZE" as earlier hosts wrote it.
std::optional<JournalEntry> read_entry(std::string_view line) {
  std::size_t first_blank = line.find(' ');
  if (first_blank == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(first_blank + 1);
  std::size_t second_blank = rest.find(' ');
  long long portion = 0, size = 0;
  // Without a second blank, substr up to npos takes all that is left, so "7 4096" reads as portion
  // 7, size 4096.
  if (!read_number(line.substr(0, first_blank), 2147483647, portion) || portion < 1 ||
      !read_number(rest.substr(0, second_blank), 9223372036854775807LL, size))
    return std::nullopt;
  JournalEntry entry{static_cast<int>(portion), size, std::nullopt};
  if (second_blank != std::string_view::npos) {
    std::string_view hash = rest.substr(second_blank + 1);
    // Only a tail of exactly 18 characters can carry the mark. Any other length but 16 fails in
    // read_checksum, so trailing text makes the line no entry.
    if (hash.size() == kChecksumDigits + kVerifiedMark.size() && hash.substr(kChecksumDigits) == kVerifiedMark) {
      entry.verified = true;
      hash = hash.substr(0, kChecksumDigits);
    }
    std::uint64_t checksum = 0;
    if (!read_checksum(hash, checksum)) return std::nullopt;
    entry.checksum = checksum;
  }
  return entry;
}

// Goes on after a short write or an interrupting signal. A write of 0 bytes counts as failure, or
// the loop could spin forever.
void write_whole(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write the journal " + path);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// The value is stored in journals, so another hash here would not match the entries already
// written.
std::uint64_t answer_checksum(std::string_view answer) { return XXH3_64bits(answer.data(), answer.size()); }

// With no entries left, kept_length falls back to the header, so the task and result lines survive
// the cut.
void JournalReplay::keep_first(std::size_t count) {
  if (count >= entries.size()) return;
  entries.resize(count);
  kept_length = entries.empty() ? header_length : entries.back().line_end;
}

JournalReplay replay_journal(std::string_view text, const std::function<bool()>& stop_asked) {
  JournalReplay r;
  std::size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos) return r;
  r.has_task = true;
  r.task = std::string(text.substr(0, first_end));
  std::size_t at = first_end + 1;
  constexpr std::string_view kResultTag = "result ";
  // A result line torn before its newline is not taken: at stays behind the task's line, the loop
  // below finds no whole line, and kept_length leaves the torn bytes out.
  if (std::size_t end = text.find('\n', at);
      end != std::string_view::npos && text.substr(at, kResultTag.size()) == kResultTag) {
    r.result_file = std::string(text.substr(at + kResultTag.size(), end - at - kResultTag.size()));
    at = end + 1;
  }
  r.header_length = r.kept_length = at;
  // One entry a line: room made once, not grown by copying ever larger arrays.
  r.entries.reserve(static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), '\n')));
  for (long long line = r.result_file.empty() ? 2 : 3;; ++line) {
    if (stop_asked && line % kLinesBetweenStopLooks == 0 && stop_asked()) {
      r.stopped = true;
      return r;
    }
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;  // empty, or a line torn by a crash
    std::string_view text_of_line = text.substr(at, end - at);
    std::optional<JournalEntry> entry = read_entry(text_of_line);
    // On damage the entries before this line stay, and kept_length still ends at the last good
    // one.
    if (!entry) {
      r.damage = "line " + std::to_string(line) + " is no entry 'N SIZE HASH': '" +
                 std::string(text_of_line.substr(0, 60)) + "'";
      return r;
    }
    // Equal sizes pass, as an empty answer adds nothing to the result file.
    if (entry->result_size < r.result_size()) {
      r.damage = "line " + std::to_string(line) + " has a result size below the one before it";
      return r;
    }
    // Past the newline, so line_end is a length the file can be cut to.
    at = end + 1;
    entry->line_end = at;
    r.entries.push_back(*entry);
    r.kept_length = at;
  }
  return r;
}

JournalWriter JournalWriter::start(const std::string& path, const std::string& task, const std::string& result_file) {
  // Opened without truncating, so that a FIFO or device planted meanwhile is
  // refused before anything is cut; O_NOFOLLOW refuses a link.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!fd.open()) fail("cannot make the journal " + path);
  struct stat st;
  // EINVAL is given outright because an fstat that succeeds sets no errno for a wrong file type.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    fail("cannot make the journal " + path + ", which is no regular file", EINVAL);
  if (::ftruncate(fd.get(), 0) != 0) fail("cannot empty the journal " + path);
  write_whole(fd.get(), task + "\nresult " + result_file + "\n", path);
  return JournalWriter(path, std::move(fd));
}

// The journal must exist, as O_CREAT is left out. kept_length must not exceed its size, since
// ftruncate would then pad it with zero bytes.
JournalWriter JournalWriter::resume(const std::string& path, std::size_t kept_length) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.open()) fail("cannot open the journal " + path);
  if (::ftruncate(fd.get(), static_cast<off_t>(kept_length)) != 0) fail("cannot cut back the journal " + path);
  return JournalWriter(path, std::move(fd));
}

// Portion 7 at size 4096 with checksum 255, verified, becomes "7 4096 00000000000000ff v". The
// zero padding is needed because the reader wants exactly 16 digits. Sizes must not fall from one
// call to the next, or a replay reports damage.
void JournalWriter::append(int portion, long long result_size, std::uint64_t checksum, bool verified) {
  char hex[kChecksumDigits + 1];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(checksum));
  write_whole(fd_.get(),
              std::to_string(portion) + " " + std::to_string(result_size) + " " + hex +
                  (verified ? std::string(kVerifiedMark) : "") + "\n",
              path_);
}

// append() returns once the kernel has the line; only after this call is it meant to survive a
// power loss.
void JournalWriter::sync() {
  if (::fdatasync(fd_.get()) != 0) fail("cannot sync the journal " + path_);
}

}  // namespace tarq

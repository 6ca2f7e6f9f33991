/*
 * Reads a journal back entry by entry and appends to one. JournalReader's constructor takes the
 * header lines; next() then draws on next_line(), which searches view() and has read_more() refill
 * it when no break is left. offset_ + at_ is the reader's place in the whole journal, whatever the
 * block holds. kept_length_ moves past accepted entries alone, and is the kind of length
 * JournalWriter::resume() needs to cut off a torn end before more is appended.
 */
#include "store/journal.h"

#include <fcntl.h>

#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "sys/posix.h"

namespace tarq {

namespace {

// A run of decimal digits up to max; false on anything else.
bool read_number(std::string_view text, long long max, long long& value) {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t sum = 0;  // 19 digits never overflow 64 unsigned bits
  for (char c : text) {
    // Unsigned, so a character below '0' wraps to a huge number and the one test against 9 catches
    // both sides.
    auto digit = static_cast<std::uint64_t>(static_cast<unsigned char>(c)) - '0';
    if (digit > 9) return false;
    sum = sum * 10 + digit;
  }
  if (sum > static_cast<std::uint64_t>(max)) return false;
  value = static_cast<long long>(sum);
  return true;
}

constexpr std::size_t kChecksumDigits = 16;
// Lines read between looks at whether a stop is asked: a few milliseconds.
constexpr long long kLinesBetweenStopLooks = 1 << 16;
// A journal file is read in blocks of this size.
constexpr std::size_t kBlockBytes = 1 << 20;
// The start of a line that is no entry, as its damage is named.
constexpr std::size_t kLongLineStart = 60;

// Exactly 16 lower-case hex digits, as append() writes them.
bool read_checksum(std::string_view text, std::uint64_t& value) {
  if (text.size() != kChecksumDigits) return false;
  value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    // Four bits a digit: 16 digits fill the 64 bits exactly.
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return true;
}

constexpr std::string_view kVerifiedMark = " v";

// "N SIZE HASH", "N SIZE HASH v", or "N SIZE" as earlier hosts wrote it,
// read into entry, which is filled in place: a journal has 10^9 of them.
bool read_entry(std::string_view line, JournalEntry& entry) {
  // In "7 4096 HASH v" the first blank is at 1, rest is "4096 HASH v" and the second blank is at 4
  // in it. In "7 4096" there is no second blank, and substr then takes rest whole as the size.
  std::size_t first_blank = line.find(' ');
  if (first_blank == std::string_view::npos) return false;
  std::string_view rest = line.substr(first_blank + 1);
  std::size_t second_blank = rest.find(' ');
  long long portion = 0, size = 0;
  if (!read_number(line.substr(0, first_blank), 2147483647, portion) || portion < 1 ||
      !read_number(rest.substr(0, second_blank), 9223372036854775807LL, size))
    return false;
  entry.portion = static_cast<int>(portion);
  entry.result_size = size;
  // Callers pass the same entry again and again, so the last line's checksum and mark must not
  // stay in it.
  entry.checksum.reset();
  entry.verified = false;
  if (second_blank != std::string_view::npos) {
    std::string_view hash = rest.substr(second_blank + 1);
    if (hash.size() == kChecksumDigits + kVerifiedMark.size() && hash.substr(kChecksumDigits) == kVerifiedMark) {
      entry.verified = true;
      hash = hash.substr(0, kChecksumDigits);
    }
    std::uint64_t checksum = 0;
    if (!read_checksum(hash, checksum)) return false;
    entry.checksum = checksum;
  }
  return true;
}

}  // namespace

// The value is kept in journals on disk: another hash or seed would no longer match the entries
// already written.
std::uint64_t answer_checksum(std::string_view answer) { return XXH3_64bits(answer.data(), answer.size()); }

JournalReader::JournalReader(Fd fd, std::string name, std::function<bool()> stop_asked)
    : fd_(std::move(fd)), name_(std::move(name)), stop_asked_(std::move(stop_asked)) {
  ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  read_header();
}

JournalReader::JournalReader(std::string_view text, std::function<bool()> stop_asked)
    : stop_asked_(std::move(stop_asked)), text_(text) {
  read_header();
}

void JournalReader::read_header() {
  // The task's line may be longer than a block, so the block is allowed to grow for it.
  std::optional<std::string_view> task = next_line(true);
  if (!task) {
    ended_ = true;
    return;
  }
  has_task_ = true;
  task_ = std::string(*task);
  header_length_ = offset_ + at_;
  line_ = 2;
  // The result's line is read only as the second line; put back when it is an entry.
  constexpr std::string_view kResultTag = "result ";
  // Kept as a place in the journal, because next_line() may shift the block. After a 100-byte task
  // line a shift makes offset_ 100 and at_ 0, a 20-byte entry moves at_ to 20, and putting it back
  // gives 100 - 100 = 0. The bytes are still there, since read_more() drops just those before at_.
  std::size_t entries_start = offset_ + at_;
  if (std::optional<std::string_view> line = next_line(true); line && line->substr(0, kResultTag.size()) == kResultTag) {
    result_file_ = std::string(line->substr(kResultTag.size()));
    has_result_line_ = true;
    header_length_ = offset_ + at_;
    line_ = 3;
  } else {
    at_ = entries_start - offset_;
  }
  kept_length_ = header_length_;
}

bool JournalReader::read_more() {
  if (!fd_.open()) return false;
  if (at_ > 0) {  // what was handed out makes room
    std::memmove(block_.get(), block_.get() + at_, held_ - at_);
    held_ -= at_;
    offset_ += at_;
    at_ = 0;
  }
  // After the shift above, a full block means that one unfinished line fills it; doubling keeps
  // the copying in proportion to the line's length.
  if (held_ == capacity_) {  // the first read, or a line longer than the block
    std::size_t capacity = capacity_ == 0 ? kBlockBytes : 2 * capacity_;
    std::unique_ptr<char[]> larger(new char[capacity]);
    if (held_ > 0) std::memcpy(larger.get(), block_.get(), held_);
    block_ = std::move(larger);
    capacity_ = capacity;
  }
  std::size_t n = read_some(fd_, block_.get() + held_, capacity_ - held_, "cannot read the journal " + name_);
  held_ += n;
  return n > 0;
}

std::optional<std::string_view> JournalReader::next_line(bool may_grow) {
  std::size_t looked = at_;  // no break before here
  for (;;) {
    std::string_view bytes = view();
    std::size_t end = bytes.find('\n', looked);
    if (end != std::string_view::npos) {
      std::string_view line = bytes.substr(at_, end - at_);
      at_ = end + 1;
      return line;
    }
    if (!may_grow && capacity_ > 0 && bytes.size() - at_ == capacity_) break;
    // Where the unsearched bytes will start once read_more() has moved at_ to 0: with at_ at 1000
    // in a full block of 1048576, that is 1047576.
    looked = bytes.size() - at_;
    if (!read_more()) return std::nullopt;  // empty, or a line torn by a crash
  }
  // Read on to the line's end in blocks, none kept but the first's start.
  long_line_ = true;
  long_line_start_ = std::string(view().substr(at_, kLongLineStart));
  for (;;) {
    at_ = held_;
    // A long line that ends without a break counts as torn, not as damage: next() then returns
    // false with damage_ empty.
    if (!read_more()) return std::nullopt;
    std::size_t end = view().find('\n');
    if (end != std::string_view::npos) {
      at_ = end + 1;
      return long_line_start_;
    }
  }
}

bool JournalReader::next(JournalEntry& entry) {
  if (ended_) return false;
  if (stop_asked_ && line_ % kLinesBetweenStopLooks == 0 && stop_asked_()) {
    stopped_ = ended_ = true;
    return false;
  }
  std::optional<std::string_view> line = next_line(false);
  if (!line) {
    ended_ = true;
    return false;
  }
  if (long_line_ || !read_entry(*line, entry)) {
    damage_ = "line " + std::to_string(line_) + " is no entry 'N SIZE HASH': '" +
              std::string(line->substr(0, kLongLineStart)) + "'";
  } else if (has_result_line_ && !entry.checksum) {
    damage_ = "line " + std::to_string(line_) + " has no checksum, which every entry after a result line has: '" +
              std::string(line->substr(0, kLongLineStart)) + "'";
  } else if (entry.result_size < result_size_) {
    // Equal sizes pass, as an empty answer adds no bytes: 4096 after 4096 is kept, 4000 after 4096
    // is damage.
    damage_ = "line " + std::to_string(line_) + " has a result size below the one before it";
  }
  // Returning before kept_length_ moves leaves it at the end of the last good entry.
  if (!damage_.empty()) {
    ended_ = true;
    return false;
  }
  ++line_;
  ++entries_;
  result_size_ = entry.result_size;
  kept_length_ = offset_ + at_;
  entry.line_end = kept_length_;
  return true;
}

JournalReplay replay_journal(std::string_view text, const std::function<bool()>& stop_asked) {
  JournalReader reader(text, stop_asked);
  JournalReplay r;
  for (JournalEntry entry{}; reader.next(entry);) r.entries.push_back(entry);
  r.has_task = reader.has_task();
  r.task = reader.task();
  r.result_file = reader.result_file();
  r.header_length = reader.header_length();
  r.kept_length = reader.kept_length();
  r.damage = reader.damage();
  r.stopped = reader.stopped();
  return r;
}

JournalWriter JournalWriter::start(const std::string& path, const std::string& task, const std::string& result_file) {
  // O_TRUNC is left out so that a file open_regular() refuses is not emptied on the way.
  Fd fd = open_regular(path, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd.open()) {
    int error = errno;
    fail("cannot make the journal " + path + (error == EINVAL ? ", which is no regular file" : ""), error);
  }
  truncate_to(fd, 0, "cannot empty the journal " + path);
  write_all(fd, task + "\nresult " + result_file + "\n", "cannot write the journal " + path);
  return JournalWriter(path, std::move(fd));
}

JournalWriter JournalWriter::resume(const std::string& path, std::size_t kept_length) {
  Fd fd = open_regular(path, O_WRONLY | O_APPEND);
  if (!fd.open()) fail("cannot open the journal " + path);
  // Without the cut, the next entry would run on from a torn line: "12 40" followed by "12 4096
  // ..." would read "12 4012 4096 ...". So kept_length must be a place where a line ends.
  truncate_to(fd, static_cast<off_t>(kept_length), "cannot cut back the journal " + path);
  return JournalWriter(path, std::move(fd));
}

void JournalWriter::append(int portion, long long result_size, std::uint64_t checksum, bool verified) {
  append({JournalLine{portion, result_size, checksum, verified}});
}

void JournalWriter::append(const std::vector<JournalLine>& lines) {
  std::string text;
  text.reserve(lines.size() * 48);
  for (const JournalLine& line : lines) {
    char hex[kChecksumDigits + 1];
    // Padded with zeros, since read_checksum() refuses fewer than 16 digits: 31 is written as
    // 000000000000001f.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(line.checksum));
    text += std::to_string(line.portion) + " " + std::to_string(line.result_size) + " " + hex +
            (line.verified ? std::string(kVerifiedMark) : "") + "\n";
  }
  write_all(fd_, text, "cannot write the journal " + path_);
}

void JournalWriter::sync() {
  // Uses just fd_ and path_, which append() leaves unchanged, so the two need no lock between
  // them.
  sync_data(fd_, "cannot sync the journal " + path_);
}

}  // namespace tarq

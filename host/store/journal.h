// The journal of a run: its task text on the first line, then "result PATH"
// naming the result file it belongs to, then one line "N SIZE HASH" per
// recorded portion, SIZE being the result file's size once the answer of
// portion N was in and HASH the answer's checksum in 16 hex digits; an entry
// "N SIZE HASH v" is of an answer that two worker slots gave alike. Journals
// of earlier hosts lack the result line, and have lines "N SIZE" without a
// checksum; in a journal with the result line such a line is damage, since
// the hosts that write that line give every entry its checksum. Lines are
// only ever appended, each whole within one write (consecutive answers'
// entries share one).
#ifndef TARQ_JOURNAL_H
#define TARQ_JOURNAL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/posix.h"

namespace tarq {

// The checksum a journal entry keeps of its answer's bytes.
std::uint64_t answer_checksum(std::string_view answer);

struct JournalEntry {
  int portion;
  long long result_size;
  std::optional<std::uint64_t> checksum;  // empty in a line of the old form
  bool verified = false;                  // computed by two slots, the same bytes
  std::size_t line_end = 0;               // where the entry's line ends in the journal
};

// A journal read a line at a time, from a file in blocks or from a text,
// each entry handed out as it is read and none kept: a journal of 2·10^9
// entries costs no more memory than one of ten.
class JournalReader {
 public:
  // The journal in the file open at fd, called name in errors. Reads the
  // task's and the result's lines at once; throws when the file cannot be read.
  // stop_asked, when given, is asked every so many lines, so that a stop
  // signal need not wait for a long replay.
  JournalReader(Fd fd, std::string name, std::function<bool()> stop_asked = {});
  // The journal that text holds; the text outlives the reader.
  explicit JournalReader(std::string_view text, std::function<bool()> stop_asked = {});

  bool has_task() const { return has_task_; }  // false: no complete first line, nothing was begun
  const std::string& task() const { return task_; }
  const std::string& result_file() const { return result_file_; }  // empty in a journal of an earlier host
  std::size_t header_length() const { return header_length_; }     // the task's line and the result's

  // Reads the next entry into entry; false at the end, before a torn last line,
  // at damage, or at a stop asked, entry then holding nothing to use.
  bool next(JournalEntry& entry);
  long long entries() const { return entries_; }  // handed out so far
  std::size_t kept_length() const { return kept_length_; }  // the bytes up to the last entry's line
  const std::string& damage() const { return damage_; }  // non-empty: a whole line that is no entry, or sizes out of order
  bool stopped() const { return stopped_; }  // stop_asked said yes: what was read is not to be used

 private:
  void read_header();
  // The next whole line, its break left off; nothing at the end or at a torn line.
  // Without may_grow, a line longer than the block is passed over, only its
  // start kept, and long_line_ set: no entry is that long.
  std::optional<std::string_view> next_line(bool may_grow);
  // Reads on into the block; false at the file's end.
  bool read_more();

  // The bytes at hand: from a file, those read and not yet handed out.
  std::string_view view() const { return fd_.open() ? std::string_view(block_.get(), held_) : text_; }

  Fd fd_;  // not open: the whole journal is in text_
  std::string name_;
  std::function<bool()> stop_asked_;
  // Never cleared: a read of a few bytes, as a status's of a journal being
  // appended to, costs those bytes, not the block's.
  std::unique_ptr<char[]> block_;
  std::size_t capacity_ = 0, held_ = 0;
  std::string_view text_;
  bool long_line_ = false;
  std::string long_line_start_;
  std::size_t at_ = 0;      // in view(): where the next line starts
  std::size_t offset_ = 0;  // in the journal: where view() starts
  bool ended_ = false;     // no more entries are handed out
  bool has_task_ = false;
  std::string task_;
  std::string result_file_;
  bool has_result_line_ = false;  // every entry then has its checksum
  std::size_t header_length_ = 0;
  long long line_ = 0;  // the number of the next line
  long long entries_ = 0;
  long long result_size_ = 0;  // the last entry's; 0 before the first
  std::size_t kept_length_ = 0;
  std::string damage_;
  bool stopped_ = false;
};

// A journal's text read whole, as a JournalReader gives it: for the tests and the fuzz target.
struct JournalReplay {
  bool has_task = false;
  std::string task;
  std::string result_file;
  std::vector<JournalEntry> entries;
  std::size_t header_length = 0;
  std::size_t kept_length = 0;
  std::string damage;
  bool stopped = false;
};

// Reads a journal's text through a JournalReader; never throws.
JournalReplay replay_journal(std::string_view text, const std::function<bool()>& stop_asked = {});

// One entry as the writer appends it.
struct JournalLine {
  int portion;
  long long result_size;
  std::uint64_t checksum;
  bool verified;
};

// The task's line, then entries appended, those of consecutive answers in one write.
class JournalWriter {
 public:
  // Starts a new journal at path holding only the task and result lines.
  // Refuses a path that is a link or anything but a regular file.
  static JournalWriter start(const std::string& path, const std::string& task, const std::string& result_file);
  // Continues the journal at path, first cutting it back to kept_length.
  static JournalWriter resume(const std::string& path, std::size_t kept_length);

  void append(int portion, long long result_size, std::uint64_t checksum, bool verified);
  // The entries of answers recorded one after the other, in one write.
  void append(const std::vector<JournalLine>& lines);
  // fdatasync; safe beside append() from another thread. Throws on failure.
  void sync();

 private:
  JournalWriter(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  Fd fd_;
};

}  // namespace tarq

#endif

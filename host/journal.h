// The journal of a run: its task text on the first line, then one line
// "N SIZE HASH" per recorded portion, SIZE being the result file's size once
// the answer of portion N was in and HASH the answer's checksum in 16 hex
// digits. Journals of earlier hosts have lines "N SIZE", without a checksum.
// Lines are only ever appended, each in one write.
#ifndef TARQ_JOURNAL_H
#define TARQ_JOURNAL_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarq {

// The checksum a journal entry keeps of its answer's bytes.
std::uint64_t answer_checksum(std::string_view answer);

struct JournalEntry {
  int portion;
  long long result_size;
  std::optional<std::uint64_t> checksum;  // empty in a line of the old form
  std::size_t line_end = 0;               // where the entry's line ends in the journal
};

struct JournalReplay {
  bool has_task = false;        // false: no complete first line, nothing was begun
  std::string task;
  std::vector<JournalEntry> entries;
  std::size_t kept_length = 0;  // the bytes up to the last whole line; a torn line after it is dropped
  std::string damage;           // non-empty: a whole line that is no entry, or sizes out of order
  long long result_size() const { return entries.empty() ? 0 : entries.back().result_size; }
  // Drops all entries after the first count, as if the journal ended there.
  void keep_first(std::size_t count);
};

// Reads a journal's text; never throws.
JournalReplay replay_journal(std::string_view text);

// The task's line, then entries appended one write each.
class JournalWriter {
 public:
  // Starts a new journal at path holding only the task line.
  static JournalWriter start(const std::string& path, const std::string& task);
  // Continues the journal at path, first cutting it back to kept_length.
  static JournalWriter resume(const std::string& path, std::size_t kept_length);
  JournalWriter(JournalWriter&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  ~JournalWriter();

  void append(int portion, long long result_size, std::uint64_t checksum);
  // fdatasync; safe beside append() from another thread. Throws on failure.
  void sync();

 private:
  JournalWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

}  // namespace tarq

#endif

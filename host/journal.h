// The journal of a run: its task text on the first line, then "result PATH"
// naming the result file it belongs to, then one line "N SIZE HASH" per
// recorded portion, SIZE being the result file's size once the answer of
// portion N was in and HASH the answer's checksum in 16 hex digits; an entry
// "N SIZE HASH v" is of an answer that two worker slots gave alike. Journals
// of earlier hosts lack the result line, and have lines "N SIZE" without a
// checksum. Lines are only ever appended, each in one write.
#ifndef TARQ_JOURNAL_H
#define TARQ_JOURNAL_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "posix.h"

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

struct JournalReplay {
  bool has_task = false;        // false: no complete first line, nothing was begun
  std::string task;
  std::string result_file;      // empty in a journal of an earlier host
  std::vector<JournalEntry> entries;
  std::size_t header_length = 0;  // the task's line and the result's
  std::size_t kept_length = 0;  // the bytes up to the last whole line; a torn line after it is dropped
  std::string damage;           // non-empty: a whole line that is no entry, or sizes out of order
  bool stopped = false;         // stop_asked() said yes: the replay ended early and is not to be used
  long long result_size() const { return entries.empty() ? 0 : entries.back().result_size; }
  // Drops all entries after the first count, as if the journal ended there.
  void keep_first(std::size_t count);
};

// Reads a journal's text; never throws. stop_asked, when given, is asked
// every so many lines, so that a stop signal need not wait for a long replay.
JournalReplay replay_journal(std::string_view text, const std::function<bool()>& stop_asked = {});

// The task's line, then entries appended one write each.
class JournalWriter {
 public:
  // Starts a new journal at path holding only the task and result lines.
  // Refuses a path that is a link or anything but a regular file.
  static JournalWriter start(const std::string& path, const std::string& task, const std::string& result_file);
  // Continues the journal at path, first cutting it back to kept_length.
  static JournalWriter resume(const std::string& path, std::size_t kept_length);

  void append(int portion, long long result_size, std::uint64_t checksum, bool verified);
  // fdatasync; safe beside append() from another thread. Throws on failure.
  void sync();

 private:
  JournalWriter(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  Fd fd_;
};

}  // namespace tarq

#endif

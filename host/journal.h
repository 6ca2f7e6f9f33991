// The journal of a run: its task text on the first line, then "result PATH"
// naming the result file it belongs to (journals of earlier hosts lack it),
// then one line "N SIZE" per recorded portion, SIZE being the result file's
// size once the answer of portion N was in. Lines are only ever appended,
// each in one write.
#ifndef TARQ_JOURNAL_H
#define TARQ_JOURNAL_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "posix.h"

namespace tarq {

struct JournalEntry {
  int portion;
  long long result_size;
};

struct JournalReplay {
  bool has_task = false;        // false: no complete first line, nothing was begun
  std::string task;
  std::string result_file;      // empty in a journal of an earlier host
  std::vector<JournalEntry> entries;
  std::size_t kept_length = 0;  // the bytes up to the last whole line; a torn line after it is dropped
  std::string damage;           // non-empty: a whole line that is no entry, or sizes out of order
  long long result_size() const { return entries.empty() ? 0 : entries.back().result_size; }
};

// Reads a journal's text; never throws.
JournalReplay replay_journal(std::string_view text);

// The task's line, then entries appended one write each.
class JournalWriter {
 public:
  // Starts a new journal at path holding only the task and result lines.
  // Refuses a path that is a link or anything but a regular file.
  static JournalWriter start(const std::string& path, const std::string& task, const std::string& result_file);
  // Continues the journal at path, first cutting it back to kept_length.
  static JournalWriter resume(const std::string& path, std::size_t kept_length);

  void append(int portion, long long result_size);

 private:
  JournalWriter(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  Fd fd_;
};

}  // namespace tarq

#endif

/*
 * Reads a work folder's journal and the size of its result, changing neither. A missing file
 * counts as empty, while one that is there but cannot be read throws.
 */
#include "work_folder.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "plain_files.h"
#include "posix.h"
#include "tarq.h"

namespace tarq {

namespace fs = std::filesystem;

JournalReplay read_journal(const fs::path& journal) {
  std::optional<std::string> text = read_whole_file(journal, false);
  if (text) return replay_journal(*text);
  // Saved at once, since the check for a plain file below may overwrite errno before it is
  // reported.
  int error = errno;
  if (error == ENOENT) return replay_journal("");
  refuse_unless_plain_file(journal);
  fail("cannot read the journal " + fs::absolute(journal).string(), error);
}

long long read_result_size(const fs::path& result) {
  std::error_code error;
  long long size = fs::exists(result) ? static_cast<long long>(fs::file_size(result, error)) : 0;
  if (error) throw std::runtime_error("cannot see the result file " + result.string() + ": " + error.message());
  return size;
}

WorkFolderState read_work_folder(const fs::path& work) {
  // weakly_canonical also accepts a path whose end does not exist, so a missing result still
  // reaches the size check.
  return {read_journal(work / kJournalName), read_result_size(fs::weakly_canonical(work / kResultFilePath))};
}

}  // namespace tarq

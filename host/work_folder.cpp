#include "work_folder.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tarq.h"

namespace tarq {

namespace fs = std::filesystem;

JournalReplay read_journal(const fs::path& journal) {
  std::ifstream in(journal, std::ios::binary);
  if (!in) {
    if (!fs::exists(journal)) return replay_journal("");
    throw std::runtime_error("cannot read the journal " + fs::absolute(journal).string() + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return replay_journal(text.str());
}

long long read_result_size(const fs::path& result) {
  std::error_code error;
  long long size = fs::exists(result) ? static_cast<long long>(fs::file_size(result, error)) : 0;
  if (error) throw std::runtime_error("cannot see the result file " + result.string() + ": " + error.message());
  return size;
}

WorkFolderState read_work_folder(const fs::path& work) {
  return {read_journal(work / kJournalName), read_result_size(fs::weakly_canonical(work / kResultFilePath))};
}

}  // namespace tarq

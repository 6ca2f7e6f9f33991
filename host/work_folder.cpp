#include "work_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "plain_files.h"
#include "tarq.h"

namespace tarq {

namespace fs = std::filesystem;

JournalReplay read_journal(const fs::path& journal) {
  int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return replay_journal("");
  refuse_unless_plain_file(journal);
  if (fd < 0)
    throw std::runtime_error("cannot read the journal " + fs::absolute(journal).string() + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error(fs::absolute(journal).string() + " changed into something else while it was opened");
  }
  std::string text;
  char block[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throw std::runtime_error("cannot read the journal " + fs::absolute(journal).string() + ": " + std::strerror(error));
    }
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return replay_journal(text);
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

#include "recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "answer_check.h"
#include "attempts_log.h"
#include "posix.h"

namespace tarq {

Recorder::Recorder(SrvLibrary& srv, JournalWriter& journal, std::string result, const std::string& stderr_log)
    : srv_(srv), journal_(journal), result_(std::move(result)), stderr_log_path_(stderr_log) {
  // Never through a link planted at its name.
  int fd = ::open(stderr_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd >= 0) stderr_log_ = ::fdopen(fd, "a");
  if (stderr_log_ == nullptr) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    fail("cannot open the log " + stderr_log, error);
  }
}

Recorder::~Recorder() { std::fclose(stderr_log_); }

std::string Recorder::check(int n, std::string_view answer) const {
  // getPortion gives each thread a text of its own.
  if (std::string why = check_answer(srv_.getPortion(n), answer); !why.empty()) return "gave an answer refused: " + why;
  return "";
}

void Recorder::record(int n, std::string_view answer) {
  srv_.addPortion(n, answer.data());
  struct stat st;
  if (::stat(result_.c_str(), &st) != 0) fail("cannot see the result file " + result_);
  journal_.append(n, st.st_size);
  ++portions_;
  root_lines_ += count_lines(answer);
}

void Recorder::worker_stderr(int n, std::string_view line) {
  ++stderr_lines_;
  std::fprintf(stderr_log_, "portion %d: %.*s\n", n, static_cast<int>(line.size()), line.data());
  std::fflush(stderr_log_);
}

}  // namespace tarq

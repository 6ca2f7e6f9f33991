#include "recorder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "answer_check.h"

namespace tarq {

namespace {

// memchr's word-at-a-time search: the answers of a run are the whole result,
// and this pass over them runs on the engine's loop.
long long count_lines(std::string_view text) {
  long long lines = 0;
  const char* end = text.data() + text.size();
  for (const char* p = text.data();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p)
    ++lines;
  return lines;
}

}  // namespace

Recorder::Recorder(SrvLibrary& srv, JournalWriter& journal, std::string result, const std::string& stderr_log)
    : srv_(srv), journal_(journal), result_(std::move(result)), stderr_log_path_(stderr_log) {
  stderr_log_ = std::fopen(stderr_log.c_str(), "ae");
  if (stderr_log_ == nullptr)
    throw std::runtime_error("cannot open the log " + stderr_log + ": " + std::strerror(errno));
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
  if (::stat(result_.c_str(), &st) != 0)
    throw std::runtime_error("cannot see the result file " + result_ + ": " + std::strerror(errno));
  journal_.append(n, st.st_size, answer_checksum(answer));
  ++portions_;
  root_lines_ += count_lines(answer);
}

void Recorder::worker_stderr(int n, std::string_view line) {
  ++stderr_lines_;
  std::fprintf(stderr_log_, "portion %d: %.*s\n", n, static_cast<int>(line.size()), line.data());
  std::fflush(stderr_log_);
}

}  // namespace tarq

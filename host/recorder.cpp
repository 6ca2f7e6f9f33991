#include "recorder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "answer_check.h"

namespace tarq {

Recorder::Recorder(SrvLibrary& srv, JournalWriter& journal, std::string result, const std::string& stderr_log)
    : srv_(srv), journal_(journal), result_(std::move(result)), stderr_log_path_(stderr_log) {
  stderr_log_ = std::fopen(stderr_log.c_str(), "ae");
  if (stderr_log_ == nullptr)
    throw std::runtime_error("cannot open the log " + stderr_log + ": " + std::strerror(errno));
}

Recorder::~Recorder() { std::fclose(stderr_log_); }

std::string Recorder::record(int n, std::string_view answer) {
  if (std::string why = check_answer(srv_.getPortion(n), answer); !why.empty()) return "gave an answer refused: " + why;
  std::string text(answer);  // the check refused any NUL, so c_str() is the whole answer
  srv_.addPortion(n, text.c_str());
  struct stat st;
  if (::stat(result_.c_str(), &st) != 0)
    throw std::runtime_error("cannot see the result file " + result_ + ": " + std::strerror(errno));
  journal_.append(n, st.st_size);
  ++portions_;
  root_lines_ += std::count(text.begin(), text.end(), '\n');
  return "";
}

void Recorder::worker_stderr(int n, std::string_view line) {
  ++stderr_lines_;
  std::fprintf(stderr_log_, "portion %d: %.*s\n", n, static_cast<int>(line.size()), line.data());
  std::fflush(stderr_log_);
}

}  // namespace tarq

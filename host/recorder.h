// The one place answers go into the result: each is checked against its
// portion, handed to the library's addPortion, then journaled with the
// result file's size. Workers' stderr lines go to a log beside the journal.
#ifndef TARQ_RECORDER_H
#define TARQ_RECORDER_H

#include <cstdio>
#include <string>
#include <string_view>

#include "journal.h"
#include "srv_library.h"

namespace tarq {

class Recorder {
 public:
  // stderr_log is appended to; result is the file addPortion writes.
  Recorder(SrvLibrary& srv, JournalWriter& journal, std::string result, const std::string& stderr_log);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  // "" when answer is one to record for portion n, else why not. Safe to
  // call from several threads at once, beside record().
  std::string check(int n, std::string_view answer) const;
  // Records an answer that passed check(); answer.data() must end in a NUL,
  // as every engine hands it over.
  void record(int n, std::string_view answer);
  void worker_stderr(int n, std::string_view line);

  long long portions() const { return portions_; }
  long long root_lines() const { return root_lines_; }
  long long stderr_lines() const { return stderr_lines_; }
  const std::string& stderr_log() const { return stderr_log_path_; }

 private:
  SrvLibrary& srv_;
  JournalWriter& journal_;
  std::string result_;
  std::string stderr_log_path_;
  std::FILE* stderr_log_ = nullptr;
  long long portions_ = 0;
  long long root_lines_ = 0;
  long long stderr_lines_ = 0;
};

}  // namespace tarq

#endif

// The one place answers go into the result: each is checked against its
// portion, handed to the library's addPortion, then journaled with the
// result file's size and the answer's checksum. A thread of its own syncs
// the result, then the journal, two seconds after the last sync at the
// latest, so that a crash of the machine costs only the answers of those
// seconds, and as soon as a megabyte of answers has come in since it was
// last asked, so that the sync before the summary finds little left to
// write. Workers' stderr lines go to a log beside the journal.
#ifndef TARQ_RECORDER_H
#define TARQ_RECORDER_H

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "journal.h"
#include "posix.h"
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
  // Records an answer that passed check(), verified when two slots gave it
  // alike; answer.data() must end in a NUL, as every engine hands it over.
  // Throws a failure of the background sync.
  void record(int n, std::string_view answer, bool verified);
  void worker_stderr(int n, std::string_view line);
  // Puts all that was recorded on disk: called before the run says what it recorded.
  void finish();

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

  int result_descriptor();
  void sync_now();
  void sync_while_running();
  void stop_syncing();
  // The host's own read-only descriptor of the result, to sync it: the
  // library opens and closes the file for every answer.
  Fd result_fd_;  // the result, held for its syncs
  long long bytes_since_sync_asked_ = 0;
  std::atomic<bool> unsynced_{false};
  std::atomic<bool> sync_failed_{false};
  std::mutex mutex_;  // guards stopping_, sync_asked_ and sync_failure_
  std::condition_variable wake_;
  bool stopping_ = false;
  bool sync_asked_ = false;
  std::string sync_failure_;
  std::thread syncer_;
};

}  // namespace tarq

#endif

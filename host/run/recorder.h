// The one place answers go into the result: the answers the intake passed
// are handed to the library's addPortion, then journaled each with the
// result file's size and its checksum, in the order given, on a thread of
// its own, so that the engine's loop goes on reading the workers meanwhile.
// The library appends what it is given as it is, so consecutive answers go
// in one call (a batch), which writes the bytes one call each would: the
// library opens and closes the result for every call. Another thread syncs the result, then the journal, two seconds
// after the last sync at the latest, so that a crash of the machine costs
// only the answers of those seconds, and as soon as a megabyte of answers
// has come in since it was last asked, so that the sync before the summary
// finds little left to write. Workers' stderr lines go to a log beside the
// journal.
#ifndef TARQ_RECORDER_H
#define TARQ_RECORDER_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engines/engine.h"
#include "store/journal.h"
#include "sys/posix.h"
#include "sys/srv_library.h"

namespace tarq {

// How answers are gathered into one addPortion call: those taken while the
// batch before was being recorded, up to a bound. A batch waits for none:
// the journal stays as close behind the answers as before.
struct RecorderBatching {
  std::size_t most_bytes = 1 << 20;  // a batch holds at most this, or one answer; 0: one answer a call
};

class Recorder {
 public:
  // An answer taken, not yet recorded.
  struct Taken {
    int n;
    CheckedAnswer answer;
    bool verified;
  };

  // stderr_log is appended to; result is the file addPortion writes, which
  // holds result_size bytes as the session set it up.
  Recorder(SrvLibrary& srv, JournalWriter& journal, std::string result, long long result_size,
           const std::string& stderr_log, RecorderBatching batching = {});
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  // Takes an answer that passed the check to be recorded after those taken
  // before it, verified when two slots gave it alike; waits while the
  // answers not yet recorded hold many megabytes. Throws a failure of an
  // earlier recording or of the sync.
  void record(int n, CheckedAnswer answer, bool verified);
  // Takes answers as record() does, in their order, under one lock and with
  // one wake-up of the writer, leaving taken empty.
  void record_all(std::vector<Taken>& taken);
  void worker_stderr(int n, std::string_view line);
  // Waits until every answer taken is recorded, or recording failed.
  void drain();
  // Drains, then puts all that was recorded on disk: called before the run
  // says what it recorded. Throws a failure of recording or syncing.
  void finish();

  // What is in the result and the journal so far.
  long long portions() const { return portions_.load(); }
  long long root_lines() const { return root_lines_.load(); }
  long long stderr_lines() const { return stderr_lines_; }
  const std::string& stderr_log() const { return stderr_log_path_; }

 private:
  SrvLibrary& srv_;
  JournalWriter& journal_;
  std::string result_;
  // What the result must hold after the last answer recorded: anything else
  // was written by another hand (a worker in reach of it) and is not journaled.
  long long result_size_;
  std::string stderr_log_path_;
  Fd stderr_log_;
  std::atomic<long long> portions_{0};
  std::atomic<long long> root_lines_{0};
  long long stderr_lines_ = 0;

  void ask_for_sync_after(long long bytes);
  // The answers of batch into the result, then their entries into the journal.
  void record_now(const std::vector<Taken>& batch);
  // Takes the answers of the next batch out of the queue.
  std::vector<Taken> next_batch();
  void record_while_running();
  void stop_recording();
  RecorderBatching batching_;
  std::mutex queue_mutex_;  // guards the members up to writer_
  std::condition_variable queue_changed_;
  std::deque<Taken> queue_;
  std::size_t queued_bytes_ = 0;  // of the queue and of the batch being recorded
  bool recording_ = false;        // a batch is being recorded
  bool queue_closed_ = false;
  std::string record_failure_;
  std::thread writer_;

  const Fd& result_descriptor();
  void sync_now();
  void sync_while_running();
  void stop_syncing();
  // The host's own read-only descriptor of the result, to sync it: the
  // library opens and closes the file for every answer.
  Fd result_fd_;  // the result, held for its syncs
  long long bytes_since_sync_asked_ = 0;  // the writer's own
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

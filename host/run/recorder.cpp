#include "run/recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "text/wording.h"
#include "sys/posix.h"

namespace tarq {

namespace {

// What a crash of the machine may cost at most, in answers recorded since.
constexpr std::chrono::seconds kSyncInterval{2};
// A disk with a write cache keeps what it was given until a sync flushes it:
// a run synced only every two seconds (or at its end) left the final sync
// all of it to wait for, 170 to 530 ms of a 1.1 s run of 390 MB. A sync
// after each megabyte of answers, one at a time, leaves it a megabyte or so.
constexpr long long kSyncBytes = 1 << 20;
// Answers taken and not yet recorded, at most: what a burst of answers may
// cost in memory while the library writes.
constexpr std::size_t kMostQueuedBytes = 8 << 20;

}  // namespace

Recorder::Recorder(SrvLibrary& srv, JournalWriter& journal, std::string result, long long result_size,
                   const std::string& stderr_log, RecorderBatching batching)
    : srv_(srv),
      journal_(journal),
      result_(std::move(result)),
      result_size_(result_size),
      stderr_log_path_(stderr_log),
      batching_(batching) {
  stderr_log_ = open_regular(stderr_log, O_WRONLY | O_APPEND | O_CREAT);
  if (!stderr_log_.open()) fail("cannot open the log " + stderr_log);
  // Named, for top -H and for the benchmark that reads their CPU time; each
  // by itself, which costs no open of its /proc file.
  syncer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tarq-sync");
    sync_while_running();
  });
  writer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tarq-record");
    record_while_running();
  });
}

Recorder::~Recorder() {
  stop_recording();
  stop_syncing();
}

void Recorder::record(int n, CheckedAnswer answer, bool verified) {
  std::vector<Taken> one;
  one.push_back(Taken{n, std::move(answer), verified});
  record_all(one);
}

void Recorder::record_all(std::vector<Taken>& taken) {
  if (taken.empty()) return;
  if (sync_failed_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    throw std::runtime_error(sync_failure_);
  }
  bool wake = false;
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    queue_changed_.wait(lock, [this] { return !record_failure_.empty() || queued_bytes_ < kMostQueuedBytes; });
    if (!record_failure_.empty()) throw std::runtime_error(record_failure_);
    // The writer waits only for a first answer: not woken for every answer.
    wake = queue_.empty();
    for (Taken& t : taken) {
      queued_bytes_ += t.answer.bytes.size();
      queue_.push_back(std::move(t));
    }
  }
  taken.clear();
  if (wake) queue_changed_.notify_all();
}

namespace {

// The bytes of a batch's answers, which addPortion appends as one call each would.
std::string joined_answers(const std::vector<Recorder::Taken>& batch, std::size_t bytes) {
  std::string joined;
  joined.reserve(bytes);
  for (const Recorder::Taken& t : batch) joined += t.answer.bytes;
  return joined;
}

}  // namespace

void Recorder::record_now(const std::vector<Taken>& batch) {
  std::size_t bytes = 0;
  for (const Taken& t : batch) bytes += t.answer.bytes.size();
  // The library does not look at the number; the first answer's is given.
  if (batch.size() == 1)
    srv_.addPortion(batch[0].n, batch[0].answer.bytes.c_str());
  else
    srv_.addPortion(batch[0].n, joined_answers(batch, bytes).c_str());
  struct stat st;
  if (::stat(result_.c_str(), &st) != 0) fail("cannot see the result file " + result_);
  long long expected = result_size_ + static_cast<long long>(bytes);
  if (st.st_size != expected)
    throw std::runtime_error("the result file " + result_ + " was written to by something other than this host: it holds " +
                             counted(st.st_size, "byte", "bytes") + " once " +
                             (batch.size() == 1 ? "portion " + std::to_string(batch[0].n) + "'s answer was in, not " +
                                                      std::to_string(expected) + "; that answer is not journaled"
                                                : "the " + std::to_string(batch.size()) + " answers up to portion " +
                                                      std::to_string(batch.back().n) + "'s were in, not " +
                                                      std::to_string(expected) + "; those answers are not journaled"));
  std::vector<JournalLine> lines;
  long long size = result_size_, roots = 0;
  for (const Taken& t : batch) {
    size += static_cast<long long>(t.answer.bytes.size());
    lines.push_back(JournalLine{t.n, size, t.answer.checksum, t.verified});
    roots += t.answer.lines;
  }
  result_size_ = expected;
  journal_.append(lines);
  unsynced_.store(true);
  ask_for_sync_after(static_cast<long long>(bytes));
  root_lines_ += roots;
  portions_ += static_cast<long long>(batch.size());
}

void Recorder::ask_for_sync_after(long long bytes) {
  bytes_since_sync_asked_ += bytes;
  if (bytes_since_sync_asked_ < kSyncBytes) return;
  bytes_since_sync_asked_ = 0;
  {
    // Under the lock, so that the ask cannot fall between the syncer's look and its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    sync_asked_ = true;
  }
  wake_.notify_one();
}

std::vector<Recorder::Taken> Recorder::next_batch() {
  std::vector<Taken> batch;
  std::size_t bytes = 0;
  while (!queue_.empty() && (batch.empty() || bytes + queue_.front().answer.bytes.size() <= batching_.most_bytes)) {
    bytes += queue_.front().answer.bytes.size();
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch;
}

// Once recording fails, nothing more is recorded: the journal ends with the
// last answer that went in whole.
void Recorder::record_while_running() {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  for (;;) {
    queue_changed_.wait(lock, [this] { return queue_closed_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::vector<Taken> batch = next_batch();
    recording_ = true;
    lock.unlock();
    std::string failure;
    try {
      record_now(batch);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    lock.lock();
    recording_ = false;
    for (const Taken& t : batch) queued_bytes_ -= t.answer.bytes.size();
    if (!failure.empty()) {
      record_failure_ = failure;
      queue_.clear();
      queued_bytes_ = 0;
    }
    queue_changed_.notify_all();
    if (!failure.empty()) return;
  }
}

void Recorder::drain() {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  queue_changed_.wait(lock, [this] { return queue_.empty() && !recording_; });
}

void Recorder::stop_recording() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_closed_ = true;
  }
  queue_changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Recorder::finish() {
  stop_recording();
  if (!record_failure_.empty()) throw std::runtime_error(record_failure_);
  stop_syncing();
  if (sync_failed_.load()) throw std::runtime_error(sync_failure_);
  if (portions_ > 0) sync_now();
}

const Fd& Recorder::result_descriptor() {
  struct stat now;
  if (::stat(result_.c_str(), &now) != 0) fail("cannot see the result file " + result_);
  // The library's set-up may have replaced the file since it was opened.
  if (result_fd_.open()) {
    struct stat held = status_of(result_fd_, "cannot see the result file " + result_);
    if (held.st_dev != now.st_dev || held.st_ino != now.st_ino) result_fd_.reset();
  }
  if (!result_fd_.open()) {
    result_fd_ = open_regular(result_, O_RDONLY);
    if (!result_fd_.open()) {
      if (errno == EINVAL || errno == EISDIR)
        throw std::runtime_error("cannot sync the result file " + result_ + ": it is no regular file");
      fail("cannot open the result file " + result_ + " to sync it");
    }
  }
  return result_fd_;
}

// The result before the journal: a journal synced after the result names no
// answer older than that sync whose bytes are not on disk. Newer lines may
// reach the disk first all the same (the kernel writes back when it likes);
// their checksums show them up on resume.
void Recorder::sync_now() {
  sync_data(result_descriptor(), "cannot sync the result file " + result_);
  journal_.sync();
}

void Recorder::sync_while_running() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto next_sync = std::chrono::steady_clock::now() + kSyncInterval;
  for (;;) {
    wake_.wait_until(lock, next_sync, [this] { return stopping_ || sync_asked_; });
    if (stopping_) return;
    auto now = std::chrono::steady_clock::now();
    if (!std::exchange(sync_asked_, false) && now < next_sync) continue;
    next_sync = now + kSyncInterval;
    if (!unsynced_.exchange(false)) continue;
    // Not held across the sync: the writer takes it to ask for the next one.
    lock.unlock();
    std::string failure;
    try {
      sync_now();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    lock.lock();
    if (!failure.empty()) {
      sync_failure_ = failure;
      sync_failed_.store(true);
      return;
    }
  }
}

void Recorder::stop_syncing() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (syncer_.joinable()) syncer_.join();
}

void Recorder::worker_stderr(int n, std::string_view line) {
  ++stderr_lines_;
  write_all(stderr_log_, "portion " + std::to_string(n) + ": " + std::string(line) + "\n",
            "cannot write the log " + stderr_log_path_);
}

}  // namespace tarq

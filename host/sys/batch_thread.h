// Work handed to a thread of its own and done a batch at a time: what was
// queued while the last batch was being done goes into the next one, and,
// given a linger, what comes within it after the first of a batch. For
// file operations that may wait long (a write over a network file system,
// an unlink behind the journal's writeback), off the thread that queues
// them. The first failure is kept, and after it nothing more is done.
#ifndef TARQ_BATCH_THREAD_H
#define TARQ_BATCH_THREAD_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarq {

template <typename Item>
class BatchThread {
 public:
  using Clock = std::chrono::steady_clock;
  // do_batch does a batch, throwing where it fails; a batch holds items up to
  // most, by the size size_of gives each (but always at least one). With a
  // linger, a batch waits that long after its first item for more, unless
  // most are queued or the end comes first.
  BatchThread(std::function<void(std::vector<Item>&)> do_batch, std::size_t most,
              std::function<std::size_t(const Item&)> size_of, Clock::duration linger = Clock::duration::zero())
      : do_batch_(std::move(do_batch)),
        most_(most),
        size_of_(std::move(size_of)),
        linger_(linger),
        thread_([this] { work(); }) {}
  // What is not done yet is left undone.
  ~BatchThread() { stop(kAbandon); }
  BatchThread(const BatchThread&) = delete;
  BatchThread& operator=(const BatchThread&) = delete;

  // Throws the first failure.
  void add(Item item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_.empty()) throw std::runtime_error(failure_);
      if (queue_.empty()) first_queued_ = Clock::now();
      queued_size_ += size_of_(item);
      queue_.push_back(std::move(item));
    }
    wake_.notify_one();
  }
  // Throws the first failure.
  void check() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.empty()) throw std::runtime_error(failure_);
  }
  // Does what is left, then throws the first failure.
  void finish() {
    stop(kDrain);
    check();
  }

 private:
  enum Stop { kDrain, kAbandon };
  void stop(Stop how) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      (how == kDrain ? draining_ : abandoned_) = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return draining_ || abandoned_ || !queue_.empty(); });
      if (abandoned_ || queue_.empty()) return;
      wake_.wait_until(lock, first_queued_ + linger_, [this] { return draining_ || abandoned_ || queued_size_ >= most_; });
      if (abandoned_) return;
      std::vector<Item> batch;
      std::size_t size = 0;
      while (!queue_.empty() && (batch.empty() || size + size_of_(queue_.front()) <= most_)) {
        size += size_of_(queue_.front());
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      queued_size_ -= size;  // what is left has waited its linger already
      lock.unlock();
      std::string failure;
      try {
        do_batch_(batch);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      lock.lock();
      if (!failure.empty()) {
        failure_ = failure;
        return;
      }
    }
  }

  const std::function<void(std::vector<Item>&)> do_batch_;
  const std::size_t most_;
  const std::function<std::size_t(const Item&)> size_of_;
  const Clock::duration linger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  std::size_t queued_size_ = 0;
  Clock::time_point first_queued_{};  // when the first item of the queue came to it empty
  std::string failure_;
  bool draining_ = false, abandoned_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace tarq

#endif

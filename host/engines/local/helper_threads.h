// Threads that serve requests beside an event loop: each result is
// announced on an eventfd the loop polls, so the loop never waits on them.
#ifndef TARQ_HELPER_THREADS_H
#define TARQ_HELPER_THREADS_H

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarq {

// With no thread, the caller serves each request itself.
template <class Request, class Result>
class HelperThreads {
 public:
  using Serve = std::function<Result(Request&)>;

  // name: the threads' own (at most 15 bytes), for top -H and the benchmark that reads their CPU time.
  HelperThreads(const char* name, int count, Serve serve, int announce_fd)
      : serve_(std::move(serve)), announce_fd_(announce_fd) {
    // Each names itself: naming another thread writes its /proc file, a
    // path walk and an open each, and the threads are made as a run starts.
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, name] {
        pthread_setname_np(pthread_self(), name);
        serve_requests();
      });
  }
  ~HelperThreads() { join(); }
  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;

  void request(Request r) {
    std::vector<Request> one;
    one.push_back(std::move(r));
    request_all(one);
  }
  // Several requests at once: one lock, and as many idle threads woken as
  // there are requests, all of them by one call where the requests are as
  // many: waking every thread for two requests, or each by a call of its
  // own, cost the loop a futex call for threads that found nothing to do.
  void request_all(std::vector<Request>& requests) {
    if (threads_.empty()) {
      for (Request& r : requests) deliver(serve_(r));
      requests.clear();
      return;
    }
    std::size_t idle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Request& r : requests) waiting_.push_back(std::move(r));
      idle = idle_;
    }
    if (requests.size() >= idle) {
      if (idle > 0) wanted_.notify_all();
    } else {
      for (std::size_t i = 0; i < requests.size(); ++i) wanted_.notify_one();
    }
    requests.clear();
  }
  // Drops the requests no thread has taken yet; returns how many.
  int cancel_waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    int dropped = static_cast<int>(waiting_.size());
    waiting_.clear();
    return dropped;
  }
  // Every result done; the loop calls it after reading the eventfd.
  std::vector<Result> take_done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(done_, {});
  }
  // Lets the threads finish the requests they hold, and ends them.
  void join() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    wanted_.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void serve_requests() {
    for (;;) {
      Request r;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ++idle_;
        wanted_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
        --idle_;
        if (closing_) return;
        r = std::move(waiting_.front());
        waiting_.pop_front();
      }
      deliver(serve_(r));
    }
  }

  // The loop takes every result done at once after its wake-up: only the
  // first of those it has not taken yet needs to wake it.
  void deliver(Result result) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      first = done_.empty();
      done_.push_back(std::move(result));
    }
    if (!first) return;
    std::uint64_t one = 1;
    ssize_t ignored = write(announce_fd_, &one, sizeof one);
    (void)ignored;  // an eventfd write fails only when its counter is full, and then it is readable
  }

  const Serve serve_;
  const int announce_fd_;
  std::mutex mutex_;
  std::condition_variable wanted_;
  std::deque<Request> waiting_;
  std::vector<Result> done_;
  bool closing_ = false;
  std::size_t idle_ = 0;  // threads waiting for a request
  std::vector<std::thread> threads_;
};

}  // namespace tarq

#endif

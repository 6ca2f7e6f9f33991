/*
 * Runs counted items on a pool of threads that share one mutex-guarded state. Each thread claims
 * the next number, works on it unlocked and reports its end. The calling thread sleeps between
 * reports, passes progress to watch, and at the end joins the pool and rethrows the first failure.
 */
#include "results/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tarq {

// hardware_concurrency may return 0 when it cannot tell.
int core_count() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

namespace {

struct Shared {
  std::mutex mutex;
  std::condition_variable ended;
  long long next = 0, done = 0;
  int running = 0;
  std::exception_ptr failure;
};

void take_items(Shared& s, long long count, int thread, const std::function<void(long long, int)>& work) {
  for (;;) {
    long long item;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (s.failure || s.next == count) break;
      item = s.next++;
    }
    try {
      work(item, thread);
    } catch (...) {
      std::lock_guard<std::mutex> lock(s.mutex);
      if (!s.failure) s.failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.done;
    s.ended.notify_one();
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.running;
  s.ended.notify_one();
}

}  // namespace

void on_all_cores(long long count, int threads, const std::function<void(long long, int)>& work,
                  const std::function<void(long long)>& watch) {
  Shared s;
  threads = static_cast<int>(std::max(1LL, std::min<long long>(threads, count)));
  s.running = threads;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(take_items, std::ref(s), count, t, std::cref(work));
  long long seen = -1;
  std::unique_lock<std::mutex> lock(s.mutex);
  while (s.running > 0) {
    if (s.done != seen && !s.failure) {
      seen = s.done;
      // Unlocked so that a slow watch does not hold up the threads.
      lock.unlock();
      try {
        watch(seen);
      } catch (...) {
        lock.lock();
        if (!s.failure) s.failure = std::current_exception();
        continue;
      }
      lock.lock();
      // Items may have ended while unlocked, their notice missed, so test again before waiting.
      continue;
    }
    s.ended.wait(lock);
  }
  lock.unlock();
  for (std::thread& t : pool) t.join();
  if (s.failure) std::rethrow_exception(s.failure);
  // The last thread may stop before the final total was seen; watch still gets it.
  if (seen != count) watch(count);
}

}  // namespace tarq

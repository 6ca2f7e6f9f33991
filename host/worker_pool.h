// Runs portions on worker processes, as many at once as asked, each with its
// portion text on stdin; retries a worker that fails.
#ifndef TARQ_WORKER_POOL_H
#define TARQ_WORKER_POOL_H

#include <functional>
#include <string>
#include <vector>

namespace tarq {

struct PoolSettings {
  std::vector<std::string> worker_command;  // argv; argv[0] is looked up in PATH if it has no slash
  int jobs = 1;
  int retries = 2;
};

struct PoolOutcome {
  enum Kind { kDone, kPortionFailed, kInterrupted } kind = kDone;
  long long portion = 0;       // the portion that failed
  std::string failure;         // how its last attempt failed
};

// Set from a signal handler: the pool stops its workers and returns.
void request_interrupt();

class WorkerPool {
 public:
  using TextOf = std::function<std::string(int portion_number)>;
  using Answer = std::function<void(int portion_number, const std::string& answer_text)>;
  using Tick = std::function<void()>;

  explicit WorkerPool(PoolSettings settings) : settings_(std::move(settings)) {}

  // Runs portions first..last. A worker succeeds when it exits 0 with nothing
  // on stderr; answer() gets its whole stdout as soon as it ends. tick() runs
  // now and then while workers run. Throws std::runtime_error when a worker
  // cannot be started at all.
  PoolOutcome run(long long first, long long last, const TextOf& text_of, const Answer& answer, const Tick& tick);

 private:
  PoolSettings settings_;
};

}  // namespace tarq

#endif

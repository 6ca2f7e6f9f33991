// The recorder's CPU a portion, one addPortion call an answer beside the
// host's batches, side by side in one process, alternating: answers of the
// size the task's estimate gives, taken at the pace of an engine's loop,
// recorded into a real result and journal by the library loaded as the
// host loads it. The recorder's thread is found by its name, its CPU time
// read from /proc/self/task/TID/schedstat.
// usage: recorder-speed [ROUNDS] [TASK] [MICROSECONDS_BETWEEN_ANSWERS]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run/recorder.h"
#include "store/journal.h"
#include "sys/srv_library.h"
#include "task/estimate.h"
#include "store/work_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Nanoseconds on a CPU of the thread of this process called name.
long long thread_cpu_ns(const std::string& name) {
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string found;
    std::getline(comm, found);
    if (found != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    long long ns = 0;
    schedstat >> ns;
    return ns;
  }
  std::fprintf(stderr, "recorder-speed: no thread named %s\n", name.c_str());
  std::exit(1);
}

struct Measured {
  double cpu_us_a_portion;
  long long result_bytes;
};

// Records `count` answers of `bytes` each, one every `pace`; the recorder's CPU a portion.
Measured record(tarq::SrvLibrary& srv, const fs::path& folder, const char* task, long long count, std::size_t bytes,
                std::chrono::microseconds pace, tarq::RecorderBatching batching) {
  fs::remove_all(folder);
  fs::create_directories(folder / "host");
  fs::create_directories(folder / "tasks/tarq");
  fs::current_path(folder / "host");
  // The library's set-up lines are not the benchmark's.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::exit(1);
  srv.initialize(task);
  std::fflush(stdout);
  std::string result = fs::canonical(folder / "tasks/tarq").string() + "/result.dat";
  tarq::JournalWriter journal = tarq::JournalWriter::start("journal", task, result);
  std::string answer(bytes - 1, '7');
  answer += '\n';
  tarq::Recorder recorder(srv, journal, result, 0, "worker-stderr.log", batching);
  Clock::time_point next = Clock::now();
  for (long long i = 0; i < count; ++i) {
    while (Clock::now() < next) {
    }
    next += pace;
    recorder.record(static_cast<int>(i % 1000 + 1), tarq::CheckedAnswer{answer, 1, tarq::answer_checksum(answer)}, false);
  }
  recorder.drain();
  long long ns = thread_cpu_ns("tarq-record");
  recorder.finish();
  return Measured{static_cast<double>(ns) / 1000.0 / static_cast<double>(count), static_cast<long long>(fs::file_size(result))};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const char* task = argc > 2 ? argv[2] : "-3 3 -6 6 0 1 0.004 25";
  std::chrono::microseconds pace(argc > 3 ? std::atoi(argv[3]) : 10);
  tarq::TaskParams params;
  std::optional<tarq::GridCounts> grid = tarq::task_grid(task, params);
  if (!grid) {
    std::fprintf(stderr, "recorder-speed: no grid for the task '%s'\n", task);
    return 2;
  }
  tarq::ResultEstimate estimate = tarq::estimate_result(params, *grid);
  long long count = grid->maxPortionNumber;
  auto bytes = static_cast<std::size_t>(std::max(1.0, estimate.bytes / static_cast<double>(count)));
  tarq::SrvLibrary srv(TARQ_SRV_PATH);
  fs::path scratch = fs::temp_directory_path() / ("tarq-recorder-speed-" + std::to_string(getpid()));
  std::vector<double> single, batched;
  for (int r = 0; r < rounds; ++r) {
    single.push_back(record(srv, scratch / "single", task, count, bytes, pace, {0}).cpu_us_a_portion);
    batched.push_back(record(srv, scratch / "batched", task, count, bytes, pace, {}).cpu_us_a_portion);
  }
  fs::current_path("/");
  fs::remove_all(scratch);
  std::sort(single.begin(), single.end());
  std::sort(batched.begin(), batched.end());
  double a = single[single.size() / 2], b = batched[batched.size() / 2];
  std::fprintf(stderr, "task '%s': %lld answers of %zu bytes, one every %lld us; medians of %d, alternating\n", task, count,
               bytes, static_cast<long long>(pace.count()), rounds);
  std::fprintf(stderr, "recorder CPU a portion: %.2f us one addPortion an answer, %.2f us in batches (%.1fx less)\n", a, b,
               b > 0 ? a / b : 0.0);
  return 0;
}

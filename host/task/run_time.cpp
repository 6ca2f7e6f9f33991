#include "task/run_time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "output.h"
#include "task/answer_check.h"
#include "scan.h"

namespace tarq {

namespace {

using Clock = std::chrono::steady_clock;

// Portions of a single function call each would take the budget by the
// million; a sample this large says all there is to say.
constexpr std::size_t kMostSampled = 1 << 16;

// The i-th portion of a spread order over 1..total: the bits of i reversed
// over the next power of two, skipping what lies beyond the total, so that
// any first few of them cover the task evenly.
class SpreadOrder {
 public:
  explicit SpreadOrder(long long total) : total_(total) {
    while ((1LL << bits_) < total) ++bits_;
  }
  // Portion numbers from 1; 0 once all are given.
  long long next() {
    for (; index_ < (1LL << bits_); ++index_) {
      long long reversed = 0;
      for (int b = 0; b < bits_; ++b) reversed |= ((index_ >> b) & 1) << (bits_ - 1 - b);
      if (reversed < total_) {
        ++index_;
        return reversed + 1;
      }
    }
    return 0;
  }

 private:
  long long total_;
  int bits_ = 0;
  long long index_ = 0;
};

}  // namespace

ScanSample sample_scan(const TaskParams& task, const GridCounts& grid, int threads, double budget_seconds) {
  ScanSample sample;
  if (grid.maxPortionNumber < 1) return sample;
  std::vector<long long> order;
  SpreadOrder spread(grid.maxPortionNumber);
  // The sample costs an eighth of the scans at most, where they are short.
  auto most = std::min<std::size_t>(kMostSampled, std::max<std::size_t>(static_cast<std::size_t>(threads) * 2,
                                                                       static_cast<std::size_t>(grid.maxPortionNumber / 8)));
  for (long long n; order.size() < most && (n = spread.next()) != 0;) order.push_back(n);
  std::atomic<std::size_t> next{0};
  std::atomic<long long> scanned{0};
  std::atomic<long long> nanoseconds{0};
  Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(budget_seconds));
  auto scan_some = [&] {
    std::string answer;
    char text[kPortionTextCapacity];
    // One portion at least, so that every thread's cost is in the mean.
    for (bool first = true; first || Clock::now() < deadline; first = false) {
      std::size_t i = next++;
      if (i >= order.size()) return;
      write_portion_text(text, task, grid, static_cast<int>(order[i]));
      Portion portion;
      read_portion_text(std::string_view(text), portion);
      answer.clear();
      Output out(answer);
      Clock::time_point start = Clock::now();
      scan(portion.task, portion_origin(portion), out);
      out.flush();
      check_answer(text, answer);
      nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      ++scanned;
    }
  };
  std::vector<std::thread> helpers;
  for (int t = 1; t < threads && static_cast<std::size_t>(t) < order.size(); ++t) helpers.emplace_back(scan_some);
  scan_some();
  for (std::thread& helper : helpers) helper.join();
  sample.portions = scanned;
  sample.seconds_a_portion = scanned > 0 ? static_cast<double>(nanoseconds) * 1e-9 / static_cast<double>(scanned) : 0;
  return sample;
}

RunTime run_time(const ScanSample& sample, long long portions, int slots, double bytes, double bytes_per_second,
                 double sync_seconds) {
  RunTime time;
  time.compute = sample.seconds_a_portion * static_cast<double>(portions) / std::max(1, slots);
  time.write = bytes_per_second > 0 ? bytes / bytes_per_second + kSyncsAtTheEnd * sync_seconds : 0;
  return time;
}

std::string duration_text(double seconds) {
  char text[48];
  if (seconds < 9.95)
    std::snprintf(text, sizeof text, "%.2g s", std::max(seconds, 0.01));
  else if (seconds < 59.5)
    std::snprintf(text, sizeof text, "%.0f s", seconds);
  else if (seconds < 3600 - 30)
    std::snprintf(text, sizeof text, "%d min %02d s", static_cast<int>(std::lround(seconds)) / 60,
                  static_cast<int>(std::lround(seconds)) % 60);
  else
    std::snprintf(text, sizeof text, "%d h %02d min", static_cast<int>(std::lround(seconds / 60)) / 60,
                  static_cast<int>(std::lround(seconds / 60)) % 60);
  return text;
}

}  // namespace tarq

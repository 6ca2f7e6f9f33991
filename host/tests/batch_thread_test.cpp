// The batch thread: what it is given is done in order, in batches bounded
// by size; a linger holds a batch open but never the end; a failure stops it
// and is thrown where the caller looks.
#include "sys/batch_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "process.h"

namespace {

using namespace std::chrono_literals;

struct Done {
  std::mutex mutex;
  std::vector<std::vector<int>> batches;
  std::vector<std::vector<int>> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return batches;
  }
};

TEST(BatchThread, ALingerHoldsABatchOpenButNeitherAFullOneNorTheEnd) {
  Done done;
  auto record = [&](std::vector<int>& batch) {
    std::lock_guard<std::mutex> lock(done.mutex);
    done.batches.push_back(batch);
  };
  {
    // An hour's linger: only a full batch or finish() lets one go.
    tarq::BatchThread<int> thread(record, 3, [](const int&) { return std::size_t{1}; }, 1h);
    for (int i = 1; i <= 7; ++i) thread.add(i);
    ASSERT_TRUE(tarq::test::eventually([&] { return done.taken().size() == 2; }));
    std::this_thread::sleep_for(50ms);  // the last one stays open
    EXPECT_EQ(done.taken().size(), 2u);
    thread.finish();
  }
  EXPECT_EQ(done.taken(), (std::vector<std::vector<int>>{{1, 2, 3}, {4, 5, 6}, {7}}));
}

TEST(BatchThread, WithoutALingerWhatCameMeanwhileGoesInTheNextBatchInOrder) {
  Done done;
  std::atomic<bool> hold{true}, entered{false};
  auto record = [&](std::vector<int>& batch) {
    entered = true;
    while (hold) std::this_thread::yield();  // the first batch takes long
    std::lock_guard<std::mutex> lock(done.mutex);
    done.batches.push_back(batch);
  };
  tarq::BatchThread<int> thread(record, 100, [](const int& n) { return static_cast<std::size_t>(n); });
  thread.add(60);
  ASSERT_TRUE(tarq::test::eventually([&] { return entered.load(); }));  // taken alone
  for (int n : {10, 20, 30, 50}) thread.add(n);
  hold = false;
  thread.finish();
  EXPECT_EQ(done.taken(), (std::vector<std::vector<int>>{{60}, {10, 20, 30}, {50}}));
}

TEST(BatchThread, AFailureStopsTheWorkAndIsThrownAtTheNextAddAndAtTheEnd) {
  std::atomic<int> batches{0};
  tarq::BatchThread<int> thread(
      [&](std::vector<int>&) {
        ++batches;
        throw std::runtime_error("cannot write /x: No space left on device");
      },
      1, [](const int&) { return std::size_t{1}; });
  thread.add(1);
  ASSERT_TRUE(tarq::test::eventually([&] { return batches == 1; }));
  try {
    for (;;) {
      thread.add(2);
      std::this_thread::sleep_for(1ms);
    }
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot write /x: No space left on device");
  }
  EXPECT_THROW(thread.check(), std::runtime_error);
  EXPECT_THROW(thread.finish(), std::runtime_error);
  EXPECT_EQ(batches, 1) << "nothing was done after the failure";
}

}  // namespace

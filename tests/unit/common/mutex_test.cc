// The one-word Mutex under contention: no increment is lost and every waiter wakes.
#include "common/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace veskfs::testing {
namespace {

TEST(MutexTest, GuardsAgainstLostUpdatesUnderContention) {
  Mutex mu;
  int64_t counter = 0;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        MutexLock lock(mu);
        ++counter;
        if (i % 1000 == 0) std::this_thread::yield();  // holders get preempted: waiters sleep
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace veskfs::testing

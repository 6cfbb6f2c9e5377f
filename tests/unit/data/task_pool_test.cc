#include "data/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace veskfs {
namespace {

// Each task waits for the one started after it, as a flush waits for its part uploads: a
// fixed pool smaller than the chain would deadlock.
TEST(TaskPoolTest, TasksThatWaitForLaterTasksNeverStarve) {
  constexpr int kChain = 40;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> finished{0};
  {
    TaskPool pool(4);
    for (int i = 0; i < kChain; ++i) {
      pool.Run([&, i] {
        std::unique_lock<std::mutex> lock(mu);
        ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return started > i + 1 || i == kChain - 1; });
        ++finished;
      });
    }
  }  // the destructor waits for all of them
  EXPECT_EQ(finished.load(), kChain);
}

TEST(TaskPoolTest, IdleWorkersAreReused) {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  TaskPool pool;
  for (int i = 0; i < 50; ++i) {
    pool.Run([&] {
      std::lock_guard<std::mutex> lock(mu);
      ++done;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done == i + 1; });
  }
  // A worker counts as idle a moment after its task ends, so now and then another one is
  // made; one thread per task would be 50.
  EXPECT_LT(pool.threads_started(), 10u);
}

}  // namespace
}  // namespace veskfs

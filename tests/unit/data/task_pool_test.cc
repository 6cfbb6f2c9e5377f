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
  std::atomic<int> done{0};
  TaskPool pool;
  for (int i = 0; i < 50; ++i) {
    pool.Run([&] {
      ++done;
      done.notify_all();
    });
    done.wait(i);      // the task ran, so its worker had stopped waiting
    pool.WaitIdle(1);  // and now waits again
  }
  EXPECT_EQ(done.load(), 50);
  EXPECT_EQ(pool.threads_started(), 1u);
}

}  // namespace
}  // namespace veskfs

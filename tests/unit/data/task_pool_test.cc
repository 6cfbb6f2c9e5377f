#include "data/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace veskfs {
namespace {

// Each task waits for the one submitted after it: a bounded pool would deadlock.
TEST(TaskPoolTest, TasksThatWaitForLaterTasksNeverStarve) {
  TaskPool pool;
  constexpr int kChain = 64;
  std::vector<std::promise<void>> done(kChain);
  for (int i = 0; i < kChain; ++i) {
    pool.Run([&, i] {
      if (i + 1 < kChain) done[i + 1].get_future().wait();
      done[i].set_value();
    });
  }
  pool.Wait();
  EXPECT_GE(pool.stats().threads_started, uint64_t{kChain});
}

// The bounded lane never runs more than its width at once, queues the rest without a thread
// each, and Wait covers what is still queued; the unbounded lane is not held behind it.
TEST(TaskPoolTest, TheBoundedLaneRunsAtMostItsWidth) {
  constexpr size_t kWidth = 3;
  TaskPool pool(std::chrono::seconds(30), kWidth);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> running{0}, most{0}, ran{0};
  for (int i = 0; i < 20; ++i) {
    pool.RunBounded([&] {
      int now = ++running;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      go.wait();
      --running;
      ++ran;
    });
  }
  std::promise<void> other;
  pool.Run([&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "an unbounded task waits behind a full lane";
  TaskPool::Stats s = pool.stats();
  EXPECT_EQ(s.bounded_running, kWidth);
  EXPECT_EQ(s.bounded_queued, 20 - kWidth);
  release.set_value();
  pool.Wait();
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(most.load(), static_cast<int>(kWidth));
  s = pool.stats();
  EXPECT_LE(s.threads_started, kWidth + 1) << "queued lane tasks took threads of their own";
  EXPECT_EQ(s.bounded_running + s.bounded_queued, 0u);
}

TEST(TaskPoolTest, IdleThreadsAreReused) {
  TaskPool pool;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    pool.Run([&] { ++ran; });
    pool.Wait();
  }
  EXPECT_EQ(ran.load(), 200);
  TaskPool::Stats s = pool.stats();
  EXPECT_EQ(s.tasks, 200u);
  EXPECT_EQ(s.threads_started, 1u) << "one thread served every task in turn";
}

TEST(TaskPoolTest, WaitAndDestructionCoverTasksStartedByTasks) {
  std::atomic<int> ran{0};
  {
    TaskPool pool;
    for (int i = 0; i < 8; ++i) {
      pool.Run([&] {
        pool.Run([&] { ++ran; });
        ++ran;
      });
    }
    pool.Wait();
    EXPECT_EQ(ran.load(), 16);
    pool.Run([&] { pool.Run([&] { ++ran; }); });
  }
  EXPECT_EQ(ran.load(), 17);
}

TEST(TaskPoolTest, IdleThreadsLeaveAfterTheTimeout) {
  TaskPool pool(std::chrono::milliseconds(1));
  pool.Run([] {});
  pool.Wait();
  // A thread that left is replaced by a new one; no task is ever lost in between.
  for (int i = 0; i < 50; ++i) {
    std::promise<void> ran;
    pool.Run([&] { ran.set_value(); });
    ran.get_future().wait();
  }
  pool.Wait();
  EXPECT_EQ(pool.stats().tasks, 51u);
}

// Records, as the last thing a pool thread does while it ends, whether the pool was gone.
std::atomic<bool> poolGone{false};
std::atomic<int> sawPoolGone{-1};
struct ExitProbe {
  ~ExitProbe() {
    for (int i = 0; i < 10000; ++i) std::this_thread::yield();  // a long thread exit
    sawPoolGone = poolGone.load();
  }
};
thread_local ExitProbe probe;

// Threads are joined, not left running: a thread still ending after the pool (and perhaps
// after main) would run its thread-local destructors, OpenSSL's per-thread cleanup among
// them, against a process that is being torn down.
TEST(TaskPoolTest, DestructionJoinsEveryThread) {
  auto pool = std::make_unique<TaskPool>();
  pool->Run([] { (void)&probe; });
  pool->Wait();
  pool.reset();
  poolGone = true;
  EXPECT_EQ(sawPoolGone.load(), 0);
}

}  // namespace
}  // namespace veskfs

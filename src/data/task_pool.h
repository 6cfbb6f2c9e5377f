// TaskPool: runs the data path's background tasks (part uploads, background flushes).
//
// Every task starts at once: when no worker is idle a new thread is made, so a task can
// never wait behind another task that waits for it (a flush waits for part uploads, a part
// upload for nothing but the store). That rules out the deadlocks of a fixed pool; the
// number of uploads in flight is bounded elsewhere, by the I/O pool's slots. Idle workers
// are kept for reuse, so steady uploading does not make threads; a worker idle longer than
// `idle_timeout`, or beyond `max_idle` idle ones, ends.
//
// Threads: Run from any thread. The destructor runs every task already handed in, then
// joins all workers; tasks must not call Run on a pool that is being destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace veskfs {

class TaskPool {
 public:
  explicit TaskPool(size_t max_idle = 64,
                    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Run(std::function<void()> task);

  // Worker threads made so far, and alive now.
  uint64_t threads_started() const;
  size_t threads_alive() const;
  // Blocks until at least n workers wait for a task (tests).
  void WaitIdle(size_t n);

 private:
  void work(uint64_t id);
  void reapLocked(std::vector<std::thread>& out);

  const size_t max_idle_;
  const std::chrono::milliseconds idle_timeout_;

  mutable std::mutex mu_;  // leaf lock; never held while a task runs
  std::condition_variable cv_;
  std::condition_variable idle_cv_;          // a worker became idle
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t idle_ = 0;                          // workers waiting for a task; guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  uint64_t started_ = 0;                     // guarded by mu_
  std::map<uint64_t, std::thread> workers_;  // live workers by id; guarded by mu_
  std::vector<uint64_t> ended_;              // workers that left their loop; guarded by mu_
};

}  // namespace veskfs

// TaskPool: runs the data path's background tasks (downloads, read-ahead) on reused threads.
//
// Every task starts at once: an idle thread takes it, or a new thread is made for it. So a
// task never waits for another task to finish before it runs, and tasks may wait for each
// other (a read-ahead waits for its downloads) without any risk of starving: nothing here is
// bounded. Threads that stay idle for `idle_timeout` exit, so the pool keeps about the recent
// peak of concurrent tasks and no more. Reuse spares a thread start per download.
//
// Downloads wait for nothing but the store, so they take the bounded lane (RunBounded): at
// most `bounded_max` of them run at once and the rest queue, which holds the threads of a
// busy volume near its configured pools. Nothing that waits for another task may go there.
//
// Safe for concurrent use; tasks may submit tasks. The destructor waits for every task,
// including those submitted meanwhile, and joins every thread: none is still ending (its
// thread-local destructors, OpenSSL's per-thread state among them) after the pool is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace veskfs {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                    size_t bounded_max = 0);  // 0: the bounded lane is not bounded
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  ~TaskPool();

  // Starts `task` on an idle or a new thread; never blocks for long.
  void Run(std::function<void()> task);
  // Queues `task` in the bounded lane; it starts once fewer than bounded_max of the lane run.
  void RunBounded(std::function<void()> task);
  // Blocks until no task is queued or running (tests, shutdown).
  void Wait();

  struct Stats {
    uint64_t tasks = 0;            // tasks submitted
    uint64_t threads_started = 0;  // threads made so far
    size_t threads = 0;            // threads alive now
    size_t idle = 0;               // of which waiting for work
    size_t bounded_running = 0;    // tasks of the bounded lane running (or about to)
    size_t bounded_queued = 0;     // and waiting for a place
  };
  Stats stats() const;

 private:
  using Thread = std::list<std::thread>::iterator;
  struct Task {
    std::function<void()> run;
    bool bounded = false;
  };
  void Work(Thread self);
  // Queues `task` for a thread, waking an idle one or making one. Under mu_.
  void Start(Task task);

  const std::chrono::milliseconds idle_timeout_;
  const size_t bounded_max_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a task was queued, or the pool stops
  std::condition_variable done_cv_;  // a task ended or a thread left
  // All guarded by mu_.
  std::deque<Task> queue_;
  std::deque<std::function<void()>> bounded_queue_;  // waiting for a place in the lane
  size_t bounded_running_ = 0;                       // lane tasks in queue_ or running
  size_t idle_ = 0;                                  // threads waiting on work_cv_
  size_t threads_ = 0;                               // threads alive
  size_t active_ = 0;                                // tasks queued or running
  bool stop_ = false;
  Stats stats_;
  std::list<std::thread> running_;  // threads that may still use the pool
  std::vector<std::thread> left_;   // threads past their last use of it, to be joined
};

}  // namespace veskfs

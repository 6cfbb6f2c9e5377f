#include "data/task_pool.h"

#include <thread>
#include <utility>

namespace veskfs {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout, size_t bounded_max)
    : idle_timeout_(idle_timeout), bounded_max_(bounded_max) {}

TaskPool::~TaskPool() {
  std::vector<std::thread> left;
  {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return active_ == 0; });
    stop_ = true;
    work_cv_.notify_all();
    done_cv_.wait(lock, [&] { return threads_ == 0; });
    left.swap(left_);
  }
  for (std::thread& t : left) t.join();
}

void TaskPool::Run(std::function<void()> task) {
  std::vector<std::thread> left;  // joined after the lock is released
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(left_);
    ++active_;
    ++stats_.tasks;
    Start({std::move(task), false});
  }
  for (std::thread& t : left) t.join();
}

void TaskPool::RunBounded(std::function<void()> task) {
  if (bounded_max_ == 0) return Run(std::move(task));
  std::vector<std::thread> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(left_);
    ++active_;
    ++stats_.tasks;
    if (bounded_running_ < bounded_max_) {
      ++bounded_running_;
      Start({std::move(task), true});
    } else {
      bounded_queue_.push_back(std::move(task));
    }
  }
  for (std::thread& t : left) t.join();
}

void TaskPool::Start(Task task) {
  queue_.push_back(std::move(task));
  // Each queued task needs a waiting thread of its own; make one when there are too few.
  if (queue_.size() <= idle_) {
    work_cv_.notify_one();
  } else {
    ++threads_;
    ++stats_.threads_started;
    // The thread cannot reach its slot before the lock is released.
    Thread self = running_.emplace(running_.end());
    *self = std::thread([this, self] { Work(self); });
  }
}

void TaskPool::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  done_cv_.wait(lock, [&] { return active_ == 0; });
}

TaskPool::Stats TaskPool::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  Stats s = stats_;
  s.threads = threads_;
  s.idle = idle_;
  s.bounded_running = bounded_running_;
  s.bounded_queued = bounded_queue_.size();
  return s;
}

void TaskPool::Work(Thread self) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task.run();
      task.run = nullptr;  // whatever it holds goes before the task counts as done
      lock.lock();
      if (task.bounded) {
        // Its place goes to the next of the lane, which this thread takes in turn.
        if (bounded_queue_.empty()) {
          --bounded_running_;
        } else {
          queue_.push_back({std::move(bounded_queue_.front()), true});
          bounded_queue_.pop_front();
        }
      }
      if (--active_ == 0) done_cv_.notify_all();
      continue;
    }
    if (stop_) break;
    ++idle_;
    bool woken = work_cv_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stop_; });
    --idle_;
    if (!woken) break;  // idle too long
  }
  --threads_;
  left_.push_back(std::move(*self));
  running_.erase(self);
  // Notified under the lock: once it is released this thread touches nothing of the pool.
  done_cv_.notify_all();
}

}  // namespace veskfs

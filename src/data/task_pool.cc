#include "data/task_pool.h"

#include <utility>

namespace veskfs {

TaskPool::TaskPool(size_t max_idle, std::chrono::milliseconds idle_timeout)
    : max_idle_(max_idle), idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    for (auto& [id, t] : workers_) threads.push_back(std::move(t));
    workers_.clear();
    ended_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void TaskPool::reapLocked(std::vector<std::thread>& out) {
  for (uint64_t id : ended_) {
    auto it = workers_.find(id);
    out.push_back(std::move(it->second));
    workers_.erase(it);
  }
  ended_.clear();
}

void TaskPool::Run(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_) {
      const uint64_t id = ++started_;
      workers_.emplace(id, std::thread([this, id] { work(id); }));
    } else {
      cv_.notify_one();
    }
    reapLocked(done);
  }
  for (auto& t : done) t.join();  // they have left their loop; joining is immediate
}

void TaskPool::work(uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // captured state goes before the worker counts as idle
      lock.lock();
    }
    if (stop_ || idle_ >= max_idle_) break;
    ++idle_;
    idle_cv_.notify_all();
    bool woken = cv_.wait_for(lock, idle_timeout_, [&] { return stop_ || !queue_.empty(); });
    --idle_;
    if (!woken && queue_.empty()) break;
  }
  if (!stop_) ended_.push_back(id);
}

uint64_t TaskPool::threads_started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

void TaskPool::WaitIdle(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  idle_cv_.wait(lock, [&] { return idle_ >= n; });
}

size_t TaskPool::threads_alive() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_.size() - ended_.size();
}

}  // namespace veskfs

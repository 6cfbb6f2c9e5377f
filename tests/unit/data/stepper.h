// Stepper: the local cache's retry pause, stepped by the test instead of slept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "data/fs_cache.h"

namespace veskfs::testing {

// The retry task's pause, stepped by the test: each pause is recorded and blocks until the
// test lets one more pass through (or closes the stepper).
class Stepper {
 public:
  FsCache::Sleep fn() {
    return [this](std::chrono::nanoseconds d) {
      std::unique_lock<std::mutex> lock(mu_);
      pauses_.push_back(d);
      cv_.notify_all();
      cv_.wait(lock, [&] { return closed_ || allowed_ > 0; });
      if (!closed_) --allowed_;
    };
  }
  void Step() {
    std::lock_guard<std::mutex> lock(mu_);
    ++allowed_;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits until n pauses have begun, that is n attempts have ended; false after 20 s.
  bool WaitPauses(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pauses_.size() >= n; });
  }
  std::vector<std::chrono::nanoseconds> pauses() {
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> pauses_;
  int allowed_ = 0;
  bool closed_ = false;
};

// Polls `done` (a condition on state the cache publishes, such as its queue) until it holds;
// false after 20 s. Successful attempts pause nowhere a Stepper could count them.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace veskfs::testing

// WaitGroup: counts tasks in flight; Wait blocks until the count is back to zero.
//
// Used for a file's part uploads and for the I/O pool's slots. Safe for concurrent use.
// A count below zero is a program fault.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/logger.h"

namespace veskfs {

class WaitGroup {
 public:
  // Wakes the waiters while still holding the lock: a waiter may destroy the group as soon
  // as Wait returns (a flush waits for the last upload of a file that then goes away).
  void Add(int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
    VESKFS_ASSERT(count_ >= 0, "negative wait group counter {}", count_);
    if (count_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }

  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

  int64_t count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace veskfs

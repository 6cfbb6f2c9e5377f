// ErrorSlot: a one-shot, one-slot queue of one error value.
//
// A reader that needs a download in progress registers a slot with the buffer head and waits
// on it after releasing the file's lock; the download sends its result once when it ends.
// Send never blocks. Shared by the waiter and the head (std::shared_ptr); safe for
// concurrent use.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "common/error.h"

namespace veskfs {

class ErrorSlot {
 public:
  // Stores `err` (empty for success) and wakes the waiter. Only the first send counts.
  void Send(Error err) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_) return;
      value_ = std::move(err);
    }
    cv_.notify_all();
  }

  // Blocks until a value was sent and returns it.
  Error Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

  bool ready() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> value_;  // guarded by mu_
};

}  // namespace veskfs

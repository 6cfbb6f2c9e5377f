// A cancellation context attached to requests: a transfer whose context is cancelled stops
// and fails with "context canceled".
#pragma once

#include <atomic>
#include <memory>

#include "common/error.h"

namespace veskfs::zorb {

// The error of a cancelled context (a shared value, compared by identity).
extern const Error ErrContextCanceled;

// Context is a cheap handle; copies share one state. Cancel may be called from any thread.
// A default-constructed Context is null: sending with it is a programming error.
class Context {
 public:
  Context() = default;
  // A context that is never cancelled.
  static Context Background();

  bool valid() const { return state_ != nullptr; }
  void Cancel() const;
  // No error until cancelled, then ErrContextCanceled.
  Error Err() const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace veskfs::zorb

#include "zorb/context.h"

namespace veskfs::zorb {

const Error ErrContextCanceled = Error::New("context canceled");

Context Context::Background() {
  // One state for every background context: it is never cancelled.
  static const auto kBackground = std::make_shared<State>();
  Context c;
  c.state_ = kBackground;
  return c;
}

void Context::Cancel() const {
  if (state_ && state_ != Background().state_) state_->cancelled.store(true);
}

Error Context::Err() const {
  return state_ && state_->cancelled.load(std::memory_order_relaxed) ? ErrContextCanceled : Error();
}

}  // namespace veskfs::zorb

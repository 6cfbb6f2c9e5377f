#include "common/fs_config.h"

#include <atomic>
#include <utility>

namespace veskfs {

namespace {

// Records are never freed, so a reference handed out earlier can never dangle.
std::atomic<const FSConfig*>& Published() {
  static std::atomic<const FSConfig*> current{new FSConfig()};
  return current;
}

}  // namespace

const FSConfig& G_FSConfig() { return *Published().load(std::memory_order_acquire); }

void PublishFSConfig(FSConfig config) {
  Published().store(new FSConfig(std::move(config)), std::memory_order_release);
}

}  // namespace veskfs

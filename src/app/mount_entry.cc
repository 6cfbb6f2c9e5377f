#include "app/mount_entry.h"

#include <iostream>

#include "common/logger.h"

namespace veskfs {

// Neither action is built yet: both say so plainly instead of pretending to succeed.
Error MountEntry(const std::string& bucket, const std::string& mountpoint,
                 const FSConfig& /*config*/) {
  LOG_ERROR("mounting is not built yet: bucket {} is not mounted at {}", bucket, mountpoint);
  return Error::New("mounting is not built yet");
}

Error UpdateEntry(const cli::Context& /*c*/) {
  std::cerr << "veskfs: self-update is not built yet\n";
  return Error::New("self-update is not built yet");
}

}  // namespace veskfs

#include "app/mount_entry.h"

#include <iostream>

#include "app/update/update.h"
#include "common/logger.h"

namespace veskfs {

// Mounting is not built yet: it says so plainly instead of pretending to succeed.
Error MountEntry(const std::string& bucket, const std::string& mountpoint,
                 const FSConfig& /*config*/) {
  LOG_ERROR("mounting is not built yet: bucket {} is not mounted at {}", bucket, mountpoint);
  return Error::New("mounting is not built yet");
}

Error UpdateEntry(const cli::Context& /*c*/) {
  return RunUpdateFromEnvironment(std::cout, std::cerr);
}

}  // namespace veskfs

// The hand-over points of the run to the mount and to the self-update.
#pragma once

#include <string>

#include "app/cli.h"
#include "common/config.h"
#include "common/error.h"

namespace veskfs {

// Mounts `bucket` at `mountpoint` with the published settings and blocks until the volume is
// unmounted.
Error MountEntry(const std::string& bucket, const std::string& mountpoint, const FSConfig& config);

// Replaces the installed program with the latest release.
Error UpdateEntry(const cli::Context& c);

}  // namespace veskfs

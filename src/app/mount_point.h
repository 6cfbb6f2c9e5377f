// Checks of the mount point before anything is set up, so that a mistake ends start-up with
// its reason instead of a volume that fails every access or hides files.
#pragma once

#include <string>

#include "common/error.h"

namespace veskfs {

// The mount point must be an existing directory that is not a mount point already, and
// empty unless `nonempty` (-o nonempty) allows mounting over its files.
Error CheckMountPoint(const std::string& path, bool nonempty);

// True when `path` (made absolute and free of links) is the mount point of a file system in
// the mount table `mountinfo` (the text of /proc/self/mountinfo).
bool IsMountPoint(const std::string& path, const std::string& mountinfo);

}  // namespace veskfs

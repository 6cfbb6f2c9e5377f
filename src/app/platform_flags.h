// The flags that belong to the FUSE host of this platform, and how they reach the record.
// A new platform flag is declared in FillPlatformFlags and read in FillConfig.
#pragma once

#include <vector>

#include "app/cli.h"
#include "app/flags.h"
#include "common/config.h"

namespace veskfs {

// Appends the platform flags to `flags` and puts them, and -o, in the "winfsp" section.
void FillPlatformFlags(std::vector<cli::Flag>& flags, FlagSections& sections);

// Reads the platform flags into the record: the time-outs as whole seconds (a fraction is
// cut off), the two switches, and write-back on unless --disable_writeback is given.
void FillConfig(const cli::Context& c, FSConfig& config);

}  // namespace veskfs

// Installing a verified release over the program's installed file.
//
// The bytes go to a new file in the target's own directory (a rename across file systems
// fails), are flushed to disk with permission bits 0755, and only then is the file renamed
// over the target, so the target is either the old program or the whole new one, never a
// short or non-executable file. Every way out before the rename removes the new file.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "common/error.h"

namespace veskfs {

// Installs `release` at `target`. On failure the target is untouched, no temporary file is
// left, the step's message has been written to `console` (standard error) and its error is
// returned.
Error InstallRelease(std::string_view release, const std::string& target, std::ostream& console);

}  // namespace veskfs

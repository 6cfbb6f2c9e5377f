// The private directories of the local disk: the cache of small files, a volume's own
// directory, its copies and its staged files. What they hold is uploaded with the mount's
// credentials or is a user's file content, so nobody but the mounting user may place or
// change anything in them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace veskfs {

// Makes `dir` and its missing parents 0700 and checks what stands at `dir` itself: a
// directory, not a link to one (ENOTDIR), owned by the mounting user (EPERM otherwise) and
// writable by nobody else (EPERM). `what` names the directory in the log line of a refusal.
// A final "/" is allowed. Parents that exist are left as they are.
Error EnsurePrivateDir(const std::string& dir, std::string_view what);

// Makes the missing directories of `path`, parents first, with `mode`; existing ones are
// left as they are. On failure `failed` (when given) names the one that could not be made.
Error MakeMissingDirs(const std::string& path, mode_t mode, std::string* failed = nullptr);

}  // namespace veskfs

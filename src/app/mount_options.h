// The command line as mount(8) and fstab give it: "veskfs BUCKET MOUNTPOINT -o a=1,b ..."
// (options after the arguments), or the mount helper "mount.fuse.veskfs BUCKET MOUNTPOINT
// [-sfnv] [-t TYPE] -o OPTIONS". The -o words become the program's own flags where they name
// one (passwd=, prefix=, readahead=, level=, ...); mount(8)'s generic words are dropped; the
// FUSE words allow_other, default_permissions, nonempty and ro stay -o words; any other word
// is refused by name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "common/error.h"

namespace veskfs {

// The name the mount helper is installed under (/sbin/mount.fuse.veskfs links to veskfs).
inline constexpr std::string_view kMountHelperName = "mount.fuse.veskfs";

struct MountCommandLine {
  std::vector<std::string> words;  // flags first, then "--" and the positional arguments
  bool fake = false;               // mount -f: check everything, mount nothing
};

// Rewrites `words` (the arguments after the program name) for `flags`; `helper` when the
// program was started as the mount helper. Errors name the word.
Result<MountCommandLine> RewriteMountCommandLine(const std::vector<cli::Flag>& flags,
                                                 const std::vector<std::string>& words,
                                                 bool helper);

}  // namespace veskfs

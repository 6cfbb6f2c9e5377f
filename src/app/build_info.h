// Strings stamped by the build into the veskfs executable (see build_info.cmake).
#pragma once

namespace veskfs {

extern const char VESKFS_VERSION[];
extern const char COMMIT_ID[];          // seven hex digits, or "unknown" outside a git checkout
extern const char BUILD_TIME[];         // local time, 2022-08-17:11:01:12
extern const char TOOLCHAIN_NAME[];     // "GCC" or "Clang"
extern const char TOOLCHAIN_VERSION[];  // "12.2.0 linux/x86_64"

}  // namespace veskfs

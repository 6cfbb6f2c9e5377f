// Numbers and mode-word bits shared by the file tree, the handles and the path adapter.
#pragma once

#include <cstdint>

#include "storage/object_info.h"

namespace veskfs {

// Inode numbers come from a counter that starts at 1 and are never reused; 1 is the root.
using InodeID = uint64_t;
// Handle numbers: one counter from 0 for file and directory handles alike, never reused.
using HandleID = uint64_t;
// Position of an entry in a directory listing.
using DirOffset = uint64_t;

inline constexpr InodeID kRootInodeID = 1;

// The mode word: the nine permission bits low, the directory flag (kModeDirFlag) in bit 31.
// No other type bit of the mask is ever set; an inode with none of them is a regular file.
inline constexpr uint32_t kModePermMask = 0777;
inline constexpr uint32_t kModeTypeMask = 0x8F280000u;
inline constexpr uint32_t kNewDirMode = kModeDirFlag | 0755;
inline constexpr uint32_t kNewFileMode = 0644;
inline constexpr uint32_t kRootMode = kModeDirFlag | 0766;

}  // namespace veskfs

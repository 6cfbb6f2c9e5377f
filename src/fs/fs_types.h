// Numbers and mode-word bits shared by the file tree, the handles and the FUSE adapter.
#pragma once

#include <cstdint>
#include <optional>

#include "storage/object_info.h"

namespace veskfs {

// Inode numbers come from a counter that starts at 1 and are never reused; 1 is the root.
using InodeID = uint64_t;
// Handle numbers: one counter from 0 for file and directory handles alike, never reused.
using HandleID = uint64_t;
// Position of an entry in a directory listing.
using DirOffset = uint64_t;

inline constexpr InodeID kRootInodeID = 1;

// The mode word, as "X-Zorb-Meta-Fsperm" stores it in decimal: the permission bits (with the
// set-id and sticky bits) low; for a symbolic link, fifo, socket or device node its POSIX
// file type (S_IFMT) above them; the directory flag (kModeDirFlag) in bit 31 for a directory.
// A word with neither is a regular file. The other type bits of kModeTypeMask are never set.
inline constexpr uint32_t kModePermMask = 0777;
inline constexpr uint32_t kModeBitsMask = 07777;   // permission, set-id and sticky bits
inline constexpr uint32_t kModeFmtMask = 0170000;  // S_IFMT
inline constexpr uint32_t kModeFmtLink = 0120000;  // S_IFLNK
inline constexpr uint32_t kModeTypeMask = 0x8F280000u;
// What an object without "X-Zorb-Meta-Fsperm" shows (the root too).
inline constexpr uint32_t kDefaultPerm = 0777;
inline constexpr uint32_t kNewDirMode = kModeDirFlag | kDefaultPerm;
inline constexpr uint32_t kNewFileMode = kDefaultPerm;
inline constexpr uint32_t kRootMode = kModeDirFlag | kDefaultPerm;

// The ids of the process a call comes from (the FUSE request context); absent when the call
// has none, and then new objects get the configured default owner.
struct Caller {
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
};

// The mode word an inode keeps of a stored word: a directory's permission bits with the
// flag; for anything else the permission bits and a link or special file type, dropping a
// type that names a regular file, a directory or nothing known.
uint32_t StoredModeWord(uint32_t word, bool dir);
// The POSIX file type (S_IFDIR, S_IFREG, S_IFLNK, ...) of a mode word.
uint32_t ModeFileType(uint32_t word);

}  // namespace veskfs

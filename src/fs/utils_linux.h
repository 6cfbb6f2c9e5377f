// The records of the FUSE boundary on Linux: the stat record the host receives for an inode,
// the mode word a host mode becomes, and what the open flags mean for the handle.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace veskfs {

class Inode;

inline constexpr int64_t kStatBlockUnit = 65536;  // st_blocks counts whole 64 KiB units

// Fills `st` from the inode: number; the file type and stored permission bits of its mode
// word; owner; the shown modification time as modification and access time, the store's
// time of the object's last change as change time; size, st_blksize 65536 for a file,
// st_blocks as 512-byte units of whole 64 KiB units; the device number of a device node.
// The link count is the inode's reference count, but at least 1 for a file and 2 for
// a directory: Linux treats a link count of 0 as a removed file. Other fields stay as they
// were. Reads atomics only, so it may run under any lock.
void FillStat(struct stat& st, const Inode& inode);

// The mode word of a host mode: its permission, set-id and sticky bits, the directory flag
// when the mode is a directory's or `dir` is set (mkdir passes no type bits), else its file
// type unless that is a regular file's.
uint32_t ModeWord(uint32_t hostMode, bool dir = false);

// Whether open flags ask for writing: the access mode is write-only or read-write.
inline bool OpenForWrite(int flags) {
  const int acc = flags & 3;
  return acc == 1 || acc == 2;
}

}  // namespace veskfs

// Operation records of the namespace operations of Veskfs. The FUSE adapter fills the input
// fields and reads the output fields back; each record belongs to one call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "data/read_answer.h"
#include "fs/fs_types.h"
#include "storage/object_info.h"

namespace veskfs {

class Inode;

struct LookUpInodeOp {
  InodeID Parent = 0;  // in
  std::string Name;    // in
  std::shared_ptr<Inode> inode{};
  TimePoint EntryExp{};
  TimePoint AttrExp{};
  // out, with ErrENOENT: the name is known missing (its directory is complete), so the
  // host may keep a negative entry until EntryExp.
  bool Negative = false;
};

// Every input but Inode is optional. Handle and Atime are not acted on (the access time
// follows the modification time); a Size is logged and otherwise ignored (sizes change only
// by writing).
struct SetInodeAttributesOp {
  InodeID Inode = 0;
  std::optional<HandleID> Handle;
  std::optional<uint64_t> Size;
  std::optional<uint32_t> Mode;  // mode word; only the permission bits count
  std::optional<TimePoint> Atime;
  std::optional<TimePoint> Mtime;
  bool MtimeNow = false;  // set the modification time to now (Mtime is then ignored)
  std::optional<uint32_t> Uid;
  std::optional<uint32_t> Gid;
  std::shared_ptr<veskfs::Inode> inode{};  // out
  TimePoint AttrExp{};                     // out
};

struct MkDirOp {
  InodeID Parent = 0;
  std::string Name;
  uint32_t Mode = 0;  // mode word written as the directory's "X-Zorb-Meta-Fsperm"
  Caller By{};        // in: its owner
  std::shared_ptr<Inode> inode{};
  TimePoint EntryExp{};
  TimePoint AttrExp{};
};

struct MkNodeOp {
  InodeID Parent = 0;
  std::string Name;
  // Mode word: a regular file, or the type of a fifo, socket or device node; a set directory
  // flag makes a directory object. Any other type is refused with EPERM.
  uint32_t Mode = 0;
  uint64_t Rdev = 0;  // in: a device node's number
  Caller By{};        // in: its owner
  std::shared_ptr<Inode> inode{};
  TimePoint EntryExp{};
  TimePoint AttrExp{};
  bool Probed = false;  // in: the caller has just found the name missing in the store
};

struct CreateFileOp {
  InodeID Parent = 0;
  std::string Name;
  uint32_t Mode = 0;
  Caller By{};                     // in: the file's owner
  std::shared_ptr<Inode> inode{};  // out
  HandleID handle = 0;             // out
  TimePoint EntryExp{};            // out
  TimePoint AttrExp{};             // out
  bool ForWrite = false;           // in
  bool Probed = false;             // in: the caller has just found the name missing in the store
};

// A symbolic link: an object holding the target, its mode word carrying S_IFLNK.
struct SymlinkOp {
  InodeID Parent = 0;              // in
  std::string Name;                // in
  std::string Target;              // in
  Caller By{};                     // in: its owner
  bool Probed = false;             // in: the caller has just found the name missing
  std::shared_ptr<Inode> inode{};  // out
};

struct ReadSymlinkOp {
  InodeID Inode = 0;     // in
  std::string Target{};  // out
};

struct RenameOp {
  InodeID OldParent = 0;
  std::string OldName;
  InodeID NewParent = 0;
  std::string NewName;
};

struct RmDirOp {
  InodeID Parent = 0;
  std::string Name;
  bool RmCache = false;  // forget the removed directory's inode and cached subtree
};

struct UnlinkOp {
  InodeID Parent = 0;
  std::string Name;
  bool UnlinkCache = false;  // forget the removed file's inode
};

struct StatFSOp {
  uint32_t BlockSize = 0;
  uint64_t Blocks = 0;
  uint64_t BlocksFree = 0;
  uint64_t BlocksAvailable = 0;
  uint32_t IoSize = 0;
  uint64_t Inodes = 0;
  uint64_t InodesFree = 0;
};

// --- Handle operations. The adapter leaves the Inode fields of reads, writes, flushes
// and syncs at 0: the operations find the file through the handle and use Inode only in log
// lines.

struct OpenFileOp {
  InodeID Inode = 0;           // in
  HandleID Handle = 0;         // out
  bool KeepPageCache = false;  // out: the host may keep the file's cached pages
  bool ForWrite = false;       // in
  // out: the open found another version in the store; the host's cached size and pages
  // are the old version's and must be dropped before the first read.
  bool Changed = false;
};

// A read is answered through Answer, exactly once, by this thread or the download that
// completes it: the bytes (short only at the end of the file) or the error.
struct ReadFileOp {
  InodeID Inode = 0;
  HandleID Handle = 0;
  int64_t Offset = 0;
  int64_t Size = 0;  // bytes asked for
  ReadAnswer Answer;
};

struct WriteFileOp {
  InodeID Inode = 0;
  HandleID Handle = 0;
  int64_t Offset = 0;
  std::span<const char> Data;
};

struct FlushFileOp {
  HandleID Handle = 0;
  InodeID Inode = 0;
};

// An fsync of an open file.
struct SyncFileOp {
  HandleID Handle = 0;
  InodeID Inode = 0;
};

struct ReleaseFileHandleOp {
  HandleID Handle = 0;
};

struct OpenDirOp {
  InodeID Inode = 0;    // in
  HandleID Handle = 0;  // out
};

struct ReleaseDirHandleOp {
  HandleID Handle = 0;
};

}  // namespace veskfs

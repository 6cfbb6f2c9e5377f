// Fh: an open file handle. It holds the inode itself, not its number, so a handle keeps
// working after its inode has been forgotten by the inode table.
//
// Made by Veskfs::makeAddFh and owned by the handle table; the handle operations (open,
// read, write, flush, release) and the per-handle read-ahead state belong to the handle
// layer built on this record.
#pragma once

#include <memory>

#include "fs/fs_types.h"

namespace veskfs {

class Inode;

struct Fh {
  std::shared_ptr<Inode> inode;
  HandleID fh = 0;
  bool forWrite = false;  // counted in the inode's writeRef while the handle is open
};

}  // namespace veskfs

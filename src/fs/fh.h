// Fh: an open file handle. It holds the inode itself, not its number, so a handle keeps
// working after its inode has been forgotten by the inode table.
//
// Made by Veskfs::makeAddFh and owned by the handle table (and by the handle operation that
// is using it). The handle operations themselves are members of Veskfs (handles.cc).
//
// Threads: the FUSE host may use one handle from several threads at once; `read` is safe for
// that (the read-ahead state has its own lock, the file's reads serialise on its blobMutex).
// The other fields are written before the handle is published and constant afterwards.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/readahead.h"
#include "fs/fs_types.h"

namespace veskfs {

class Cacher;
class Inode;
class ReadableFile;
struct ReadAnswer;

struct Fh {
  // A handle on `inode` whose read-ahead windows are `readahead` bytes (0: none).
  Fh(std::shared_ptr<Inode> inode, uint64_t readahead);
  Fh(const Fh&) = delete;
  Fh& operator=(const Fh&) = delete;

  // Reads `length` bytes at `offset` through the read path for `answer` (given once, by this
  // thread or a download's; short only at the end of the file), then starts a read-ahead when
  // the handle's reads look sequential.
  void read(Cacher& cacher, int64_t offset, int64_t length, const ReadAnswer& answer);

  const std::shared_ptr<Inode> inode;
  HandleID fh = 0;
  Readahead readahead;
  bool forWrite = false;  // counted in the inode's writeRef while the handle is open

 private:
  // The inode as the read path sees it; background read-aheads keep it alive.
  const std::shared_ptr<ReadableFile> file_;
};

}  // namespace veskfs

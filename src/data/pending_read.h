// PendingRead: one read given to the read cache with a ReadAnswer, from its start to its
// answer.
//
// Made by the cacher and recycled through its free-list with the room of its vectors and
// strings, so that a steady stream of reads allocates nothing. While it waits for a download
// it sits in that head's `requests` list and is guarded by the file's blobMutex; otherwise it
// belongs to the one thread that works on it (the asking one, or the download's).
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "data/read_answer.h"
#include "data/read_path.h"

namespace veskfs {

struct BufferHead;

struct PendingRead {
  PendingRead* next = nullptr;         // in a head's list or the free-list
  std::shared_ptr<ReadableFile> file;  // held, with its `ref`, until answered
  ReadSource src;
  uint64_t offset = 0;
  int64_t length = 0;
  ReadAnswer answer;
  Error err;  // the answer, when set
  // Heads marked pending by the last attempt, and those the next one marks.
  std::vector<std::shared_ptr<BufferHead>> marks, fresh;
  std::vector<std::shared_ptr<BufferHead>> pinned;  // what `pieces` point into
  std::vector<iovec> pieces;
};

}  // namespace veskfs

// PendingRead: one read given to the read cache with a ReadAnswer, from its start to its
// answer; PendingReads: the records, recycled.
//
// A record is recycled with the room of its vectors and strings, so that a steady stream of
// reads allocates nothing. While it waits for a download it sits in that head's `requests`
// list and is guarded by the file's blobMutex; otherwise it belongs to the one thread that
// works on it (the asking one, or the download's).
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

// The free-list of records and the count of reads not yet answered. Safe for concurrent use;
// its lock is a leaf, taken under a file's blobMutex (take) and without one (recycle).
class PendingReads {
 public:
  PendingReads() = default;
  PendingReads(const PendingReads&) = delete;
  PendingReads& operator=(const PendingReads&) = delete;

  // A clean record, counted until it is recycled.
  PendingRead& take();
  // Drops what r holds (its file among them, so no lock of that file may be held) and puts it
  // back on the free-list. Its heads must be unpinned and unmarked already.
  void recycle(PendingRead& r);
  // Blocks until every record taken was recycled.
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable idle_cv_;                // open_ fell to 0
  std::vector<std::unique_ptr<PendingRead>> all_;  // GUARDED_BY(mu_); every record made
  PendingRead* free_ = nullptr;                    // GUARDED_BY(mu_)
  size_t open_ = 0;                                // GUARDED_BY(mu_); taken, not recycled
};

}  // namespace veskfs

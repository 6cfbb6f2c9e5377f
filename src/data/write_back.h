// WriteBack: an inode's write cycle, from its first write after a flush to the end of the
// next flush. The Inode's write, flush and wait_for_write_finish delegate here,
// and the namespace calls the waits below before it removes or renames a file.
//
// Write-back mode (the default): a file may be written only when it is empty as its writing
// starts; writes then come in any order, and each part goes up as soon as all its bytes are
// written. Sequential mode (write-back off): writes must follow each other, and full parts go
// up as writes complete them. Either way a file of at most 4 MiB goes up in one request at
// flush, a larger one as a multipart upload whose last part and completion happen at flush.
// With the local cache, a small file's flush stages a copy on disk and returns; its upload
// runs in the background (wait_for_write_finish waits for it).
//
// Existing files: a truncation to 0 empties the file at once and starts a new cycle (the
// old object stays whole until the upload that replaces it completes); any other change
// (a write into a file that was not empty, a truncation to another size) stages the file:
// its object is downloaded into a local copy (staging.h), every handle then reads and
// writes the copy, and the flush of the last write handle uploads it whole. Write-back
// cycles may leave holes anywhere: the flush sends them as zeros.
//
// Threads: every method may be called from any thread, also for the same file; the file's
// blobMutex serialises them. A flush releases it while the store works, and keeps writers
// and other flushes of the file waiting meanwhile (FileData::flushing). Lock order:
// blobMutex, then the cacher's and the local cache's own locks. Owns nothing: the cacher
// and the local cache must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "common/error.h"
#include "common/perf_counter.h"

namespace veskfs {

class Cacher;
class FsCache;
class StagingArea;
class WritableFile;

class WriteBack {
 public:
  // `local` is the local disk cache, or null when enable_local is off; `staging` the
  // directory of staged copies, or null when changes in place are refused.
  WriteBack(Cacher& cacher, FsCache* local, const StagingArea* staging = nullptr)
      : cacher_(cacher), local_(local), staging_(staging) {}
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;

  // Buffers `data` at `off`. The cycle's error, if any, is returned (the data is buffered
  // all the same in write-back mode). A write-back write to a file that was not empty when
  // the cycle started, and a sequential write off the expected offset, give ENOTSUP.
  Error write(WritableFile& inode, int64_t off, std::span<const char> data);

  // Uploads what the cycle wrote and ends the cycle; returns the cycle's error. A flush that
  // finds another flush of the file running waits for it and returns success. A flush of a
  // removed file (see unlinkFile) uploads nothing: it drops the cycle, aborting a started
  // multipart upload, and returns success; a removal under way is waited for first.
  Error flush(WritableFile& inode);

  // Whether the file's write cycle holds data that its flush will upload (together with
  // the file's uploadMetadata), and no flush has started on it yet.
  bool holdsUnsentData(WritableFile& inode);
  // A change of the file's attributes while its copy waits in the local queue: `apply`
  // changes them and the copy's record takes the new metadata, so that the upload of the
  // copy stores them (a copy of the store's older object would be replaced by it). False,
  // with `apply` not run, when no copy of the file is queued. `apply` must take no lock.
  bool setQueuedAttributes(WritableFile& inode, const std::function<void()>& apply);

  // Sets the file's size. To 0: the cycle so far is dropped and a new one starts, whose
  // flush uploads the (maybe still empty) content; with no write handle open the empty
  // object is stored at once. Growing a file written in this cycle leaves a hole. Anything
  // else stages the file. ENOTSUP where that cannot be done (write-back off, staging off or
  // over its limit, shrinking a multipart cycle).
  Error truncate(WritableFile& inode, uint64_t size);
  // The last handle of the file went: its staged copy, uploaded or not, is dropped.
  void release(WritableFile& inode);

  // A new file whose create stored no object (write-back mode): its cycle starts empty, so
  // the flush of its last write handle stores the object, empty or not, with its data and
  // metadata, in one request. After a failed upload the file starts such a cycle again
  // (the failed cycle's data is gone); it stays unstored until an upload succeeds.
  void createUnstored(WritableFile& inode);
  // Whether the file is unstored, its last upload failed and nothing was written since: its
  // last writer's release then stores nothing (an empty object would hide the failure).
  bool newFileFailed(WritableFile& inode);
  // Stores the empty object of a file whose first upload has not yet stored one (before a
  // change that needs it in the store, a rename of it); nothing for any other file. The
  // cycle stays as it is.
  Error storeCreated(WritableFile& inode);

  // Waits while the background upload of a locally staged copy of the file runs.
  void wait_for_write_finish(WritableFile& inode);

  // Waits while the file's pending-upload flag is set, and while a staged copy's background
  // upload runs.
  void waitRegFile(WritableFile& inode);

  // Removal of a file by key path, with the namespace's store removal `op`. `inode` (null
  // when not cached) is waited for first; a queued local copy is withdrawn and deleted when
  // `op` succeeds. forget: the namespace forgets the inode once the name is gone, so the
  // handles still open on it write for no name; when `op` succeeds (or finds the name gone
  // already) the file counts as removed, and its flushes drop their data from then on. While
  // `op` runs its flushes wait, so none uploads behind the removal.
  Error unlinkFile(WritableFile* inode, const std::string& keyPath, bool forget,
                   const std::function<Error()>& op);
  // Before a rename replaces the file's name: a file open through handles is staged (within
  // the staging limit) so that they keep its bytes once the object is gone.
  void keepForHandles(WritableFile& inode);
  // The file's name is gone from the store by another way (its directory was removed, or a
  // rename replaced it): it counts as removed, as after unlinkFile.
  void markRemoved(WritableFile& inode);
  // Whether the file counts as removed; waits while a removal of it runs. For the writers
  // that upload outside this object (the sequential handle writers).
  bool isRemoved(WritableFile& inode);

  // Rename of a file or, with final slashes ("a/", "b/"), of everything below a directory,
  // with the namespace's store rename `op`. Queued local copies follow the rename. The
  // caller waits for the pending uploads first (waitRegFile on each cached file it moves).
  Error renameLocal(const std::string& from, const std::string& to,
                    const std::function<Error()>& op);

 private:
  Error async_write(WritableFile& inode, int64_t off, std::span<const char> data,
                    std::unique_lock<std::mutex>& lock, PerfClock::time_point start);
  Error seq_write(WritableFile& inode, int64_t off, std::span<const char> data,
                  std::unique_lock<std::mutex>& lock, PerfClock::time_point start);
  void supersedeLocal(WritableFile& inode);
  // Downloads the file into a new staged copy; ENOTSUP (logged) when staging may not take it.
  Error stage(WritableFile& inode, std::unique_lock<std::mutex>& lock);
  Error stagedWrite(WritableFile& inode, int64_t off, std::span<const char> data);
  Error flushStaged(WritableFile& inode, std::unique_lock<std::mutex>& lock);
  void keepForHandles(WritableFile& inode, std::unique_lock<std::mutex>& lock);
  // Truncation to 0: drops what the cycle holds and starts an empty one.
  Error replace(WritableFile& inode, std::unique_lock<std::mutex>& lock);
  // The empty cycle of a file still unstored; caller holds blobMutex.
  void startNewFileCycle(WritableFile& inode);
  // Stores the empty object with the file's metadata, the lock released meanwhile.
  Error putEmpty(WritableFile& inode, std::unique_lock<std::mutex>& lock);
  // Leaves the cycle's buffers once no part upload uses them; writers kept out meanwhile.
  void discardCycle(WritableFile& inode, std::unique_lock<std::mutex>& lock);
  Error doFLush(WritableFile& inode, std::unique_lock<std::mutex>& lock);
  Error flushCycle(WritableFile& inode, std::unique_lock<std::mutex>& lock);
  Error flushMultipart(WritableFile& inode, std::unique_lock<std::mutex>& lock);
  void flushSmallFile(WritableFile& inode, std::unique_lock<std::mutex>& lock);
  void dropCycle(WritableFile& inode, std::unique_lock<std::mutex>& lock);
  void abortUpload(WritableFile& inode, std::unique_lock<std::mutex>& lock);
  void cleanup(WritableFile& inode, std::unique_lock<std::mutex>& lock);
  void clearBlobSetLocked(WritableFile& inode);
  // The file's name went: a file still unstored has no object to store any more.
  void forgetUnstored(WritableFile& inode);
  bool use_local_cache(WritableFile& inode) const;

  Cacher& cacher_;
  FsCache* const local_;
  const StagingArea* const staging_;
};

}  // namespace veskfs

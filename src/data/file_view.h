// What the data path sees of a file: its size, its key path and the data-path state that the
// inode owns. The inode (in the file system core) implements FileView, so the data path can
// be built and tested without the namespace.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "data/wait_group.h"

namespace veskfs {

class BlobSet;
class StagedCopy;
struct MPutStat;

// The data-path state of one file, owned by its inode. blobMutex guards the blob set and
// everything reachable from it (blobs, buffer heads, XMaps); holders release it only while
// they wait (for a download, a pool slot, an upload).
struct FileData {
  FileData();
  ~FileData();
  FileData(const FileData&) = delete;
  FileData& operator=(const FileData&) = delete;

  std::mutex blobMutex;
  std::unique_ptr<BlobSet> bset;  // guarded by blobMutex; made by Cacher::getBlobSet

  // --- Write cycle (write_back.cc, uploader.cc): from the first write after a flush to the end
  // of the next flush. Guarded by blobMutex unless atomic.
  enum class InitState { kNone, kRunning, kDone };
  int64_t nextOffset = 0;                  // where the next sequential write must start
  std::shared_ptr<MPutStat> mputID;        // the multipart upload of this cycle, if started
  std::string mputKey;                     // the key mputID was started under
  InitState writeInit = InitState::kNone;  // run-once guard of the multipart start
  WaitGroup waitFor;                       // part uploads in flight (and reserved)
  Error writeErr;                          // the cycle's error, reported by writes and flush
  bool async_write_valid = false;          // write-back: this cycle started on an empty file
  bool flushing = false;                   // a flush of this file is running
  int writers = 0;                         // writes inside the cacher (a flush waits)
  bool in_flight = false;   // the background upload of a locally staged copy is running
  bool need_retry = false;  // that upload failed and the copy waits in the retry queue
  // Removal of the file while handles may still be open on it (write_back.cc): kRemoving
  // while the store removal runs, kRemoved once the name is gone. The data of a removed file
  // has nowhere to go: its flushes drop it instead of recreating the object.
  enum class Removal { kNone, kRemoving, kRemoved };
  Removal removal = Removal::kNone;
  // The same as kRemoved, readable without the lock (a removed file shows no links).
  std::atomic<bool> unlinked{false};
  // A new file whose create stored no object: the first upload of its cycle stores it, with
  // its data. Until then the store has nothing under its name. Written under the lock.
  std::atomic<bool> unstored{false};
  // Of an unstored file: its last upload failed, and nothing was written since.
  bool newFileFailed = false;
  // The local copy of a file changed in place (write_back.cc): while it exists, every
  // handle reads and writes it, and the last close uploads it. `staging`: its download runs
  // (without the lock); writers wait for it.
  std::unique_ptr<StagedCopy> staged;
  bool staging = false;
  // The ETag of a version whose end-to-end check failed: nothing of it is served until a
  // whole read of it matches. Outlives the read cache, which goes at the last release.
  std::string suspectEtag;
  // Multipart start finished, a flush ended, waitUpload was cleared, a removal or a
  // staging download ended.
  std::condition_variable mput_init_cond;
  std::condition_variable local_cond;  // in_flight was cleared
  // Flushes waiting on mput_init_cond for a removal or another flush of the file to end:
  // how a caller (or a test) sees that a flush is held back rather than not started.
  int parkedFlushes = 0;

  // The pending-upload flag: 1 from a handle's flush until the release that uploads.
  // Set without the lock; cleared under blobMutex with a wake-up (clearWaitUpload), so a
  // waiter testing it under blobMutex cannot miss the change.
  std::atomic<int32_t> waitUpload{0};
  bool needWaitUpload() const { return waitUpload.load() == 1; }
  void setWaitUpload() { waitUpload.exchange(1); }
  void clearWaitUpload();
};

// The data path's narrow view of a file inode. Called from any thread, usually with the
// file's blobMutex held, so implementations must not take blobMutex (an atomic size suits).
class FileView {
 public:
  // The file size, which every size rule of the data path uses.
  virtual uint64_t size() const = 0;
  // The key relative to the mount ("dir/name"), without the configured prefix.
  virtual std::string keyPath() const = 0;
  virtual FileData& fileData() = 0;
  // The user metadata headers ("X-Zorb-Meta-Fsperm", ...) that an upload of the file carries:
  // a whole-object PUT sends them with the data. Must not take blobMutex.
  virtual std::map<std::string, std::string> uploadMetadata() const { return {}; }
  // A multipart upload carries no user metadata: once it has completed, this puts
  // uploadMetadata() on the object. Called without blobMutex held.
  virtual Error storeUploadMetadata() { return {}; }

 protected:
  ~FileView() = default;
};

}  // namespace veskfs

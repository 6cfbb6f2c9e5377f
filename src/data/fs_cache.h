// FsCache: the local disk cache of small files (enable_local).
//
// A flush of a file of at most 4 MiB writes the file's bytes to a copy and returns; the
// upload from memory follows in the background. When that upload succeeds the copy is
// deleted; when it fails the key path is queued and retry workers upload the copy from disk
// until it succeeds, through the cacher's one upload path (Uploader::uploadWhole: its buffers,
// pool slots and ETag checks). Beside each copy, in a tree of the same shape under "meta/",
// a record keeps the metadata headers of its upload (mode, owner, time), so that an upload
// from disk stores what the upload from memory would have. Copies left by an earlier run
// are queued again at start-up; one without a record (from an older version) goes up
// without metadata. Until its upload a queued copy is the file's
// content: reads and attributes come from it (copySize, readCopy), since the store holds an older
// object or an empty one.
//
// Copies belong to one volume: each volume (endpoint, bucket, prefix) has a directory of
// its own under the cache directory, named by a digest of the three, with a record naming
// them and the copies below "copies/". A volume scans and uploads only its own copies. A
// live volume holds an flock on its directory; a second volume of the same bucket and
// prefix on the same cache directory is refused at mount, so two queues never share copies.
//
// Attempts run on up to `workers` threads at once (the upload pool's size), started when
// copies are queued and ended when the queue is empty; an attempt that fails waits 2 s
// before that copy is tried again. A copy that vanished from disk is dropped with one line.
//
// The directory holds data that is uploaded with the mount's credentials, so it must be the
// mounting user's own: it and the volume's directory are private (private_dir.h; copies
// 0600); the cache directory may be the user's own link to such a directory. Removing or renaming a
// file withdraws or moves its queued copy (remove, rename), so a file never comes back under its
// old name.
//
// Threads: every method may be called from any thread; `mu` guards the queue, the set of
// made directories and the paths being uploaded. Callers may hold a file's blobMutex (lock
// order: blobMutex, then mu). The destructor stops the workers and releases the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace veskfs {

class BlobSet;
class Cacher;

// The volume whose copies a cache holds.
struct LocalVolume {
  std::string endpoint;
  std::string bucket;
  std::string prefix;
};

// A volume's own directory under the local directory (with a final "/"): "v-" and a digest
// of the endpoint, bucket and prefix. Its local data lives below it, whether or not the
// local cache is on (the staged copies of files changed in place do too); a live cache
// holds a lock on it.
std::string VolumeDir(const std::string& local_path, const LocalVolume& volume);

class FsCache {
 public:
  // The pause after a failed attempt; a test replaces it to step the workers.
  using Sleep = std::function<void(std::chrono::nanoseconds)>;
  static constexpr std::chrono::seconds kRetryPause{2};

  // local_path "" means "/", which init refuses; a missing final "/" is added. `workers`
  // bounds the uploads of queued copies that run at once (at least 1).
  FsCache(Cacher* cacher, const std::string& local_path, const LocalVolume& volume, int workers = 1,
          Sleep sleep = nullptr);
  ~FsCache();
  FsCache(const FsCache&) = delete;
  FsCache& operator=(const FsCache&) = delete;

  // Prepares the directory and this volume's own, takes its lock (EBUSY when another live
  // volume holds it), queues the copies found in it and starts their uploads. Its error
  // fails the mount. Called once.
  Error init();

  // Writes the copy of `path` (the blob set's small-file buffer) and its record of
  // `metadata`, the headers its upload carries; replaces a queued older copy, which the new
  // data supersedes. The record is written first and replaced whole (a rename), so a copy
  // never goes up with the record of another cycle's bytes.
  Error write(const std::string& path, BlobSet& bset,
              const std::map<std::string, std::string>& metadata = {});
  // Replaces the record of the queued copy of `path` with what `metadata` returns, after
  // any attempt on the copy, so that no attempt starts meanwhile. False, with `metadata`
  // not called, when no copy of `path` is queued (it went up) or the record cannot be
  // written. `metadata` runs under the cache's lock and must take none.
  bool updateRecord(const std::string& path,
                    const std::function<std::map<std::string, std::string>()>& metadata);
  // Deletes the copy and its record (an upload from memory succeeded, or a write failed
  // halfway).
  void unlink(const std::string& path);
  // Queues the copy for upload by the retry workers.
  void insert(const std::string& path);
  // Drops the queued copy: out of the queue, off the disk. Waits for an attempt on it.
  void erase(const std::string& path);
  // Uploads the copy from disk.
  Error handle_file_retry(const std::string& path);

  // Whether any copy is queued; without one copySize and readCopy have nothing to say.
  bool anyQueued() const { return queued_count_.load() != 0; }
  // The size of the queued copy of `path`, which stands for the file until it is uploaded;
  // none when no copy of it is queued.
  std::optional<uint64_t> copySize(const std::string& path) const;
  // Reads the queued copy of `path` at `offset` into dst; the count (short at its end), or
  // ENOENT when no copy is queued (it went up meanwhile: the store has the same bytes).
  Result<int64_t> readCopy(const std::string& path, uint64_t offset, std::span<char> dst) const;

  // Removal and rename of a file or of a directory ("dir/" with its final slash) by the
  // namespace, with their store operation `op`. Queued copies at or below `path` are held
  // back from the retry task while `op` runs; when `op` succeeds they are deleted
  // (remove) or moved to `to` (rename), and when it fails they are queued again as before.
  Error remove(const std::string& path, const std::function<Error()>& op);
  Error rename(const std::string& from, const std::string& to, const std::function<Error()>& op);

  // The cache directory, shared by volumes.
  const std::string& root() const { return root_; }
  // Where the copy of `path` lives, and its record.
  std::string copyPath(const std::string& path) const { return copies_ + path; }
  std::string recordPath(const std::string& path) const { return meta_ + path; }
  // The queued key paths, sorted.
  std::vector<std::string> queued() const;

 private:
  void worker();
  // Starts workers up to the limit while queued copies outnumber them.
  void kickLocked();
  // Takes the queued paths at or below `path` out of the queue, after any attempt on them.
  std::vector<std::string> withdrawLocked(std::unique_lock<std::mutex>& lock,
                                          const std::string& path);
  Error checkRoot();
  Error lockVolume();
  Error scan();
  void noteForeignEntries() const;
  // Makes the directory `rel` in both trees.
  Error makeDir(const std::string& rel);
  Error writeRecord(const std::string& path, const std::map<std::string, std::string>& metadata);
  std::map<std::string, std::string> readRecord(const std::string& path) const;

  using Clock = std::chrono::steady_clock;
  struct Worker {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };

  Cacher* const cacher_;  // uploads the queued copies
  const std::string root_;
  const LocalVolume volume_;
  const std::string volume_dir_;  // VolumeDir: root_ + "v-<digest>/"
  const std::string copies_;      // volume_dir_ + "copies/"
  const std::string meta_;        // volume_dir_ + "meta/": the records, by key path
  const int max_workers_;
  const Sleep sleep_;
  int lock_fd_ = -1;  // the flock on volume_dir_, held for the life of the cache

  mutable std::mutex mu_;
  std::condition_variable cond_;                       // a copy became due, or stop
  std::condition_variable busy_cond_;                  // a worker finished an attempt
  std::map<std::string, Clock::time_point> to_retry_;  // path -> next attempt; guarded by mu_
  std::set<std::string> used_;           // directories made in both trees; guarded by mu_
  std::set<std::string> busy_;           // paths of the attempts running; guarded by mu_
  std::list<Worker> workers_;            // guarded by mu_
  int active_ = 0;                       // workers not done; guarded by mu_
  bool stop_ = false;                    // guarded by mu_
  std::atomic<size_t> queued_count_{0};  // to_retry_.size(), read without mu_
};

}  // namespace veskfs

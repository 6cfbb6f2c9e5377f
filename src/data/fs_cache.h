// FsCache: the local disk cache of small files (enable_local).
//
// A flush of a file of at most 4 MiB writes the file's bytes to root + key path and returns;
// the upload from memory follows in the background. When that upload succeeds the copy is
// deleted; when it fails the key path is queued and the retry task uploads the copy from
// disk, one attempt per queued path and then a pause of 2 s, until it succeeds. Copies left
// by an earlier run are queued again at start-up.
//
// The directory holds data that is uploaded with the mount's credentials, so it must be the
// mounting user's own: it is made 0700 (copies 0600), and an existing one owned by someone
// else or writable by others is refused. Removing or renaming a file withdraws or moves its
// queued copy (remove, rename), so a file never comes back under its old name.
//
// Threads: every method may be called from any thread; `mu` guards the queue, the set of
// made directories and the path the retry task is uploading. Callers may hold a file's
// blobMutex (lock order: blobMutex, then mu). The destructor stops the retry task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace veskfs {

class BlobSet;
class OsAl;

class FsCache {
 public:
  // The pause after every retry attempt; a test replaces it to step the task.
  using Sleep = std::function<void(std::chrono::nanoseconds)>;
  static constexpr std::chrono::seconds kRetryPause{2};

  // local_path "" means "/", which init refuses; a missing final "/" is added.
  FsCache(OsAl* osal, const std::string& local_path, Sleep sleep = nullptr);
  ~FsCache();
  FsCache(const FsCache&) = delete;
  FsCache& operator=(const FsCache&) = delete;

  // Prepares the directory, queues the copies found in it and starts the retry task. Its
  // error fails the mount. Called once.
  Error init();

  // Writes the copy of `path` (the blob set's small-file buffer), replacing a queued older
  // copy, which the new data supersedes.
  Error write(const std::string& path, BlobSet& bset);
  // Deletes the copy (an upload from memory succeeded, or a write failed halfway).
  void unlink(const std::string& path);
  // Queues the copy for upload by the retry task.
  void insert(const std::string& path);
  // Drops the queued copy: out of the queue, off the disk. Waits for an attempt on it.
  void erase(const std::string& path);
  // Uploads the copy from disk.
  Error handle_file_retry(const std::string& path);

  // Removal and rename of a file or of a directory ("dir/" with its final slash) by the
  // namespace, with their store operation `op`. Queued copies at or below `path` are held
  // back from the retry task while `op` runs; when `op` succeeds they are deleted
  // (remove) or moved to `to` (rename), and when it fails they are queued again as before.
  Error remove(const std::string& path, const std::function<Error()>& op);
  Error rename(const std::string& from, const std::string& to, const std::function<Error()>& op);

  const std::string& root() const { return root_; }
  // The queued key paths, sorted.
  std::vector<std::string> queued() const;

 private:
  void retry_entry();
  // Takes the queued paths at or below `path` out of the queue, after any attempt on them.
  std::vector<std::string> withdrawLocked(std::unique_lock<std::mutex>& lock,
                                          const std::string& path);
  Error checkRoot();
  Error scan();
  Error makeDir(const std::string& rel);

  OsAl* const osal_;
  const std::string root_;
  const Sleep sleep_;

  mutable std::mutex mu_;
  std::condition_variable cond_;       // the queue stopped being empty, or stop
  std::condition_variable busy_cond_;  // the retry task finished an attempt
  std::set<std::string> to_retry_;     // guarded by mu_
  std::set<std::string> used_;         // directories made under root_; guarded by mu_
  std::string busy_;                   // path of the attempt running; guarded by mu_
  bool stop_ = false;                  // guarded by mu_
  std::thread retry_;
};

}  // namespace veskfs

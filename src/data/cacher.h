// Cacher: the data path of one mounted file system: the buffer pools, the I/O pool for
// part uploads and the per-file blob sets.
//
// Every large buffer of the data path comes from pools() (BufferPools) and goes back there.
//
// Threads: any. The buffer pools and the I/O pool are safe for concurrent use by themselves.
// getBlobSet and getBlob run under the file's blobMutex. The storage interface is not owned
// and must outlive the cacher, which must outlive every blob set that still holds buffers.
//
// Reads and write-back uploads work on the blob model below and reach the store through
// osal(). Background tasks (downloads, read-ahead, part uploads, staged flushes) run on
// tasks(); the cacher waits for them when it goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "data/buffer.h"
#include "data/buffer_pools.h"
#include "data/checksum.h"
#include "data/free_list.h"
#include "data/pending_read.h"
#include "data/task_pool.h"
#include "data/uploader.h"
#include "data/upool.h"

namespace veskfs {

class Blob;
class BlobSet;
class ErrorSlot;
class FileView;
class OsAl;  // the storage interface; only passed through here
class Perf;
struct BufferHead;
struct GetBlobReply;
struct PendingRead;
struct ReadAnswer;
class ReadableFile;
struct ReadMaps;
struct ReadSource;

struct CacherOptions {
  bool writeback = true;                                // the write-back mode of Blob::write
  int parallel = 32;                                    // slots of the I/O pool
  size_t max_idle_buffers = FreeList::kDefaultMaxIdle;  // idle buffers kept per free-list
  // How often idle buffers no one asked for go back (FreeList::trimIdle); 0: never. After a
  // trim that freed some, release_memory (if set) hands the allocator's free pages back.
  std::chrono::milliseconds trim_period{10000};
  std::function<void()> release_memory = nullptr;

  // Read path.
  bool direct_read = false;  // reads bypass the read cache and read-ahead

  // --- Uploads (Uploader).
  int etag = 50;                // percent of parts checked; 0 also skips the whole-object check
  RandIntn randIntn = nullptr;  // the draw of the part check; empty: a generator of our own
  Perf* perf = nullptr;         // "Write", "WriteWait", "UploadFinish"; none when null
};

class Cacher {
 public:
  Cacher(OsAl* osal, const CacherOptions& options);
  ~Cacher();
  Cacher(const Cacher&) = delete;
  Cacher& operator=(const Cacher&) = delete;

  OsAl* osal() const { return osal_; }
  UPool& qos() { return qos_; }
  bool writeback() const { return options_.writeback; }

  BufferPools& pools() { return pools_; }

  // The inode's blob set, made on first use (clean, part size 4 MiB). Under blobMutex.
  BlobSet& getBlobSet(FileView& inode);
  // The blob at index i of `bset`, made on first use. Under blobMutex.
  Blob& getBlob(BlobSet& bset, int64_t i);

  struct Extent {
    uint64_t first = 0;  // read span of the first byte
    uint64_t last = 0;   // read span of the last byte
  };
  // The read spans of [offset, offset + length); length must be above 0.
  static Extent getExtent(uint64_t offset, int64_t length);

  // --- Read path (read_path.cc); see read_path.h for the whole picture.
  bool direct_read() const { return options_.direct_read; }
  TaskPool& tasks() { return tasks_; }

  // Answers the read of [offset, offset + length) of `file` (whose blob set is `bset`) by
  // `answer`: at once, after releasing `lock` (the file's blobMutex), when every byte is in
  // memory; otherwise the read stays with the first download it lacks, whose thread tries it
  // again and answers it (ReadAnswer). Returns kAnswered once the answer is given or is
  // left to a download, with `lock` released. Bytes that are in no head (a small file being
  // written) are copied into dst instead, whose size is at least `length`, and their count is
  // returned with `lock` still held; so is a refused read's error.
  static constexpr int64_t kAnswered = -1;
  Result<int64_t> readAnswered(BlobSet& bset, uint64_t offset, int64_t length, std::span<char> dst,
                               std::unique_lock<std::mutex>& lock,
                               const std::shared_ptr<ReadableFile>& file, const ReadSource& src,
                               const ReadAnswer& answer);
  // Makes sure [offset, offset + length) of the file of `bset` is downloaded (read-ahead, the
  // whole read of a suspect file); returns length. Called with the file's blobMutex held by
  // `lock`, which is released only while waiting for a download.
  Result<int64_t> fetch(BlobSet& bset, uint64_t offset, int64_t length,
                        std::unique_lock<std::mutex>& lock, const ReadSource& src);
  // Blocks until every read given to readAnswered was answered: the host's requests must all
  // have their reply before its session goes. Downloads end by themselves (or by the store
  // client's time-outs), so this returns.
  void waitAnswers();

  struct Attempt {
    int64_t n = 0;  // length once every byte was there, else 0
    Error err;
    bool waits = false;               // the attempt waits for a download, then tries again
    std::shared_ptr<ErrorSlot> wait;  // fetch: its slot
    // fetch: the heads of the range, marked pending until the caller's next attempt.
    std::vector<std::shared_ptr<BufferHead>> marks;
  };
  // One attempt of a read, under blobMutex: starts the downloads that are missing. With `req`,
  // a reader's: on success its heads are pinned and its pieces point into them, and consumed
  // bytes count; else `req` waits in the list of the first download it lacks. Without, a
  // fetch's, whose attempt consumes nothing.
  Attempt readx(BlobSet& bset, uint64_t offset, int64_t length, const ReadSource& src,
                PendingRead* req);
  // Sorts the heads that [offset, offset + length) of one read span touches by state, making
  // heads for the gaps. Under blobMutex.
  void mapRead(Blob& blob, uint64_t offset, int64_t length, ReadMaps& maps);
  // Downloads one head; runs as a background task, without blobMutex but for publishing.
  // A reply of another version than src's fails it with ESTALE; the last whole block of an
  // object completes the end-to-end check against the store's ETag (EIO on a mismatch).
  void bhRead(const std::shared_ptr<BufferHead>& bh, const ReadSource& src);
  // Drops every read head of `bset` and what was known of its version: ready data goes back
  // to the pool, downloads under way publish nothing and wake their readers to try again.
  // Under blobMutex.
  void dropReadHeads(BlobSet& bset);

  // The write side: parts, multipart uploads, whole-file uploads.
  Uploader& uploader() { return uploader_; }

  Perf* perf() const { return options_.perf; }

 private:
  // Publishes a downloaded head: version, digest, end-to-end check. Under blobMutex.
  Error publish(BufferHead& bh, Buffer buf, const GetBlobReply& reply,
                const std::optional<BlockDigest>& digest, int64_t total, const ReadSource& src);
  // Written data of a file that is not uploaded yet: a small file's is copied into dst (zeros
  // where nothing was written), a larger one's read is refused. Nothing when the file is
  // clean. Under blobMutex.
  std::optional<Result<int64_t>> readUnflushed(BlobSet& bset, uint64_t offset, int64_t length,
                                               char* dst, const ReadSource& src);
  // One attempt of r, under blobMutex: true when r can be answered now (pinned, or failed).
  bool attempt(PendingRead& r);
  // Answers r without any lock, unpins its heads under the file's blobMutex, recycles it.
  void finish(PendingRead& r);
  // Ends an answer's pins; a head whose last pin goes is cleared now if that was asked for
  // meanwhile, and a detached one gives its buffer back. Under blobMutex.
  void unpin(std::vector<std::shared_ptr<BufferHead>>& pinned);
  // Tries again, or fails with `err`, every read waiting in bh's list; those that can be
  // answered go to `done`. Under blobMutex.
  void takeWaiting(BufferHead& bh, const Error& err, PendingRead*& done);

  // Clears the oldest ready heads beyond the bound that nobody waits on, so that reads that
  // leave blocks half consumed (random access) keep a bounded amount in memory.
  void boundReady(BlobSet& bset);

  OsAl* const osal_;
  const CacherOptions options_;
  UPool qos_;
  BufferPools pools_;
  Uploader uploader_;  // uses tasks_ only once constructed

  PendingReads answers_;  // the reads of readAnswered until they are answered

  // Last, so that it goes first: its tasks (downloads, uploads) use everything above.
  TaskPool tasks_;
};

}  // namespace veskfs

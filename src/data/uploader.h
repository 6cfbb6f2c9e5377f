// Uploader: the write side of the cacher: buffering written data in parts and uploading them
// and whole-file uploads.
//
// Threads: any; the per-file entry points run under the file's blobMutex as each says. The
// store, the I/O pool, the buffer pools and the task pool are the cacher's, which owns the
// uploader and makes its task pool go first, so no upload task outlives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/error.h"
#include "data/checksum.h"

namespace veskfs {

class Blob;
class BlobSet;
class BufferPools;
class ByteSource;
class Cacher;
class FileView;
class OsAl;
class TaskPool;
class UPool;
class WritableFile;
struct CacherOptions;
struct MPutStat;

class Uploader {
 public:
  Uploader(Cacher& cacher, OsAl* osal, UPool& qos, BufferPools& pools, TaskPool& tasks,
           const CacherOptions& options);
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Called with the file's blobMutex held through `lock`; they
  // release it only while they wait (for the multipart start, a pool slot, the store), and
  // errors go to the file's writeErr.

  // Stores `d` at file offset `o` (the inode size already counts it) and hands every part
  // it completes to upload.
  void write(BlobSet& S, int64_t o, std::span<const char> d, std::unique_lock<std::mutex>& lock);
  // Starts the cycle's multipart upload once and waits until that start has ended.
  void initMPut(BlobSet& S, std::unique_lock<std::mutex>& lock);
  // Sequential mode: uploads the full parts [from, to) in the background.
  void flushRange(BlobSet& S, int64_t from, int64_t to, std::unique_lock<std::mutex>& lock);
  // Write-back mode: uploads part i, handed over complete (state 6), in the background.
  void flushSingle(BlobSet& S, int64_t i, std::unique_lock<std::mutex>& lock);
  // Sends one part and checks it; without the lock, on a part nobody writes any more.
  Error upload(const std::shared_ptr<MPutStat>& stat, int64_t no, Blob& blob,
               const std::string& name);
  // The same for bytes of any owner; `capacity` is for messages.
  Error uploadPart(const std::shared_ptr<MPutStat>& stat, int64_t no, std::span<const char> bytes,
                   size_t capacity, bool isLast, const std::string& name);

  // Uploads a whole file of `size` bytes read from `src`: one request up to the largest
  // single upload, above it a multipart upload whose parts are read into pooled buffers and
  // sent in parallel, each holding a pool slot. Checks ETags as every upload does; a
  // failure aborts the multipart upload, so the object stays as it was. Called without any
  // file's lock.
  struct UploadTarget {
    std::string key;                              // the full key path
    std::map<std::string, std::string> metaData;  // headers of the request that writes it
  };
  Error uploadWhole(ByteSource& src, uint64_t size, const UploadTarget& target);
  // Uploads the small-file buffer in one request, then checks its ETag.
  void put_blob(BlobSet& S, std::unique_lock<std::mutex>& lock);
  // Before the flush of a write-back cycle: gives every byte below the size a place. A small
  // file's buffer is zero-extended to the size; a larger file gets the multipart upload that
  // a write past 4 MiB would have started, every part below the last that no write
  // completed goes up zero-filled (one pool slot each, so holes take no more memory than
  // parts do), and the last part is zero-extended to its length for the flush to send.
  void fillHoles(BlobSet& S, std::unique_lock<std::mutex>& lock);
  // Completes the file's multipart upload.
  void mputFinish(WritableFile& inode, std::unique_lock<std::mutex>& lock);

 private:
  void doInitMPut(BlobSet& S, std::unique_lock<std::mutex>& lock);
  void movePutBuffer(BlobSet& S, std::unique_lock<std::mutex>& lock);
  // The file is past 4 MiB: starts its multipart upload (once) and moves the small-file
  // buffer into the first part(s). False when the cycle failed (writeErr says why).
  bool startParts(BlobSet& S, std::unique_lock<std::mutex>& lock);
  // Hands a part to a background upload; its slot is taken and waitFor counts it.
  void startUpload(BlobSet& S, const std::shared_ptr<Blob>& blob, bool dropAfter);
  void upload_and_clean(int64_t no, FileView& inode, const std::shared_ptr<Blob>& blob,
                        const std::shared_ptr<MPutStat>& stat, const std::string& name,
                        bool dropAfter);
  bool partCheck();

  Cacher& cacher_;
  OsAl* const osal_;
  UPool& qos_;
  BufferPools& pools_;
  TaskPool& tasks_;
  const bool writeback_;
  const int etag_;
  const RandIntn randIntn_;
};

}  // namespace veskfs

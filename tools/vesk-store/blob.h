// The bytes of objects and parts, in memory or in files of a data directory.
//
// A blob is immutable once written and shared by reference: the object index, a listing and
// every reply in flight hold it, so an overwrite or delete never disturbs a download that has
// begun, and copies and renames share the bytes instead of duplicating them. A file blob's
// file is removed when its last reference goes away (unless the store is shutting down).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace veskfs::store {

// Reads one blob for one reply; used by one thread.
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  // Up to `max` bytes at `offset` (at least one while offset < size). The view stays valid
  // until the next call.
  virtual Result<std::string_view> Read(uint64_t offset, size_t max) = 0;
};

class Blob {
 public:
  virtual ~Blob() = default;
  virtual uint64_t size() const = 0;
  virtual std::unique_ptr<BlobReader> NewReader() const = 0;
};

// Where a request body goes as it arrives: the connection receives straight into Window.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Writable space for up to `want` more bytes; never empty when want > 0.
  virtual Result<std::span<char>> Window(size_t want) = 0;
  // The first `n` bytes of the last window now hold data.
  virtual Error Commit(size_t n) = 0;
};

// Receives a body of a length fixed in advance. Used by one thread.
class BlobWriter : public BodySink {
 public:
  // The finished blob; exactly the announced length must have been committed.
  virtual Result<std::shared_ptr<const Blob>> Finish() = 0;
};

// Makes blobs. Safe for concurrent use.
class BlobFactory {
 public:
  virtual ~BlobFactory() = default;
  virtual Result<std::unique_ptr<BlobWriter>> NewWriter(uint64_t size) = 0;
  // One blob holding the given blobs' bytes one after the other (multipart completion).
  virtual Result<std::shared_ptr<const Blob>> Concat(
      const std::vector<std::shared_ptr<const Blob>>& parts) = 0;
};

std::unique_ptr<BlobFactory> NewMemoryBlobs();

// Blobs as files named by random hexadecimal names in one directory.
class FileBlobs : public BlobFactory {
 public:
  static Result<std::unique_ptr<FileBlobs>> Open(const std::string& dir);
  ~FileBlobs() override;

  Result<std::unique_ptr<BlobWriter>> NewWriter(uint64_t size) override;
  Result<std::shared_ptr<const Blob>> Concat(
      const std::vector<std::shared_ptr<const Blob>>& parts) override;

  // The blob of an existing file, for the object records found at start.
  Result<std::shared_ptr<const Blob>> Adopt(const std::string& name);
  // Removes every file whose name is not in `keep` (bytes no record refers to).
  void Sweep(const std::vector<std::string>& keep);
  // From now on dropped blobs keep their files: the process is stopping, not deleting.
  void KeepFiles();
  // The file name of a blob made here, for the object records.
  static std::string NameOf(const Blob& blob);

  struct Shared {
    std::string dir;
    std::atomic<bool> keep_files{false};
  };

 private:
  explicit FileBlobs(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace veskfs::store

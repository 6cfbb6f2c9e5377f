// Staged copies of files that are changed in place.
//
// The store only replaces whole objects, so the first change of an existing file at any
// offset (an append, an overwrite, a truncation to a size other than 0) downloads the object
// whole into a local copy; from then on every handle of the file reads and writes that copy,
// and the last close (or fsync) uploads it whole. Copies are unnamed files (O_TMPFILE, or a
// name removed at once where the file system lacks it) in the volume's own directory under
// the local directory ("<local path>/v-<digest>/staging", fs_cache.h): a crash leaves
// nothing behind, no other user can open them, and two volumes never share the directory.
//
// The directory is private (private_dir.h), as the local cache's is. Copies count against the disk
// they live on: a write that finds it full fails with ENOSPC and leaves the object as it is.
//
// StagingArea is constant after init and safe from any thread. A StagedCopy belongs to one
// inode and is guarded by that file's blobMutex; its download runs before anyone else sees
// the copy, and its upload while the write side keeps writers out (FileData::flushing).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"

namespace veskfs {

class OsAl;

// A copy's bytes by offset, for an upload that reads them part by part.
class ByteSource {
 public:
  // Fills dst with the bytes at `off`; short data is an error.
  virtual Error readAt(uint64_t off, std::span<char> dst) = 0;

 protected:
  ~ByteSource() = default;
};

class StagedCopy final : public ByteSource {
 public:
  explicit StagedCopy(int fd) : fd_(fd) {}
  ~StagedCopy();
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;

  // The file's bytes: pwrite/pread/ftruncate on the copy; a full disk gives ENOSPC.
  Error write(uint64_t off, std::span<const char> data);
  // Reads up to dst.size() bytes at `off`; past the end of the copy reads nothing.
  Result<size_t> read(uint64_t off, std::span<char> dst);
  Error truncate(uint64_t size);
  Error readAt(uint64_t off, std::span<char> dst) override;

  // Fills the copy with [0, size) of `key`, the version whose ETag is `etag` (empty: not
  // known): ranged GETs of 4 MiB on up to `streams` threads at once, each checked for its
  // length and its version (SysError(ESTALE) when the object changed meanwhile); an object
  // of one block is also checked against the ETag of the bytes received. The copy must be
  // empty.
  Error download(OsAl& osal, const std::string& key, uint64_t size, const std::string& etag,
                 int streams);

  // Written since its last upload: the last close uploads it.
  bool dirty = false;

 private:
  const int fd_;
};

class StagingArea {
 public:
  // `dir`: the copies' directory (made with its parents); `limit`: the largest file staged,
  // 0 turns staging off.
  StagingArea(std::string dir, uint64_t limit) : dir_(std::move(dir)), limit_(limit) {}
  StagingArea(const StagingArea&) = delete;
  StagingArea& operator=(const StagingArea&) = delete;

  // Makes and checks the directory; its error fails the mount. Nothing to do when off.
  Error init();
  // Whether a file of `size` bytes may be staged.
  bool allows(uint64_t size) const { return limit_ > 0 && size <= limit_; }
  uint64_t limit() const { return limit_; }
  const std::string& dir() const { return dir_; }

  // A new, empty copy.
  Result<std::unique_ptr<StagedCopy>> create() const;

 private:
  const std::string dir_;
  const uint64_t limit_;
};

}  // namespace veskfs

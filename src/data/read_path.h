// The read path: reads of open files, through the read cache or straight from the store.
//
// A handle's read (handleRead) goes to the inode's read (inodeRead), then asks the handle's
// Readahead whether to fetch ahead; a read-ahead is a background inode read without a
// destination. The inode's read either downloads exactly the asked range (direct mode,
// cacherBypassRead) or goes through the read cache of the Cacher: the file is cut into read
// spans of 4 MiB whose buffer heads hold downloaded ranges; a read makes heads only for the
// gaps between existing ones, starts one background download per missing head and waits on
// one head at a time with the file's blobMutex released, then tries the whole read again.
// Downloads land straight in the head's pooled buffer. Bytes are consumed once: a head goes
// back to the free-list as soon as readers have taken each of its bytes.
//
// Threads: any; reads of one file serialise on its blobMutex, which is never held across a
// download. Background tasks run on the Cacher's TaskPool and hold the file (ReadSource::hold,
// the `ref` count) until they end.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace veskfs {

class Cacher;
class FileView;
class Readahead;
struct BufferHead;
struct ObjectInfo;

// Storage class code of archived objects, which must be restored before they are read.
inline constexpr int kStorageClassArchive = 3;

// What a read needs of an inode besides its FileView. The inode implements both; reads are
// handed a std::shared_ptr to it so that background tasks can keep it alive.
class ReadableFile {
 public:
  virtual FileView& view() = 0;
  virtual uint64_t inodeNo() const = 0;
  // The storage class code (kStorageClassArchive, ...).
  virtual int storageClass() const = 0;
  // Whether a restore was asked for during the current open (the handle layer clears it on
  // release). Read and set under blobMutex.
  virtual bool restored() const = 0;
  virtual void setRestored() = 0;
  // Takes the inode's own lock (not blobMutex) and refreshes its attributes, size included,
  // from the store's record. Called with blobMutex held.
  virtual void refreshAttrs(const ObjectInfo& info) = 0;
  // The inode's `ref`: raised while a read or read-ahead is in progress.
  virtual void get() = 0;
  virtual void put() = 0;

  // The object version a handle reads: the ETag and size it opened on (empty ETag: not
  // known, no check). A reply of another version fails the read with ESTALE.
  struct Version {
    std::string etag;
    uint64_t size = 0;
  };
  virtual Version openedVersion() const { return {}; }
  // The handle takes the version the store now shows (a file that was empty at open).
  virtual void adoptVersion(const Version&) {}
  // The ETag the inode knows now, which the next open takes.
  virtual std::string currentEtag() const { return {}; }
  // How many writes this volume made to the file: cached heads taken before the last of them
  // hold content that is gone.
  virtual uint64_t localWrites() const { return 0; }

 protected:
  ~ReadableFile() = default;
};

// The file a cached read serves, as its downloads need it after the read has returned.
struct ReadSource {
  FileView* file = nullptr;       // whose blobMutex guards the heads
  std::string path;               // key path for the downloads
  std::shared_ptr<void> hold;     // keeps `file` alive; may be empty when the caller outlives
                                  // every download (tests that drain the task pool)
  ReadableFile::Version version;  // what the replies must show (no check with an empty ETag)
};

// The heads one read attempt touches, sorted by state, with the offset at which the read
// enters each. `hits` spans the whole read; the others one read span. Reused between
// attempts, so a read allocates nothing here.
struct ReadMaps {
  struct Entry {
    uint64_t off;
    BufferHead* bh;
  };
  std::vector<Entry> hits, missing, rx, clear;
};

// The read of a handle: `ref` held around the inode's read, then a read-ahead started in the
// background when `readahead` asks for one (never in direct mode). Reads dst.size() bytes at
// `offset`; returns the count (short only at the end of the file) or the read's error.
Result<int64_t> handleRead(Cacher& cacher, const std::shared_ptr<ReadableFile>& file,
                           Readahead& readahead, int64_t offset, std::span<char> dst);

// The read of an inode: up to `length` bytes at `offset` into dst, or with an empty dst only
// into the cache (read-ahead). Rechecks the size with the store when it is 0, restores an
// archived object first, and returns 0 and no error at or past the end of the file.
Result<int64_t> inodeRead(Cacher& cacher, const std::shared_ptr<ReadableFile>& file,
                          uint64_t offset, int64_t length, std::span<char> dst);

// The direct read: one ranged download of exactly [offset, offset + length) into dst, whose
// size must be `length`; nothing cached. 0 and no error at or past the end of the file.
Result<int64_t> cacherBypassRead(Cacher& cacher, ReadableFile& file, uint64_t offset,
                                 int64_t length, std::span<char> dst);

}  // namespace veskfs

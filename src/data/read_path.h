// The read path: reads of open files, through the read cache or straight from the store.
//
// A handle's read (handleRead) goes to the inode's read (inodeRead), then asks the handle's
// Readahead whether to fetch ahead; a read-ahead is a background inode read without an
// answer (Cacher::fetch). The inode's read either downloads exactly the asked range (direct
// mode, cacherBypassRead) or goes through the read cache of the Cacher: the file is cut into
// read spans of 4 MiB whose buffer heads hold downloaded ranges; a read makes heads only for
// the gaps between existing ones and starts one background download per missing head.
// Downloads land straight in the head's pooled buffer. Bytes are consumed once: a head goes
// back to the free-list as soon as readers have taken each of its bytes.
//
// Answers (zero copy): a read is answered from the heads' buffers themselves (ReadAnswer's
// pieces), never copied, and no asking thread waits for the store:
// - hit: every byte is in ready heads. The asking thread pins them (BufferHead::pins),
//   counts what it consumed, releases blobMutex, answers, takes blobMutex again to unpin.
// - miss: the read (a PendingRead) is put in the `requests` list of the first download it
//   lacks, with the heads of its range marked pending (as a waiting reader's are) and the
//   inode's `ref` held; the asking thread returns at once. The download's thread publishes
//   the head and, still under blobMutex, tries each read of its list again: those now whole
//   are pinned as above, the others move to the list of the next download they lack. Then it
//   releases blobMutex and answers, unpins and recycles each whole one in turn.
// - error: a failed download (or a failed check: ESTALE, EIO) fails every read of its list;
//   the failure is looked into as a synchronous read's is (one HEAD for a changed version)
//   and answered by the download's thread. A download of a head dropped meanwhile publishes
//   nothing and its reads try again on fresh heads.
// - bytes that are in no head (staged copies, a small file being written, direct mode) are
//   copied into a per-thread buffer and answered by the asking thread, as before.
// Every read is answered exactly once: a waiting one always sits in the list of a download
// in progress, and downloads always end (by the store client's time-outs at worst).
// Cacher::waitAnswers waits for the last one (unmount, before the host's session goes).
//
// Locks: the pins, the `requests` lists and every head field are guarded by the file's
// blobMutex; the free-list of PendingRead records (PendingReads) by a leaf lock of its own
// (taken under blobMutex, never the reverse). No lock is held while an answer runs.
//
// Threads: any; reads of one file serialise on its blobMutex, which is never held across a
// download or an answer. Background tasks run on the Cacher's TaskPool and hold the file
// (ReadSource::hold, the `ref` count) until they end.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "data/read_answer.h"

namespace veskfs {

class Cacher;
class FileView;
class Readahead;
struct BufferHead;
struct ObjectInfo;

// Storage class code of archived objects, which must be restored before they are read.
inline constexpr int kStorageClassArchive = 3;

// What a read needs of an inode besides its FileView. Each open handle has one of its own
// (made in fs/fh.cc over the inode); reads are handed a std::shared_ptr to it so that
// background tasks can keep it alive.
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
  // Refreshes the inode's attributes, size included, from the store's record, taking no
  // blobMutex (it may be held by the caller).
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

// The read of a handle: `length` bytes at `offset` (short only at the end of the file), given
// to `answer` exactly once, from this thread or a download's; then a read-ahead started in the
// background when `readahead` asks for one (never in direct mode).
void handleRead(Cacher& cacher, const std::shared_ptr<ReadableFile>& file, Readahead& readahead,
                int64_t offset, int64_t length, const ReadAnswer& answer);

// The read of an inode: up to `length` bytes at `offset`. With `answer`, the cached bytes go to
// it (the result is then Cacher::kAnswered) and bytes that are in no head are copied into dst
// (their count); without, the range is only fetched into the cache (read-ahead) and dst is
// empty. Rechecks the size with the store when it is 0, restores an archived object first,
// and returns 0 and no error at or past the end of the file.
Result<int64_t> inodeRead(Cacher& cacher, const std::shared_ptr<ReadableFile>& file,
                          uint64_t offset, int64_t length, std::span<char> dst,
                          const ReadAnswer* answer);

// This thread's buffer of `size` bytes for reads whose bytes are in no head and are copied
// (staged and local copies, small files being written, direct mode); valid until the thread's
// next call. Grown once and never touched where unused.
std::span<char> ReadCopyBuffer(size_t size);

// The direct read: one ranged download of exactly [offset, offset + length) into dst, whose
// size must be `length`; nothing cached. 0 and no error at or past the end of the file.
Result<int64_t> cacherBypassRead(Cacher& cacher, ReadableFile& file, uint64_t offset,
                                 int64_t length, std::span<char> dst);

}  // namespace veskfs

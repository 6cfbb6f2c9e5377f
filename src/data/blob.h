// Blob: one part of a file (or its small-file buffer), and the downloaded heads of the read
// span with the same index.
//
// The write side holds `buffer` (the part's bytes, from a free-list) and `xmap` (which bytes
// of it were written). write() has two modes, chosen by the cacher's write-back setting:
// write-back accepts writes in any order inside the part and records them in the XMap;
// sequential mode only appends. A write never crosses the end of the part; the caller feeds
// the rest to the next blob. Bytes of the buffer that no write filled read as zeros.
//
// The read side holds `data`: the buffer heads of this read span keyed by their absolute
// start offset; they never overlap, and the ordered map makes every lookup a binary search.
//
// Guarded by the file's blobMutex. One exception: a part upload reads `buffer` through Read
// without the lock while nobody writes that part (the write path guarantees it); state and
// buffer change only under the lock. Blobs are held by std::shared_ptr so that such a task
// can keep its blob alive. Dropping a blob detaches its heads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "data/buffer.h"
#include "data/buffer_head.h"
#include "data/xmap.h"

namespace veskfs {

class BlobSet;

class Blob {
 public:
  // kDirty: holds written bytes; kFull: complete and handed to upload.
  enum class State { kClean, kDirty, kFull };

  Blob(BlobSet* owner, int64_t idx) : bset(owner), index(idx) {}
  ~Blob();
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;

  // The part size that applies to this blob: the set's part size once the file is larger
  // than the largest single upload, else that upload size.
  int64_t partsize() const;
  bool full() const { return static_cast<int64_t>(buffer.size()) == partsize(); }
  bool is_dirty() const { return state == State::kDirty; }
  // Every byte of the part was written (the set's part size field, not partsize()).
  bool is_full_for_writeback() const;
  bool getIsLast() const { return isLast; }
  void setIsLast(bool last) { isLast = last; }

  struct WriteResult {
    int64_t n = 0;      // bytes taken from the data
    bool full = false;  // the buffer now holds the whole part
  };
  // Stores what fits of `data` at `off` (relative to the blob). The buffer must be present
  // with room for the part. In write-back mode a write into a part whose every byte is
  // already recorded is discarded with a warning and still reports its length; in
  // sequential mode `off` must equal the buffer length (else a program fault).
  WriteResult write(int64_t off, std::span<const char> data);

  struct ReadResult {
    size_t n = 0;
    bool eof = false;  // the read position reached the end of the buffer
  };
  // The buffer as an upload body: copies from the read position on and advances it.
  ReadResult Read(std::span<char> dst);
  // Back to the start of the body, for an upload that is sent again.
  void rewind() { lastSeekPos = 0; }

  // Adds a missing head for [offset, offset + length); one must not start there already,
  // and it must lie in one read span.
  BufferHead& makeAddBh(uint64_t offset, int64_t length);
  // The head that contains `off`, else the first head after it, else null.
  BufferHead* dataLowerBound(uint64_t off) const;
  // The head after the one that starts at `off` (which must exist), or null.
  BufferHead* getNextBh(uint64_t off) const;

  // Returns the buffer to the part free-list; the blob becomes clean, heads stay.
  void erase_buffer();
  // Clears and drops every head, then erase_buffer.
  void clear();

  BlobSet* const bset;
  Buffer buffer;  // absent until first written
  XMap xmap;
  State state = State::kClean;
  size_t lastSeekPos = 0;
  std::map<uint64_t, std::shared_ptr<BufferHead>> data;
  const int64_t index;
  bool isLast = false;
};

}  // namespace veskfs

// BufferHead: one downloaded range inside one read span of a file.
//
// A head never crosses a read-span boundary. Its state moves missing -> reading (the read
// path starts a download) -> ready (success) or back to missing (failure); once every byte
// has been handed to a reader once (tryClear) it is cleared: its buffer goes back to the
// data pool and a later read downloads it again.
//
// Guarded by the file's blobMutex. Heads are held by std::shared_ptr: a download task keeps
// its head alive without the lock, fills a buffer of its own and publishes it under the lock
// (data, state, wakeAll). While the head is in a blob, `blob` points to it; a head dropped
// from its blob is detached (`blob` is null) and must not be published into the cache.
//
// Pins: a read answered straight from `data` pins the head (`pins`, under blobMutex) from
// the moment it takes the bytes until its answer has returned. A pinned head keeps its
// buffer whatever happens meanwhile: clear() only notes that the head is to be cleared, which
// the last unpin does (Cacher::unpin); a pinned head dropped from its blob keeps `data`, and
// the last unpin returns it to the pool. So a buffer is never reused while an answer reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "data/buffer.h"
#include "data/error_slot.h"
#include "data/xmap.h"

namespace veskfs {

class Blob;
struct PendingRead;

struct BufferHead {
  enum State : int { kMissing = 0, kReady = 1, kReading = 2, kCleared = 3 };

  BufferHead(Blob* owner, uint64_t off, int64_t len) : offset(off), length(len), blob(owner) {}
  BufferHead(const BufferHead&) = delete;
  BufferHead& operator=(const BufferHead&) = delete;

  uint64_t end() const { return offset + static_cast<uint64_t>(length); }
  bool attached() const { return blob != nullptr; }

  // Registers a new waiter for the download in progress and returns its slot.
  std::shared_ptr<ErrorSlot> addWaiter();
  // Sends `err` (empty for success) to every waiter and empties the list.
  void wakeAll(const Error& err);

  // Returns the buffer to the data pool and marks the head cleared. Only when nobody waits.
  // A pinned head is cleared by its last unpin instead.
  void clear();
  // A read that entered this head at `off` consumed `len` bytes of it; clears the head once
  // each byte was consumed once.
  void tryClear(uint64_t off, int64_t len);

  const uint64_t offset;  // absolute file offset of the first byte
  const int64_t length;   // at most one read span
  Buffer data;            // the bytes when ready (length `length`); absent otherwise
  int state = kMissing;
  std::vector<std::shared_ptr<ErrorSlot>> waitfor_read;
  XMap read_clear;       // consumed ranges, relative to `offset`
  int64_t read_len = 0;  // bytes consumed, each counted once
  Blob* blob;            // owner; null once detached

  // Read path: readers whose range covers this head and that wait to try their read again.
  // Until they did, consumption is counted but the head is not cleared, so that readers woken
  // by one download all find its bytes.
  int pending_readers = 0;

  // Answers being given from `data` right now; see the pins above.
  int pins = 0;
  bool clear_unpinned = false;  // clear() came while pinned
  // Reads waiting for this download that are answered by it (an intrusive list, newest
  // first): the thread that publishes the head tries each of them again.
  PendingRead* requests = nullptr;
};

}  // namespace veskfs

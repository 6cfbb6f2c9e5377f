// Handler: the sequential writer of one handle opened for writing.
//
// The handle's writes must come in order, each at the byte where the last one ended (`nwo`);
// anything else is refused with ENOTSUP and changes nothing. The first flush that has data
// uploads the file; after that the handler is unwriteable: later writes fail with EIO and
// later flushes do nothing, so a file goes up once per write handle. A flush of a handler
// that was never written uploads nothing.
//
// Threads: any thread; the handler's lock serialises write, flush and Gc, and may be held
// while a write waits for a free slot of the I/O pool. nwo() and writeable() read without
// the lock. Shared by the HandlerManager's table and the callers that found it
// (std::shared_ptr); it owns its OSWriter until Gc.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/error.h"
#include "data/os_writer.h"

namespace veskfs {

class Handler {
 public:
  Handler(uint64_t hid, std::string key, std::unique_ptr<OSWriter> writer);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Appends `data` at `offset`, which must equal nwo(). Returns the bytes accepted (all of
  // them) or an error: ENOTSUP out of order, EIO when unwriteable or freed, or the writer's
  // error (a failed multipart start, an earlier failed part upload), with nwo() unchanged.
  Result<size_t> write(int64_t offset, std::span<const char> data);
  // Uploads what was written unless nothing was or it is already uploaded. On error the
  // handler stays writeable and a later flush tries again.
  Error flush();
  // Drops what was written without uploading it (the file was removed): a started
  // multipart upload is aborted once its part uploads end. Afterwards the handler is
  // unwriteable and its flushes do nothing.
  void discard();
  // Releases the writer and its parts. An uncommitted multipart upload is left to the store.
  void Gc();
  // The file was truncated to 0 through this handle (O_TRUNC, ftruncate): its flush stores
  // what the handle wrote, also when that is nothing.
  void markTruncated() { truncated_ = true; }
  bool truncated() const { return truncated_.load(); }

  uint64_t hid() const { return hid_; }
  const std::string& key() const { return key_; }
  // Bytes accepted so far: the file's size as this handle wrote it.
  int64_t nwo() const { return nwo_.load(); }
  bool writeable() const { return writeable_.load(); }

 private:
  const uint64_t hid_;
  const std::string key_;

  std::mutex mu_;                      // serialises the operations
  std::atomic<int64_t> nwo_{0};        // written under mu_
  std::atomic<bool> writeable_{true};  // written under mu_
  std::atomic<bool> truncated_{false};
  std::unique_ptr<OSWriter> writer_;  // guarded by mu_; null after Gc
};

}  // namespace veskfs

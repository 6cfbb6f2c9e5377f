// OSWriter: the upload state of one sequential write handle.
//
// Bytes arrive strictly in order. Up to 4 MiB they collect in the small part, which Flush
// uploads in one request. The first write that goes past 4 MiB starts a multipart upload;
// from then on the bytes fill parts of the store's part size, and every full part goes up in
// the background, holding one slot of the cacher's I/O pool (so at most `parallel` part
// uploads run over all writers, write-back included, and a writer that outruns them blocks),
// while the writer goes on. Flush
// then sends the last part, waits for this writer's part uploads and completes the upload.
// A failed part upload poisons the writer: every later Write fails and the commit aborts
// the upload; a failed completion poisons it the same way, since the upload is aborted, and
// so does a multipart start with an unusable part size (then every flush fails too).
//
// Threads: one caller at a time (the Handler's lock serialises them). Part upload tasks run
// on the task pool and share only the context's error and wait group; the context is held by
// std::shared_ptr so that a task may outlive the writer. The writer owns its parts (buffers
// of the cacher's part free-lists) until it hands one to an upload task, which returns it to
// the cacher when it ends; the destructor returns the parts it still holds. The cacher (with
// its store) and the task pool must outlive every upload task (the HandlerManager owns the
// task pool and waits for its tasks).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "common/error.h"
#include "data/handler_checks.h"
#include "data/part_pool.h"
#include "data/wait_group.h"
#include "storage/osal.h"

namespace veskfs {

class TaskPool;
class Cacher;

// Whether the bytes so far fit the small part or a multipart upload is under way.
enum class UpType : uint8_t {
  kSmall = 0,
  kBig = 1,
};

// The upload context of one writer.
struct UpCtx {
  explicit UpCtx(std::string k) : key(std::move(k)) {}

  const std::string key;
  // The writer's own; an upload task gets copies.
  int64_t partNo = 0;              // the next part's number, from 0
  std::shared_ptr<MPutStat> stat;  // the multipart upload, once started
  WaitGroup wg;                    // this writer's part uploads in flight

  // The failure of a part upload or of the completion; never cleared, a later one may
  // replace it.
  Error asyncErr() const {
    std::lock_guard<std::mutex> lock(mu_);
    return asyncErr_;
  }
  void setAsyncErr(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    asyncErr_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;  // guards asyncErr_; a leaf
  Error asyncErr_;
};

class OSWriter {
 public:
  // The store, the part buffers and the upload slots are the cacher's.
  OSWriter(Cacher& cacher, TaskPool& tasks, const EtagChecks& checks, std::string key);
  OSWriter(const OSWriter&) = delete;
  OSWriter& operator=(const OSWriter&) = delete;
  ~OSWriter();  // returns the parts it still holds; uploads in flight go on

  // Appends `d`. Fails with the first part upload's error once one failed.
  Error Write(std::span<const char> d);
  // Starts the multipart upload and moves the small part's bytes into it. On failure the
  // writer stays small and unchanged; when the store's part size is unusable (outside
  // (0, kMaxPartSize]) the upload is aborted and the writer poisoned as well, so that no
  // later write or flush stores part of the file.
  Error Switch2BigMode();
  // Starts the upload of part `p` as the next part number in the background; blocks while
  // the I/O pool has no free slot.
  void BigUpload(Part p, bool last);
  // Sends the last part, waits for every part upload and completes the upload; aborts it
  // when a part or the completion failed. Done once the object is stored.
  Result<bool> BigUploadCommit();
  Error BigUploadAbort();
  // Uploads the small part in one request. Not done (and no error) without a small part.
  Result<bool> SmallUpload();
  // Stores the empty object, for a truncated handle that wrote nothing. Done once stored.
  Result<bool> PutEmpty();
  // The upload of the mode: SmallUpload or BigUploadCommit.
  Result<bool> Flush();
  // Gives back the parts unsent; of a started multipart upload, waits for the part uploads
  // and aborts it. Nothing written goes up after it.
  void Discard();

  UpType typ() const { return typ_; }
  const UpCtx& ctx() const { return *ctx_; }

 private:
  // Hands `big_` to BigUpload when it is full and takes a fresh part of the part size.
  void sendFullBig();
  // A part of `size` from the cacher's free-list, and back (nothing when `p` is absent).
  Part takePart(int64_t size);
  void giveBack(Part& p);

  OsAl& osal_;
  Cacher& cacher_;
  TaskPool& tasks_;
  const EtagChecks& checks_;
  const std::shared_ptr<UpCtx> ctx_;

  UpType typ_ = UpType::kSmall;
  Part small_;  // the bytes so far while small; absent before the first write and after upload
  Part big_;    // the part being filled while big
};

}  // namespace veskfs

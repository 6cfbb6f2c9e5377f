// Uploader: buffering written data in parts and uploading them.
//
// Parts go up as background tasks of the cacher's task pool, each holding one slot of the I/O pool
// from before it starts until it ends; the slot is taken part by part as each upload starts, so a
// write never reserves more than the pool holds. waitFor of the file counts every part from
// before its slot is taken, so a flush waits for uploads that are still queued for a slot.
#include "data/uploader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "common/logger.h"
#include "data/blob.h"
#include "data/blob_set.h"
#include "data/buffer_pools.h"
#include "data/cacher.h"
#include "data/file_view.h"
#include "data/key_name.h"
#include "data/part_upload.h"
#include "data/sizes.h"
#include "data/staging.h"
#include "data/writable_file.h"
#include "storage/osal.h"

namespace veskfs {
namespace {

// The small-file blob as an upload body, read straight from its buffer.
class BlobBody final : public Reader {
 public:
  explicit BlobBody(Blob& blob) : blob_(blob) {}
  Result<size_t> Read(char* dst, size_t n) override { return {blob_.Read({dst, n}).n, {}}; }
  std::optional<std::string_view> InMemory() const override {
    const size_t held = blob_.buffer.size();
    const size_t pos = std::min(blob_.lastSeekPos, held);
    return std::string_view(blob_.buffer.data() + pos, held - pos);
  }

 private:
  Blob& blob_;
};

// Gives the pool slot of an upload back on every way out.
class SlotGuard {
 public:
  explicit SlotGuard(UPool& pool) : pool_(pool) {}
  ~SlotGuard() { pool_.putWrite(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  UPool& pool_;
};

// The first failure among parts that go up in parallel.
class FirstError {
 public:
  void Send(Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_) err_ = std::move(e);
  }
  Error value() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  Error err_;  // guarded by mu_
};

}  // namespace

Uploader::Uploader(Cacher& cacher, OsAl* osal, UPool& qos, BufferPools& pools, TaskPool& tasks,
                   const CacherOptions& options)
    : cacher_(cacher),
      osal_(osal),
      qos_(qos),
      pools_(pools),
      tasks_(tasks),
      writeback_(options.writeback),
      etag_(options.etag),
      randIntn_(options.randIntn) {}

void Uploader::write(BlobSet& S, int64_t o, std::span<const char> d,
                     std::unique_lock<std::mutex>& lock) {
  S.state = BlobSet::State::kDirty;
  if (d.empty()) return;  // nothing to store, also at the very end of a full part
  if (S.size() <= static_cast<uint64_t>(kMaxPutSize)) {
    S.init_put_buffer();
    S.put_buffer->write(o, d);  // the buffer covers offsets 0 to 4 MiB: everything fits
    return;
  }
  if (!startParts(S, lock)) return;
  const int64_t P = S.partsize;
  int64_t i = o / P;
  int64_t c = o % P;
  const int64_t first = i;
  while (!d.empty()) {
    Blob& part = cacher_.getBlob(S, i);
    int64_t n = 0;
    bool full = false;
    if (!part.buffer && writeback_ && part.is_full_for_writeback()) {
      // Uploaded and released already: the bytes are dropped, as for any duplicate.
      n = std::min(P - c, static_cast<int64_t>(d.size()));
      LOG_WARN("write duplicate data offset:{} data'len:{} inode size:{}, discard", c, d.size(),
               S.size());
      full = c + n == P;
    } else {
      if (!part.buffer) part.buffer = pools_.get(P);
      Blob::WriteResult r = part.write(c, d);
      n = r.n;
      full = r.full;
    }
    d = d.subspan(static_cast<size_t>(n));
    if (!full) {
      VESKFS_ASSERT(d.empty(), "last blob not full");
      break;
    }
    if (writeback_ && part.is_full_for_writeback() && part.state == Blob::State::kDirty) {
      part.state = Blob::State::kFull;
      flushSingle(S, i, lock);  // may release the lock; `part` is not used after it
    }
    ++i;
    c = 0;
  }
  if (!writeback_ && i > first) flushRange(S, first, i, lock);
}

// The file has just grown past 4 MiB: the small-file buffer becomes the first part(s). With
// 4 MiB parts the buffer itself moves into part 0 (no copy) and the small-file list gets a
// spare in exchange, so neither list drains. The move finishes under the lock before any
// upload starts, so a writer that comes in while this one waits finds the parts in place.
void Uploader::movePutBuffer(BlobSet& S, std::unique_lock<std::mutex>& lock) {
  const int64_t P = S.partsize;
  Blob& small = *S.put_buffer;
  int64_t complete = 0;  // parts filled to their end (sequential mode)
  if (P == kMaxPutSize && small.buffer.capacity() == static_cast<size_t>(P)) {
    Blob& part = cacher_.getBlob(S, 0);
    VESKFS_ASSERT(!part.buffer, "part 0 has a buffer before the small-file buffer moved");
    part.buffer = std::exchange(small.buffer, pools_.get(P));
    part.state = Blob::State::kDirty;
    if (writeback_) part.xmap = std::move(small.xmap);
    if (part.full()) complete = 1;
  } else {
    const std::span<const char> bytes = small.buffer.span();
    for (size_t off = 0; off < bytes.size(); ++complete) {
      Blob& part = cacher_.getBlob(S, complete);
      VESKFS_ASSERT(!part.buffer, "part {} has a buffer before the small-file buffer moved",
                    complete);
      part.buffer = pools_.get(P);
      std::span<const char> chunk =
          bytes.subspan(off, std::min(bytes.size() - off, static_cast<size_t>(P)));
      if (writeback_) {
        // Parts are at least 4 MiB here, so everything lands in part 0 with its ranges.
        part.buffer.append(chunk);
        part.xmap = std::move(small.xmap);
        part.state = Blob::State::kDirty;
      } else {
        part.write(0, chunk);
      }
      off += chunk.size();
      if (!part.full()) break;
    }
  }
  S.clear_put_buffer();

  if (!writeback_) {
    if (complete > 0) flushRange(S, 0, complete, lock);
    return;
  }
  Blob& part0 = cacher_.getBlob(S, 0);
  if (part0.is_full_for_writeback() && part0.state == Blob::State::kDirty) {
    part0.state = Blob::State::kFull;
    flushSingle(S, 0, lock);
  }
}

namespace {

// Zero-extends a part's buffer to n bytes (pooled buffers are not cleared).
void ZeroExtend(Buffer& buf, size_t n) {
  const size_t held = buf.size();
  if (held >= n) return;
  buf.resize(n);
  std::memset(buf.data() + held, 0, n - held);
}

}  // namespace

bool Uploader::startParts(BlobSet& S, std::unique_lock<std::mutex>& lock) {
  FileData& fd = S.inode->fileData();
  if (!fd.mputID) {
    initMPut(S, lock);
    if (fd.writeErr) return false;
  }
  // A refused part size fails the rest of the cycle, as a failed start does (writeErr says
  // why): no part is filled or sent for an upload that the flush aborts.
  if (!PartSizeUsable(fd.mputID->partSize)) return false;
  if (S.put_buffer) {
    // The whole small-file buffer moves into part 0, so parts must be at least that large.
    if (writeback_ && S.partsize < kMaxPutSize) {
      fd.writeErr = Error::Format("Wrong blksize {} {}", S.partsize, S.inode->keyPath());
      return false;
    }
    movePutBuffer(S, lock);
  }
  return true;
}

void Uploader::fillHoles(BlobSet& S, std::unique_lock<std::mutex>& lock) {
  FileData& fd = S.inode->fileData();
  const uint64_t size = S.size();
  if (size == 0) return;
  if (size <= static_cast<uint64_t>(kMaxPutSize)) {
    S.init_put_buffer();
    ZeroExtend(S.put_buffer->buffer, static_cast<size_t>(size));
    return;
  }
  if (!startParts(S, lock)) return;
  const int64_t P = S.partsize;
  const int64_t last = static_cast<int64_t>((size - 1) / static_cast<uint64_t>(P));
  auto sent = [&](int64_t i) {
    auto it = S.blobs.find(i);
    return it != S.blobs.end() &&
           (it->second->state == Blob::State::kFull || it->second->is_full_for_writeback());
  };
  for (int64_t i = 0; i < last && !fd.writeErr; ++i) {
    if (sent(i)) continue;
    fd.waitFor.Add(1);
    lock.unlock();
    qos_.getWrite(1);
    lock.lock();
    std::shared_ptr<Blob> part = S.blobs.contains(i) ? S.blobs.at(i) : nullptr;
    if (!part) {
      cacher_.getBlob(S, i);
      part = S.blobs.at(i);
    }
    if (!part->buffer) part->buffer = pools_.get(P);
    ZeroExtend(part->buffer, static_cast<size_t>(P));
    part->xmap.insert(0, P);
    part->state = Blob::State::kFull;
    startUpload(S, part, /*dropAfter=*/false);
  }
  if (fd.writeErr || sent(last)) return;
  Blob& tail = cacher_.getBlob(S, last);
  if (!tail.buffer) tail.buffer = pools_.get(P);
  ZeroExtend(tail.buffer, static_cast<size_t>(size - static_cast<uint64_t>(last * P)));
  tail.state = Blob::State::kDirty;
}

void Uploader::initMPut(BlobSet& S, std::unique_lock<std::mutex>& lock) {
  LOG_DEBUG("init_mput");
  FileData& fd = S.inode->fileData();
  if (fd.writeInit == FileData::InitState::kNone) {
    fd.writeInit = FileData::InitState::kRunning;
    doInitMPut(S, lock);
  } else {
    fd.mput_init_cond.wait(lock, [&] { return fd.writeInit == FileData::InitState::kDone; });
  }
  LOG_DEBUG("init_mput end");
}

// Runs on the first writer's thread with the lock released; later writers wait for it on
// mput_init_cond, and no part upload starts before it has ended.
void Uploader::doInitMPut(BlobSet& S, std::unique_lock<std::mutex>& lock) {
  FileData& fd = S.inode->fileData();
  const std::string key = S.inode->keyPath();
  lock.unlock();
  InitMPutRequest req;
  req.key = key;
  Result<InitMPutReply> r = osal_->initMPut(req);
  lock.lock();
  if (r.err) {
    LOG_ERROR("init mput error {}", r.err);
    fd.writeErr = r.err;
  } else if (!r.value.stat || !PartSizeUsable(r.value.stat->partSize)) {
    fd.mputID = r.value.stat;  // aborted by the flush
    fd.writeErr = Error::Format("Wrong blksize {} {}", fd.mputID ? fd.mputID->partSize : 0, key);
  } else {
    fd.mputID = r.value.stat;
    fd.mputKey = key;
    S.partsize = fd.mputID->partSize;
    if (S.partsize != kMaxPutSize) LOG_INFO("{} Init mput partsize={}", key, S.partsize);
  }
  fd.writeInit = FileData::InitState::kDone;
  fd.mput_init_cond.notify_all();
  LOG_DEBUG("init mput succ");
}

void Uploader::flushRange(BlobSet& S, int64_t from, int64_t to,
                          std::unique_lock<std::mutex>& lock) {
  FileData& fd = S.inode->fileData();
  VESKFS_ASSERT(fd.mputID != nullptr, "flushRange {}~{} without a multipart upload", from, to);
  for (int64_t i = from; i < to; ++i) {
    auto it = S.blobs.find(i);
    VESKFS_ASSERT(it != S.blobs.end(), "no blob {}", i);
    std::shared_ptr<Blob> blob = it->second;
    VESKFS_ASSERT(blob->is_dirty() && blob->full(), "blob {} state {} holds {}", i,
                  fmt::underlying(blob->state), blob->buffer.size());
    blob->state = Blob::State::kFull;  // handed to upload: the flush must not send it again
    fd.waitFor.Add(1);
    lock.unlock();
    qos_.getWrite(1);
    lock.lock();
    startUpload(S, blob, /*dropAfter=*/true);
  }
}

void Uploader::flushSingle(BlobSet& S, int64_t i, std::unique_lock<std::mutex>& lock) {
  LOG_DEBUG("flush single {}", i);
  FileData& fd = S.inode->fileData();
  if (!fd.mputID) {
    initMPut(S, lock);
    if (fd.writeErr) return;
  }
  fd.waitFor.Add(1);
  lock.unlock();
  qos_.getWrite(1);
  lock.lock();
  auto it = S.blobs.find(i);
  VESKFS_ASSERT(it != S.blobs.end(), "no blob {}", i);
  VESKFS_ASSERT(it->second->state == Blob::State::kFull && it->second->is_full_for_writeback(),
                "blob {} state {} written {}", i, fmt::underlying(it->second->state),
                it->second->xmap.sum());
  startUpload(S, it->second, /*dropAfter=*/false);
}

void Uploader::startUpload(BlobSet& S, const std::shared_ptr<Blob>& blob, bool dropAfter) {
  FileView& inode = *S.inode;
  std::shared_ptr<MPutStat> stat = inode.fileData().mputID;
  tasks_.Run([this, &inode, blob = std::shared_ptr<Blob>(blob), stat,
              name = BaseName(inode.keyPath()), dropAfter]() mutable {
    upload_and_clean(blob->index, inode, blob, stat, name, dropAfter);
    blob.reset();
    stat.reset();
    inode.fileData().waitFor.Done();  // the inode may go away after this
  });
}

void Uploader::upload_and_clean(int64_t no, FileView& inode, const std::shared_ptr<Blob>& blob,
                                const std::shared_ptr<MPutStat>& stat, const std::string& name,
                                bool dropAfter) {
  // The slot is held until the part's buffer is back in its list, so that the pool bounds
  // the buffers of parts in flight, not only their requests.
  SlotGuard slot(qos_);
  Error e = upload(stat, no, *blob, name);
  FileData& fd = inode.fileData();
  std::lock_guard<std::mutex> lock(fd.blobMutex);
  // A refused short part fails the cycle too: the completion would lack it.
  if (e) fd.writeErr = e;
  blob->state = Blob::State::kClean;
  if (inode.size() > static_cast<uint64_t>(kMaxPutSize)) blob->erase_buffer();
  if (dropAfter && fd.bset) {
    auto it = fd.bset->blobs.find(no);
    if (it != fd.bset->blobs.end() && it->second == blob) fd.bset->blobs.erase(it);
  }
}

Error Uploader::upload(const std::shared_ptr<MPutStat>& stat, int64_t no, Blob& blob,
                       const std::string& name) {
  return uploadPart(stat, no, blob.buffer.span(), blob.buffer.capacity(), blob.getIsLast(), name);
}

Error Uploader::uploadPart(const std::shared_ptr<MPutStat>& stat, int64_t no,
                           std::span<const char> bytes, size_t capacity, bool isLast,
                           const std::string& name) {
  return SendPart(*osal_, stat, no, bytes, capacity, isLast, name,
                  partCheck() ? checkPartEtag : PartCheck());
}

Error Uploader::uploadWhole(ByteSource& src, uint64_t size, const UploadTarget& target) {
  if (size <= static_cast<uint64_t>(kMaxPutSize)) {
    Buffer buf = pools_.put_pool().get();
    buf.resize(static_cast<size_t>(size));
    Error e = src.readAt(0, buf.span());
    if (!e) {
      BytesReader body(std::string_view(buf.data(), buf.size()));
      PutBlobRequest req;
      req.buf = &body;
      req.key = target.key;
      req.metaData = target.metaData;
      Result<PutBlobReply> r = osal_->putBlob(req);
      e = r.err ? r.err : checkPutEtag(etag_, req.key, buf.span(), r.value.etag);
    }
    pools_.put_pool().put(std::move(buf));
    return e;
  }
  InitMPutRequest init{target.key};
  Result<InitMPutReply> started = osal_->initMPut(init);
  if (started.err) {
    LOG_ERROR("init mput error {}", started.err);
    return started.err;
  }
  const std::shared_ptr<MPutStat> stat = started.value.stat;
  auto abort = [&](Error e) {
    MPutAbortRequest req{stat};
    if (Result<MPutAbortReply> r = osal_->mputAbort(req); r.err) {
      LOG_ERROR("abort {} mput {}, {}", target.key, stat->mputId, r.err);
    }
    return e;
  };
  if (!stat || !PartSizeUsable(stat->partSize)) {
    Error e = Error::Format("Wrong blksize {} {}", stat ? stat->partSize : 0, target.key);
    return stat ? abort(e) : e;
  }
  const uint64_t P = static_cast<uint64_t>(stat->partSize);
  const uint64_t parts = (size + P - 1) / P;
  const std::string name = BaseName(target.key);
  auto failure = std::make_shared<FirstError>();
  WaitGroup inFlight;
  for (uint64_t i = 0; i < parts && !failure->value(); ++i) {
    qos_.getWrite(1);
    auto buf = std::make_shared<Buffer>(pools_.get(stat->partSize));
    buf->resize(static_cast<size_t>(std::min(P, size - i * P)));
    if (Error e = src.readAt(i * P, buf->span())) {
      pools_.put(std::move(*buf));
      qos_.putWrite();
      failure->Send(e);
      break;
    }
    inFlight.Add(1);
    tasks_.Run([this, stat, i, buf, last = i + 1 == parts, &name, failure, &inFlight] {
      {
        SlotGuard slot(qos_);
        Error e =
            uploadPart(stat, static_cast<int64_t>(i), buf->span(), buf->capacity(), last, name);
        pools_.put(std::move(*buf));
        if (e) failure->Send(e);
      }
      inFlight.Done();
    });
  }
  inFlight.Wait();
  if (Error e = failure->value()) return abort(e);
  MPutFinishRequest finish{stat};
  if (Result<MPutFinishReply> r = osal_->mputFinish(finish); r.err) return abort(r.err);
  return {};
}

bool Uploader::partCheck() { return partCheckDue(etag_, randIntn_ ? randIntn_ : OwnRandIntn); }

// The lock is released for the request; the caller keeps writers out of the buffer
// (FileData::flushing) and readers only read it.
void Uploader::put_blob(BlobSet& S, std::unique_lock<std::mutex>& lock) {
  FileData& fd = S.inode->fileData();
  PutBlobRequest req;
  req.key = S.inode->keyPath();
  req.metaData = S.inode->uploadMetadata();
  Blob* small = S.put_buffer.get();
  std::optional<BlobBody> body;
  if (small) {
    small->rewind();
    body.emplace(*small);
    req.buf = &*body;
  }
  lock.unlock();
  Result<PutBlobReply> r = osal_->putBlob(req);
  Error e = r.err;
  if (!e) {
    std::span<const char> sent = small ? small->buffer.span() : std::span<const char>();
    e = checkPutEtag(etag_, req.key, sent, r.value.etag);
  }
  lock.lock();
  if (e) fd.writeErr = e;
}

void Uploader::mputFinish(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  FileData& fd = inode.view().fileData();
  if (!fd.bset) {
    LOG_WARN("mputFinish bset is nil");
    return;
  }
  LOG_DEBUG("mputFinish {}", inode.inodeNo());
  MPutFinishRequest req;
  req.stat = fd.mputID;
  lock.unlock();
  Result<MPutFinishReply> r = osal_->mputFinish(req);
  lock.lock();
  if (r.err) {
    fd.writeErr = r.err;
    return;
  }
  // The upload took its key when it started; a rename since then moved only what the store
  // held under the old name, so the completed object follows it now. (A rename waits for a
  // pending upload, so the name cannot change again during this move.)
  const std::string now = inode.view().keyPath();
  if (!fd.mputKey.empty() && now != fd.mputKey) {
    LOG_INFO("renamed while written, move {} -> {}", fd.mputKey, now);
    RenameRequest mv{fd.mputKey, now};
    lock.unlock();
    Result<RenameReply> moved = osal_->rename(mv);
    lock.lock();
    if (moved.err) {
      LOG_ERROR("move of renamed upload {} -> {}: {}", mv.src, mv.dst, moved.err);
      fd.writeErr = moved.err;
      return;
    }
  }
  // The completed object has no user metadata yet.
  lock.unlock();
  Error meta = inode.view().storeUploadMetadata();
  lock.lock();
  if (meta) {
    LOG_ERROR("metadata of {} after its multipart upload: {}", now, meta);
    fd.writeErr = meta;
  }
}

}  // namespace veskfs

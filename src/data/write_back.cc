#include "data/write_back.h"

#include <algorithm>
#include <cerrno>

#include "common/logger.h"
#include "common/perf_counter.h"
#include "data/blob.h"
#include "data/blob_set.h"
#include "data/cacher.h"
#include "data/file_view.h"
#include "data/fs_cache.h"
#include "data/key_name.h"
#include "data/sizes.h"
#include "data/staging.h"
#include "data/writable_file.h"
#include "storage/osal.h"

namespace veskfs {
namespace {

using InitState = FileData::InitState;
using Removal = FileData::Removal;

void Record(Perf* perf, int id, PerfClock::time_point start) {
  if (perf) perf->tinc(id, NanosSince(start));
}

// Counts a write that is inside the cacher (which may release the lock) so that a flush
// waits until it is out.
class WriterGuard {
 public:
  explicit WriterGuard(FileData& fd) : fd_(fd) { ++fd_.writers; }
  ~WriterGuard() {
    if (--fd_.writers == 0) fd_.mput_init_cond.notify_all();
  }
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;

 private:
  FileData& fd_;
};

// A flush's wait on the file's condition, counted in parkedFlushes while it lasts. The
// count changes under blobMutex, so a reader holding it never sees a wait that passed at once.
template <typename Pred>
void parkFlush(FileData& fd, std::unique_lock<std::mutex>& lock, Pred ready) {
  ++fd.parkedFlushes;
  fd.mput_init_cond.wait(lock, ready);
  --fd.parkedFlushes;
}

}  // namespace

void FileData::clearWaitUpload() {
  std::lock_guard<std::mutex> lock(blobMutex);
  if (waitUpload.load() == 1) {
    waitUpload.store(0);
    mput_init_cond.notify_all();
  }
}

bool WriteBack::use_local_cache(WritableFile& inode) const {
  return local_ != nullptr && inode.view().size() <= static_cast<uint64_t>(kMaxPutSize);
}

Error WriteBack::write(WritableFile& inode, int64_t off, std::span<const char> data) {
  VESKFS_ASSERT(off >= 0, "write at {}", off);
  const auto start = PerfClock::now();  // "Write" counts the wait for the lock too
  FileData& fd = inode.view().fileData();
  std::unique_lock<std::mutex> lock(fd.blobMutex);
  // A staged copy's upload or a flush of this file owns the buffers until it ends.
  fd.mput_init_cond.wait(lock, [&] { return !fd.flushing && !fd.in_flight && !fd.staging; });
  WriterGuard writer(fd);
  fd.newFileFailed = false;
  if (!fd.staged && cacher_.writeback() && staging_ != nullptr) {
    const bool cycle = fd.async_write_valid || (fd.bset && fd.bset->is_dirty());
    if (!cycle && inode.view().size() != 0 && fd.removal != Removal::kRemoved) {
      // A change of what the store holds: the file is staged first.
      if (Error e = stage(inode, lock)) return e;
    } else if (!cycle && fd.removal == Removal::kRemoved && staging_->limit() > 0) {
      // Written after its name went: kept on local disk, read back from there, dropped at
      // the last close.
      Result<std::unique_ptr<StagedCopy>> copy = staging_->create();
      if (copy.err) return copy.err;
      fd.staged = std::move(copy.value);
    }
  }
  if (fd.staged) {
    Error e = stagedWrite(inode, off, data);
    Record(cacher_.perf(), kPerfWrite, start);
    return e;
  }
  return cacher_.writeback() ? async_write(inode, off, data, lock, start)
                             : seq_write(inode, off, data, lock, start);
}

Error WriteBack::stage(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  FileData& fd = inode.view().fileData();
  const std::string key = inode.view().keyPath();
  auto refuse = [&](uint64_t size) {
    if (staging_ == nullptr || staging_->limit() == 0) {
      LOG_ERROR("[{} {}] change of an existing file refused: staging is off", inode.inodeNo(), key);
    } else {
      LOG_ERROR("[{} {}] change of an existing file refused: size {} is above the staging limit {}",
                inode.inodeNo(), key, size, staging_->limit());
    }
    return SysError(ENOTSUP);
  };
  if (staging_ == nullptr || !staging_->allows(inode.view().size())) {
    return refuse(inode.view().size());
  }
  Result<std::unique_ptr<StagedCopy>> copy = staging_->create();
  if (copy.err) return copy.err;
  fd.staging = true;
  lock.unlock();
  // The object as the store has it now, whatever this mount last saw.
  HeadFileRequest head{key};
  Result<HeadFileReply> h = cacher_.osal()->headFile(head);
  const uint64_t size = h.ok() ? h.value.info.size : 0;
  Error e = h.err;
  if (!e && !staging_->allows(size)) e = refuse(size);
  if (!e) {
    LOG_INFO("[{} {}] staging {} bytes", inode.inodeNo(), key, size);
    e = copy.value->download(*cacher_.osal(), key, size, h.value.info.etag,
                             std::min(cacher_.qos().capacity(), 16));
  }
  lock.lock();
  fd.staging = false;
  fd.mput_init_cond.notify_all();
  if (e) return e;
  fd.staged = std::move(copy.value);
  inode.setSize(size);
  return {};
}

Error WriteBack::stagedWrite(WritableFile& inode, int64_t off, std::span<const char> data) {
  FileData& fd = inode.view().fileData();
  if (Error e = fd.staged->write(static_cast<uint64_t>(off), data)) return e;
  fd.staged->dirty = true;
  const uint64_t end = static_cast<uint64_t>(off) + data.size();
  if (end > inode.view().size()) inode.setSize(end);
  return {};
}

Error WriteBack::truncate(WritableFile& inode, uint64_t size) {
  FileData& fd = inode.view().fileData();
  std::unique_lock<std::mutex> lock(fd.blobMutex);
  fd.mput_init_cond.wait(
      lock, [&] { return !fd.flushing && !fd.in_flight && !fd.staging && fd.writers == 0; });
  WriterGuard writer(fd);
  const uint64_t cur = inode.view().size();
  LOG_INFO("[{} {}] truncate {} -> {}", inode.inodeNo(), inode.view().keyPath(), cur, size);
  if (fd.staged) {
    if (Error e = fd.staged->truncate(size)) return e;
    fd.staged->dirty = true;
    inode.setSize(size);
    return {};
  }
  if (size == cur && (size == 0 || !cacher_.writeback())) return {};
  if (!cacher_.writeback()) {
    LOG_ERROR("[{} {}] truncate {} -> {} refused: writes must be sequential", inode.inodeNo(),
              inode.view().keyPath(), cur, size);
    return SysError(ENOTSUP);
  }
  if (size == 0) return replace(inode, lock);
  const bool cycle = fd.async_write_valid || (fd.bset && fd.bset->is_dirty());
  if (!cycle && cur != 0) {
    if (size == cur) return {};
    if (Error e = stage(inode, lock)) return e;
    if (Error e = fd.staged->truncate(size)) return e;
    fd.staged->dirty = true;
    inode.setSize(size);
    return {};
  }
  // Written in this cycle (or empty): growing leaves a hole, which the flush sends as zeros.
  BlobSet& S = cacher_.getBlobSet(inode.view());
  if (size < cur) {
    if (fd.mputID || size > static_cast<uint64_t>(kMaxPutSize)) {
      LOG_ERROR("[{} {}] truncate {} -> {} refused: parts of the file are uploaded already",
                inode.inodeNo(), inode.view().keyPath(), cur, size);
      return SysError(ENOTSUP);
    }
    if (S.put_buffer && S.put_buffer->buffer.size() > size) S.put_buffer->buffer.resize(size);
  }
  fd.async_write_valid = true;
  S.state = BlobSet::State::kDirty;
  inode.setSize(size);
  return {};
}

Error WriteBack::replace(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  FileData& fd = inode.view().fileData();
  if (fd.mputID || (fd.bset && fd.bset->is_dirty())) discardCycle(inode, lock);
  // The read cache holds the old content.
  if (fd.bset && fd.waitFor.count() == 0) fd.bset->clear();
  inode.setSize(0);
  if (inode.getWRef() > 0) {
    // The last close uploads the new content, empty or not; until then the store keeps the
    // old object whole.
    fd.async_write_valid = true;
    cacher_.getBlobSet(inode.view()).state = BlobSet::State::kDirty;
    return {};
  }
  if (fd.removal == Removal::kRemoved) return {};
  // No handle will close to upload it: the empty object replaces the old one now.
  Error e = putEmpty(inode, lock);
  if (e) LOG_ERROR("truncate {} to 0: {}", inode.view().keyPath(), e);
  return e;
}

Error WriteBack::putEmpty(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  FileData& fd = inode.view().fileData();
  fd.flushing = true;  // writers and flushes wait for the request
  PutBlobRequest req;
  req.key = inode.view().keyPath();
  req.metaData = inode.view().uploadMetadata();
  lock.unlock();
  Result<PutBlobReply> r = cacher_.osal()->putBlob(req);
  lock.lock();
  fd.flushing = false;
  fd.mput_init_cond.notify_all();
  return r.err;
}

void WriteBack::createUnstored(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  std::lock_guard<std::mutex> lock(fd.blobMutex);
  fd.unstored = true;
  startNewFileCycle(inode);
}

void WriteBack::startNewFileCycle(WritableFile& inode) {
  inode.setSize(0);
  inode.view().fileData().async_write_valid = true;
  cacher_.getBlobSet(inode.view()).state = BlobSet::State::kDirty;
}

Error WriteBack::storeCreated(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  std::unique_lock<std::mutex> lock(fd.blobMutex);
  fd.mput_init_cond.wait(lock, [&] { return !fd.flushing && !fd.in_flight; });
  if (!fd.unstored || fd.removal != Removal::kNone) return {};
  if (Error e = putEmpty(inode, lock)) {
    LOG_ERROR("store new file {}: {}", inode.view().keyPath(), e);
    return e;
  }
  fd.unstored = false;
  return {};
}

void WriteBack::release(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  std::unique_lock<std::mutex> lock(fd.blobMutex);
  if (!fd.staged) return;  // the common case waits for nothing
  fd.mput_init_cond.wait(lock, [&] { return !fd.flushing && !fd.staging && fd.writers == 0; });
  if (!fd.staged) return;
  if (fd.staged->dirty && fd.removal != Removal::kRemoved) {
    LOG_ERROR("[{} {}] staged changes dropped: their upload failed", inode.inodeNo(),
              inode.view().keyPath());
  }
  fd.staged.reset();
}

// An accepted write supersedes the copy waiting for its retry (a refused one must not drop
// it: that copy may be the file's only data).
void WriteBack::supersedeLocal(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  if (!fd.need_retry) return;
  if (local_) local_->erase(inode.view().keyPath());
  fd.need_retry = false;
}

Error WriteBack::async_write(WritableFile& inode, int64_t off, std::span<const char> data,
                             std::unique_lock<std::mutex>& lock, PerfClock::time_point start) {
  FileData& fd = inode.view().fileData();
  if (!fd.async_write_valid && inode.view().size() != 0) {
    LOG_ERROR("[{} {}] writeback only support create-write size:{}, off:{} len:{}", inode.inodeNo(),
              inode.view().keyPath(), inode.view().size(), off, data.size());
    return SysError(ENOTSUP);
  }
  supersedeLocal(inode);
  fd.async_write_valid = true;
  BlobSet& S = cacher_.getBlobSet(inode.view());
  const uint64_t end = static_cast<uint64_t>(off) + data.size();
  if (end > inode.view().size()) inode.setSize(end);  // writes may arrive in any order
  cacher_.uploader().write(S, off, data, lock);
  Record(cacher_.perf(), kPerfWrite, start);
  if (fd.writeErr) {
    LOG_ERROR("async write error {}", fd.writeErr);
    return fd.writeErr;
  }
  return {};
}

Error WriteBack::seq_write(WritableFile& inode, int64_t off, std::span<const char> data,
                           std::unique_lock<std::mutex>& lock, PerfClock::time_point start) {
  FileData& fd = inode.view().fileData();
  if (fd.writeErr) {
    LOG_ERROR("last write error {}", fd.writeErr);
    return fd.writeErr;
  }
  LOG_DEBUG("{} write {}~{}", inode.view().keyPath(), off, data.size());
  if (off != fd.nextOffset) {
    LOG_ERROR("only support sequential write, {}->{} len={}", off, fd.nextOffset, data.size());
    return SysError(ENOTSUP);
  }
  supersedeLocal(inode);
  BlobSet& S = cacher_.getBlobSet(inode.view());
  fd.nextOffset = off + static_cast<int64_t>(data.size());
  inode.setSize(static_cast<uint64_t>(fd.nextOffset));
  cacher_.uploader().write(S, off, data, lock);
  Record(cacher_.perf(), kPerfWrite, start);
  if (fd.writeErr) {
    LOG_ERROR("write error {}", fd.writeErr);
    return fd.writeErr;
  }
  return {};
}

Error WriteBack::flush(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  LOG_DEBUG("flush start, inode={} size={} name={}", inode.inodeNo(), inode.view().size(),
            BaseName(inode.view().keyPath()));
  std::unique_lock<std::mutex> lock(fd.blobMutex);
  // A removal under way decides whether the data still has a name to go to.
  parkFlush(fd, lock, [&] { return fd.writers == 0 && fd.removal != Removal::kRemoving; });
  if (fd.flushing || fd.in_flight) {
    // The running flush uploads the data. Waiting for it keeps the caller's next step (a
    // release clears the pending-upload flag) behind the upload.
    LOG_DEBUG("other logic uploding data, just return, inode={}", inode.inodeNo());
    parkFlush(fd, lock, [&] { return !fd.flushing && !fd.in_flight; });
    return {};
  }
  if (fd.staged) return flushStaged(inode, lock);
  if (!fd.bset) {
    LOG_DEBUG("no dirty data, inode={}", inode.inodeNo());
    return {};
  }
  if (fd.bset->is_dirty()) {
    if (fd.removal == Removal::kRemoved) {
      dropCycle(inode, lock);
      return {};
    }
    if (use_local_cache(inode)) {
      fd.in_flight = true;
      Error e = local_->write(inode.view().keyPath(), *fd.bset, inode.view().uploadMetadata());
      if (!e) {
        fd.flushing = true;
        inode.get();
        cacher_.tasks().Run([this, self = inode.self()] {
          {
            std::unique_lock<std::mutex> l(self->view().fileData().blobMutex);
            doFLush(*self, l);
          }
          self->put();
        });
        return {};
      }
      fd.in_flight = false;
      local_->unlink(inode.view().keyPath());
    }
    return doFLush(inode, lock);
  }
  LOG_DEBUG("no dirty data, but have read cache, need clear inode={}", inode.inodeNo());
  clearBlobSetLocked(inode);
  return {};
}

bool WriteBack::newFileFailed(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  std::lock_guard<std::mutex> lock(fd.blobMutex);
  return fd.unstored && fd.newFileFailed;
}

bool WriteBack::holdsUnsentData(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  std::lock_guard<std::mutex> lock(fd.blobMutex);
  const bool unsent = (fd.bset && fd.bset->is_dirty()) || (fd.staged && fd.staged->dirty);
  return unsent && !fd.flushing && !fd.in_flight && fd.removal == Removal::kNone;
}

bool WriteBack::setQueuedAttributes(WritableFile& inode, const std::function<void()>& apply) {
  FileData& fd = inode.view().fileData();
  std::lock_guard<std::mutex> lock(fd.blobMutex);
  if (!local_ || !fd.need_retry) return false;
  return local_->updateRecord(inode.view().keyPath(), [&] {
    apply();
    return inode.view().uploadMetadata();
  });
}

Error WriteBack::flushStaged(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  FileData& fd = inode.view().fileData();
  StagedCopy& copy = *fd.staged;
  if (!copy.dirty) return {};
  if (fd.removal == Removal::kRemoved) {
    copy.dirty = false;  // no name to upload to
    return {};
  }
  const uint64_t size = inode.view().size();
  Uploader::UploadTarget target{inode.view().keyPath(), inode.view().uploadMetadata()};
  LOG_INFO("upload staged copy, inode={} name={} size={}", inode.inodeNo(), target.key, size);
  // Readers go on with the copy; writers wait for the upload.
  fd.flushing = true;
  lock.unlock();
  Error e = cacher_.uploader().uploadWhole(copy, size, target);
  // A multipart upload carries no user metadata: the object gets it by a copy.
  if (!e && size > static_cast<uint64_t>(kMaxPutSize)) e = inode.view().storeUploadMetadata();
  lock.lock();
  fd.flushing = false;
  fd.mput_init_cond.notify_all();
  if (!e) {
    copy.dirty = false;
    return {};
  }
  // As a failed write-back cycle: the changes are gone, the store's object holds.
  LOG_ERROR("upload staged copy of {}: {}", target.key, e);
  fd.staged.reset();
  inode.uploadLost();
  return e;
}

Error WriteBack::doFLush(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  FileData& fd = inode.view().fileData();
  LOG_INFO("doFlush inodeino:{} size:{}", inode.inodeNo(), inode.view().size());
  fd.flushing = true;
  Error result = flushCycle(inode, lock);
  if (!result) fd.unstored = false;
  cleanup(inode, lock);
  // A new file stays new: what the failed cycle wrote is gone, as in any failed upload,
  // and the next flush stores what is written by then, or the empty object.
  if (result && fd.unstored) {
    startNewFileCycle(inode);
    fd.newFileFailed = true;
  }
  return result;
}

Error WriteBack::flushCycle(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  FileData& fd = inode.view().fileData();
  if (fd.writeErr) {
    LOG_ERROR("flush error {}", fd.writeErr);
    // Parts still going up use the buffers that the cleanup releases: let them end.
    lock.unlock();
    fd.waitFor.Wait();
    lock.lock();
    return fd.writeErr;
  }
  // Holes (writes in any order, a truncation that grew the file) go up as zeros.
  if (cacher_.writeback() && fd.bset && fd.bset->is_dirty()) {
    cacher_.uploader().fillHoles(*fd.bset, lock);
    if (fd.writeErr) return flushCycle(inode, lock);
  }
  if (fd.mputID) return flushMultipart(inode, lock);
  if (fd.bset && fd.bset->is_dirty()) flushSmallFile(inode, lock);
  return fd.writeErr;
}

// The last part goes up from this thread while the parts handed over earlier finish in the
// background; then the completion. The lock is released for all of it: the flushing flag
// keeps writers out, and no part is written any more.
Error WriteBack::flushMultipart(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  FileData& fd = inode.view().fileData();
  BlobSet* S = fd.bset.get();
  VESKFS_ASSERT(S != nullptr, "inode {} has a multipart upload but no blob set", inode.inodeNo());
  S->state = BlobSet::State::kFlushing;
  const std::string name = BaseName(inode.view().keyPath());
  std::shared_ptr<Blob> last;
  if (const uint64_t size = inode.view().size(); size > 0) {
    auto it = S->blobs.find(static_cast<int64_t>((size - 1) / static_cast<uint64_t>(S->partsize)));
    // Not yet handed to upload: shorter than a part, or with holes (sent zero-filled).
    if (it != S->blobs.end() && it->second->buffer.size() > 0 && it->second->is_dirty()) {
      last = it->second;
      LOG_DEBUG("inode:{} name:{} last part size={}", inode.inodeNo(), name, last->buffer.size());
      last->setIsLast(true);
      last->state = Blob::State::kFull;
    }
  }
  const std::shared_ptr<MPutStat> stat = fd.mputID;
  lock.unlock();
  const auto waitStart = PerfClock::now();
  if (last) {
    if (Error e = cacher_.uploader().upload(stat, last->index, *last, name)) {
      LOG_INFO("inode:{} flush last part, {}", inode.inodeNo(), e);
      std::lock_guard<std::mutex> relock(fd.blobMutex);
      fd.writeErr = e;
    }
  }
  fd.waitFor.Wait();
  Record(cacher_.perf(), kPerfWriteWait, waitStart);
  lock.lock();
  if (fd.writeErr) return fd.writeErr;
  const auto finishStart = PerfClock::now();
  cacher_.uploader().mputFinish(inode, lock);
  Record(cacher_.perf(), kPerfUploadFinish, finishStart);
  clearBlobSetLocked(inode);
  return fd.writeErr;
}

void WriteBack::flushSmallFile(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  LOG_DEBUG("flush_small_file");
  cacher_.uploader().put_blob(*inode.view().fileData().bset, lock);
}

// The file was removed while open, so what the cycle wrote belongs to no object: it is
// dropped like a failed cycle, without an error, and parts already sent go with the abort.
void WriteBack::dropCycle(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  LOG_INFO("drop data of removed file, inode={} name={} size={}", inode.inodeNo(),
           BaseName(inode.view().keyPath()), inode.view().size());
  discardCycle(inode, lock);
}

void WriteBack::discardCycle(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  FileData& fd = inode.view().fileData();
  fd.flushing = true;  // keeps writers out while the lock is released
  // Parts still going up use the buffers that the cleanup releases: let them end.
  lock.unlock();
  fd.waitFor.Wait();
  lock.lock();
  if (fd.mputID) abortUpload(inode, lock);
  fd.mputID.reset();
  cleanup(inode, lock);
}

void WriteBack::abortUpload(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  FileData& fd = inode.view().fileData();
  const std::shared_ptr<MPutStat> stat = fd.mputID;
  lock.unlock();
  MPutAbortRequest req;
  req.stat = stat;
  Result<MPutAbortReply> r = cacher_.osal()->mputAbort(req);
  lock.lock();
  if (r.err) {
    LOG_ERROR("doFlush abort {} mput {}, {}", BaseName(inode.view().keyPath()), stat->mputId,
              r.err);
  }
}

void WriteBack::cleanup(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  FileData& fd = inode.view().fileData();
  if (fd.writeErr && fd.mputID) abortUpload(inode, lock);
  if (fd.in_flight) {
    VESKFS_ASSERT(local_ != nullptr, "local upload without a local cache");
    fd.in_flight = false;
    fd.local_cond.notify_all();
    // Still under the lock: a waiter for in_flight sees the copy queued or gone.
    if (fd.writeErr) {
      local_->insert(inode.view().keyPath());
      fd.need_retry = true;
    } else {
      local_->unlink(inode.view().keyPath());
    }
  } else if (fd.writeErr) {
    inode.uploadLost();
  }
  fd.nextOffset = 0;
  fd.mputID.reset();
  fd.writeInit = InitState::kNone;
  fd.writeErr = Error();
  fd.async_write_valid = false;
  if (fd.bset) {
    fd.bset->state = BlobSet::State::kClean;
    fd.bset->erase_all_buffer();
  }
  fd.flushing = false;
  fd.mput_init_cond.notify_all();
}

void WriteBack::clearBlobSetLocked(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  if (inode.getWRef() >= 1 || !fd.bset) return;
  if (fd.waitFor.count() > 0) return;  // part uploads still use its blobs
  if (const int32_t ref = inode.getRef(); ref != 0) {
    LOG_DEBUG("inodeino:{} do clear blob set, but ref={}, stop", inode.inodeNo(), ref);
    return;
  }
  LOG_DEBUG("inodeino:{} ref==0 clear", inode.inodeNo());
  fd.bset->clear();
  fd.bset.reset();
}

void WriteBack::wait_for_write_finish(WritableFile& inode) {
  if (!use_local_cache(inode)) return;
  FileData& fd = inode.view().fileData();
  std::unique_lock<std::mutex> lock(fd.blobMutex);
  fd.local_cond.wait(lock, [&] { return !fd.in_flight; });
}

void WriteBack::waitRegFile(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  const bool pending = fd.needWaitUpload();
  const std::string name = BaseName(inode.view().keyPath());
  LOG_DEBUG("waitRegFile inode:{} name:{}, waitUpload:{}", inode.inodeNo(), name, pending);
  std::unique_lock<std::mutex> lock(fd.blobMutex);
  if (pending) {
    LOG_DEBUG("waitRegFile inode:{} name:{}, waitUpload begin", inode.inodeNo(), name);
    fd.mput_init_cond.wait(lock, [&] { return !fd.needWaitUpload(); });
    LOG_DEBUG("waitRegFile inode:{} name:{}, waitUpload end", inode.inodeNo(), name);
  }
  // A staged copy going up from memory would land under the old name.
  fd.local_cond.wait(lock, [&] { return !fd.in_flight; });
}

Error WriteBack::unlinkFile(WritableFile* inode, const std::string& keyPath, bool forget,
                            const std::function<Error()>& op) {
  bool marked = false;  // this removal set kRemoving and must settle it
  if (inode) {
    wait_for_write_finish(*inode);
    FileData& fd = inode->view().fileData();
    std::unique_lock<std::mutex> lock(fd.blobMutex);
    fd.mput_init_cond.wait(lock, [&] { return !fd.needWaitUpload(); });
    // Set under the lock that the pending-upload wait held: a flush that starts after it
    // waits for the outcome instead of uploading behind the removal.
    if (forget && fd.removal == Removal::kNone) {
      fd.removal = Removal::kRemoving;
      marked = true;
      keepForHandles(*inode, lock);
    }
  }
  Error e = local_ ? local_->remove(keyPath, op) : op();
  if (inode) {
    FileData& fd = inode->view().fileData();
    std::lock_guard<std::mutex> lock(fd.blobMutex);
    if (!e) fd.need_retry = false;  // the queued copy went with the file
    if (marked && fd.removal == Removal::kRemoving) {
      // A name that no longer resolves is gone as well.
      fd.removal = e && e != ErrENOENT ? Removal::kNone : Removal::kRemoved;
      fd.unlinked = fd.removal == Removal::kRemoved;
      if (fd.unlinked) forgetUnstored(*inode);
      fd.mput_init_cond.notify_all();
    }
  }
  return e;
}

// Open handles keep reading the file after its name went: its bytes move to local disk
// first. (A cycle not uploaded yet holds them in memory already.)
void WriteBack::keepForHandles(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  FileData& fd = inode.view().fileData();
  const bool cycle = fd.async_write_valid || (fd.bset && fd.bset->is_dirty());
  const uint64_t size = inode.view().size();
  if (inode.getRef() == 0 || fd.staged || cycle || size == 0 || staging_ == nullptr ||
      !staging_->allows(size)) {
    return;
  }
  if (Error e = stage(inode, lock)) {
    LOG_WARN("[{} {}] open file not kept after its name went: {}", inode.inodeNo(),
             inode.view().keyPath(), e);
  }
}

void WriteBack::keepForHandles(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  std::unique_lock<std::mutex> lock(fd.blobMutex);
  fd.mput_init_cond.wait(lock, [&] { return !fd.flushing && !fd.staging && fd.writers == 0; });
  keepForHandles(inode, lock);
}

void WriteBack::markRemoved(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  std::lock_guard<std::mutex> lock(fd.blobMutex);
  fd.removal = Removal::kRemoved;
  fd.unlinked = true;
  forgetUnstored(inode);
  fd.mput_init_cond.notify_all();
}

void WriteBack::forgetUnstored(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  if (!fd.unstored) return;
  fd.unstored = false;
  // Nothing written yet: no cycle either, so that writes after the name went are kept on
  // local disk like those of any removed file.
  if (inode.view().size() == 0 && !fd.mputID) {
    fd.async_write_valid = false;
    if (fd.bset) fd.bset->state = BlobSet::State::kClean;
  }
}

bool WriteBack::isRemoved(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  std::unique_lock<std::mutex> lock(fd.blobMutex);
  fd.mput_init_cond.wait(lock, [&] { return fd.removal != Removal::kRemoving; });
  return fd.removal == Removal::kRemoved;
}

Error WriteBack::renameLocal(const std::string& from, const std::string& to,
                             const std::function<Error()>& op) {
  return local_ ? local_->rename(from, to, op) : op();
}

}  // namespace veskfs

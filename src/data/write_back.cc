#include "data/write_back.h"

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
  fd.mput_init_cond.wait(lock, [&] { return !fd.flushing && !fd.in_flight; });
  WriterGuard writer(fd);
  return cacher_.writeback() ? async_write(inode, off, data, lock, start)
                             : seq_write(inode, off, data, lock, start);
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
  cacher_.write(S, off, data, lock);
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
  cacher_.write(S, off, data, lock);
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
  fd.mput_init_cond.wait(lock, [&] { return fd.writers == 0 && fd.removal != Removal::kRemoving; });
  if (fd.flushing || fd.in_flight) {
    // The running flush uploads the data. Waiting for it keeps the caller's next step (a
    // release clears the pending-upload flag) behind the upload.
    LOG_DEBUG("other logic uploding data, just return, inode={}", inode.inodeNo());
    fd.mput_init_cond.wait(lock, [&] { return !fd.flushing && !fd.in_flight; });
    return {};
  }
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
      Error e = local_->write(inode.view().keyPath(), *fd.bset);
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

bool WriteBack::holdsUnsentData(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  std::lock_guard<std::mutex> lock(fd.blobMutex);
  return fd.bset && fd.bset->is_dirty() && !fd.flushing && !fd.in_flight &&
         fd.removal == Removal::kNone;
}

Error WriteBack::doFLush(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  FileData& fd = inode.view().fileData();
  LOG_INFO("doFlush inodeino:{} size:{}", inode.inodeNo(), inode.view().size());
  fd.flushing = true;
  Error result = flushCycle(inode, lock);
  cleanup(inode, lock);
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
  S->state = BlobSet::kFlushing;
  const std::string name = BaseName(inode.view().keyPath());
  std::shared_ptr<Blob> last;
  if (const uint64_t size = inode.view().size(); size > 0) {
    auto it = S->blobs.find(static_cast<int64_t>((size - 1) / static_cast<uint64_t>(S->partsize)));
    // Not yet handed to upload: shorter than a part, or with holes (sent zero-filled).
    if (it != S->blobs.end() && it->second->buffer.size() > 0 && it->second->is_dirty()) {
      last = it->second;
      LOG_DEBUG("inode:{} name:{} last part size={}", inode.inodeNo(), name, last->buffer.size());
      last->setIsLast(true);
      last->state = Blob::kFull;
    }
  }
  const std::shared_ptr<MPutStat> stat = fd.mputID;
  lock.unlock();
  const auto waitStart = PerfClock::now();
  if (last) {
    if (Error e = cacher_.upload(stat, last->index, *last, name)) {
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
  cacher_.mputFinish(inode, lock);
  Record(cacher_.perf(), kPerfUploadFinish, finishStart);
  clearBlobSetLocked(inode);
  return fd.writeErr;
}

void WriteBack::flushSmallFile(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  LOG_DEBUG("flush_small_file");
  cacher_.put_blob(*inode.view().fileData().bset, lock);
}

// The file was removed while open, so what the cycle wrote belongs to no object: it is
// dropped like a failed cycle, without an error, and parts already sent go with the abort.
void WriteBack::dropCycle(WritableFile& inode, std::unique_lock<std::mutex>& lock) {
  FileData& fd = inode.view().fileData();
  LOG_INFO("drop data of removed file, inode={} name={} size={}", inode.inodeNo(),
           BaseName(inode.view().keyPath()), inode.view().size());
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
  }
  fd.nextOffset = 0;
  fd.mputID.reset();
  fd.writeInit = InitState::kNone;
  fd.writeErr = Error();
  fd.async_write_valid = false;
  if (fd.bset) {
    fd.bset->state = BlobSet::kClean;
    fd.bset->erase_all_buffer();
  }
  fd.flushing = false;
  fd.mput_init_cond.notify_all();
}

void WriteBack::clearBlobSet(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  std::lock_guard<std::mutex> lock(fd.blobMutex);
  if (fd.flushing) return;  // the flush owns the set until its cleanup
  clearBlobSetLocked(inode);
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
      fd.mput_init_cond.notify_all();
    }
  }
  return e;
}

void WriteBack::markRemoved(WritableFile& inode) {
  FileData& fd = inode.view().fileData();
  std::lock_guard<std::mutex> lock(fd.blobMutex);
  fd.removal = Removal::kRemoved;
  fd.mput_init_cond.notify_all();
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

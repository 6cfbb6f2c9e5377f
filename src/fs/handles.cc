// The handle operations of Veskfs: open, read, write, flush, sync and release of files, and
// open, list and release of directories.
//
// When a file's data goes up: the host flushes a handle at every close() and releases it
// later, without waiting and ignoring the result. So the upload runs at the flush of the
// last write handle (the inode's writeRef is 1), and its error becomes the result of the
// writer's close(). The release of the last write handle uploads whatever that flush did not
// (nothing, as a rule) and clears the pending-upload flag that every flush sets, which lets
// waiting removals and renames go on.
//
// With write-back off (and no local cache), each write handle has a sequential writer of
// its own instead: writes go to it, its flush uploads what the handle wrote, and its release
// frees it.
//
// A file removed while open has no name left to upload to: its flushes drop what its
// handles wrote and succeed, as a local file system discards the data of an unlinked file.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "common/config.h"
#include "common/logger.h"
#include "common/perf_counter.h"
#include "data/cacher.h"
#include "data/fs_cache.h"
#include "data/handler_manager.h"
#include "data/read_path.h"
#include "data/write_back.h"
#include "fs/dir.h"
#include "fs/fh.h"
#include "fs/inode.h"
#include "fs/veskfs.h"
#include "storage/osal.h"

namespace veskfs {

namespace {

// A multipart upload that never started has nothing to complete.
bool IsMputNotInit(const Error& err) {
  return err.message().find("mput not init") != std::string::npos;
}

}  // namespace

Error Veskfs::openFile(OpenFileOp& op) {
  LOG_DEBUG("openFile ino:{}", op.Inode);
  std::shared_ptr<Inode> inode = getInode(op.Inode);
  if (!inode) {
    LOG_ERROR("No such inode {}", op.Inode);
    return ErrENOENT;
  }
  op.Changed = revalidate(*inode);
  std::shared_ptr<Fh> fh = makeAddFh(inode);
  LOG_DEBUG("open {}", inode->getFullPath());
  op.Handle = fh->fh;
  if (config_.keep_pagecache) {
    LOG_DEBUG("open file:{}{}, KeepPageCache:{} ", inode->getFullPath(), inode->getBaseName(),
              inode->pageCacheValid.load());
    op.KeepPageCache = inode->pageCacheValid.exchange(true);
  } else {
    op.KeepPageCache = false;
  }
  addHandler(*fh, op.ForWrite);
  if (op.ForWrite) {
    inode->addWRef();
    fh->forWrite = true;
  }
  LOG_DEBUG("openFile ino:{} handle:{} forwrite:{} size:{}", op.Inode, fh->fh, op.ForWrite,
            inode->size());
  return {};
}

bool Veskfs::revalidate(Inode& inode) {
  // Data written here and not yet handed over is newer than anything the store has.
  if (!inode.isFile() || inode.getWRef() > 0 || inode.needWaitUpload() || inode.unstored()) {
    return false;
  }
  if (now() - inode.confirmed.load() < std::chrono::seconds(config_.file_info_ttl)) return false;
  const std::string key = inode.getFullPath();
  HeadFileRequest req{key};
  Result<HeadFileReply> head = osal_.headFile(req);
  if (!head.ok()) {
    // The read tells what is wrong; the open keeps the attributes it has.
    LOG_DEBUG("open {}: revalidation: {}", key, head.err);
    return false;
  }
  const std::string oldEtag = inode.getEtag();
  const uint64_t oldSize = inode.size();
  inode.update(head.value.info);
  if ((!oldEtag.empty() && oldEtag != inode.getEtag()) || oldSize != inode.size()) {
    // The read cache drops the old version's data at this handle's first read; the kernel
    // drops its pages at this open (no keep_cache).
    LOG_INFO("open {}: changed in the store (ETag {} -> {}, size {} -> {})", key, oldEtag,
             inode.getEtag(), oldSize, inode.size());
    inode.pageCacheValid = false;
    return true;
  }
  return false;
}

void Veskfs::readFile(ReadFileOp& op) {
  LOG_DEBUG("readFile ino:{} handle:{} offset:{} len:{}", op.Inode, op.Handle, op.Offset, op.Size);
  ReadAnswer answer = op.Answer;
  answer.perf = &perf_;
  answer.perf_id = kPerfFhRead;
  answer.start = PerfClock::now();
  std::shared_ptr<Fh> fh = getFh(op.Handle);
  if (!fh) {
    LOG_ERROR("no such file {}", op.Handle);
    return answer.fail(ErrENOENT);
  }
  std::span<char> copy = ReadCopyBuffer(static_cast<size_t>(std::max<int64_t>(op.Size, 0)));
  if (Result<int64_t> r = readLocalCopy(*fh->inode, op.Offset, copy); r.ok()) {
    return answer.copied(copy.first(static_cast<size_t>(r.value)));
  }
  fh->read(cacher_, op.Offset, op.Size, answer);
}

void Veskfs::waitReads() { cacher_.waitAnswers(); }

Result<int64_t> Veskfs::readLocalCopy(Inode& inode, int64_t offset, std::span<char> dst) {
  if (local_ == nullptr || !local_->anyQueued() || offset < 0) return {0, ErrENOENT};
  // A queued copy (left by a run that ended before its upload, or one whose upload failed)
  // is the file's content until it is uploaded; the store still holds an older object.
  return local_->readCopy(inode.getFullPath(), static_cast<uint64_t>(offset), dst);
}

Error Veskfs::writeFile(WriteFileOp& op) {
  LOG_DEBUG("writeFile ino:{} handle:{} offset:{} len:{}", op.Inode, op.Handle, op.Offset,
            op.Data.size());
  std::shared_ptr<Fh> fh = getFh(op.Handle);
  if (!fh) {
    LOG_ERROR("write not find fd, fd={},inode={}", op.Handle, op.Inode);
    return ErrENOENT;
  }
  fh->inode->mtime = now();  // the upload at close carries it
  if (std::shared_ptr<Handler> h = hm_ ? hm_->Handler(op.Handle) : nullptr) {
    // One upload per write handle: a handle whose file went up writes no more.
    if (!h->writeable()) return ErrEIO;
    fh->inode->wroteLocally();
    Result<size_t> r = h->write(op.Offset, op.Data);
    if (!r.ok()) return r.err;
    fh->inode->setSize(static_cast<uint64_t>(h->nwo()));
    return {};
  }
  return fh->inode->write(op.Offset, op.Data);
}

void Veskfs::addHandler(const Fh& fh, bool forWrite) {
  if (!forWrite || hm_ == nullptr || config_.writeback || config_.enable_local) return;
  hm_->NewHandler(fh.fh, fh.inode->getFullPath());
}

Error Veskfs::flushHandler(Inode& inode, HandleID handle, bool& handled) {
  std::shared_ptr<Handler> h = hm_ ? hm_->Handler(handle) : nullptr;
  handled = h != nullptr;
  if (!h || !h->writeable()) return {};
  if (writeBack_->isRemoved(inode)) {
    LOG_INFO("drop data of removed file, inode={} handle:{} size={}", inode.inodeno, handle,
             h->nwo());
    h->discard();
    return {};
  }
  const bool wrote = h->nwo() > 0 || h->truncated();
  Error err = h->flush();
  // The handle's writer sends no user metadata: the object gets it by one copy.
  if (!err && wrote) err = inode.storeUploadMetadata();
  if (err) LOG_ERROR("flush error: {}", err);
  return err;
}

Error Veskfs::uploadFile(Inode& inode, HandleID handle) {
  Error err = inode.flush();
  if (!err) return {};
  if (IsMputNotInit(err)) {
    LOG_DEBUG("flush handleId:{} error: {}, but ignore", handle, err);
    return {};
  }
  LOG_ERROR("flush error: {}", err);
  return err;
}

void Veskfs::dropUnstored(Inode& inode) {
  // The last upload of a new file failed (its close reported it) and no writer is left: the
  // store has nothing under its name, so the name goes, as if the create had never been.
  std::shared_ptr<Dentry> d = inode.getParent();
  std::shared_ptr<Dir> dir = d ? d->dir.lock() : nullptr;
  std::shared_ptr<Inode> parent = dir ? dir->owner() : nullptr;
  if (!parent) return;
  MutexLock lock(parent->mutex);
  if (dir->dentries.get(d->name) != d || !d->inode) return;
  LOG_INFO("create {}: nothing stored, the name goes", inode.getFullPath());
  trimChildLocked(*dir, d->inode);
}

Error Veskfs::flushFile(FlushFileOp& op) {
  std::shared_ptr<Fh> fh = getFh(op.Handle);
  if (!fh) {
    LOG_ERROR("flush No such inode {}", op.Handle);
    return ErrENOENT;
  }
  Inode& inode = *fh->inode;
  inode.setWaitUpload();
  bool mput;
  {
    std::lock_guard<std::mutex> lock(inode.blobMutex());
    mput = inode.fileData().mputID != nullptr;
  }
  LOG_DEBUG("flushFile, ino:{} name:{} size:{} {}", inode.inodeno, inode.getBaseName(),
            inode.size(), mput ? "mput" : "maybe just put");
  bool handled;
  if (Error err = flushHandler(inode, fh->fh, handled); handled) return err;
  if (!fh->forWrite || inode.getWRef() != 1) return {};
  return uploadFile(inode, fh->fh);
}

Error Veskfs::syncFile(SyncFileOp& op) {
  std::shared_ptr<Fh> fh = getFh(op.Handle);
  if (!fh) {
    LOG_ERROR("fsync No such handle {}", op.Handle);
    return ErrENOENT;
  }
  bool handled;
  if (Error err = flushHandler(*fh->inode, fh->fh, handled); handled) return err;
  if (!fh->forWrite || fh->inode->getWRef() != 1) return {};
  LOG_DEBUG("fsync triger flush, ino:{} handle:{}", fh->inode->inodeno, fh->fh);
  return uploadFile(*fh->inode, fh->fh);
}

Error Veskfs::releaseFileHandle(ReleaseFileHandleOp& op) {
  std::shared_ptr<Fh> fh = getFh(op.Handle);
  if (!fh) {
    LOG_ERROR("release file handle No such handle {}", op.Handle);
    return ErrENOENT;
  }
  Inode& inode = *fh->inode;
  inode.restored = false;
  inode.fhs.fetch_sub(1);
  inode.put();
  if (fh->forWrite) inode.decWRef();
  {
    std::lock_guard<std::mutex> lock(mutex);
    fdMap.erase(op.Handle);
  }
  // A sequential writer goes with its handle, also while other write handles stay open.
  const bool handled = hm_ != nullptr && hm_->Handler(fh->fh) != nullptr;
  if (handled) hm_->Free(fh->fh);
  if (int32_t w = inode.getWRef(); w > 0) {
    LOG_DEBUG("inode:{} handle:{} have some open write handler, write ref:{}", inode.inodeno,
              fh->fh, w);
    return {};
  }
  LOG_DEBUG("releaseFileHandle triger flush, ino:{} name:{} size:{} handle:{}", inode.inodeno,
            inode.getBaseName(), inode.size(), fh->fh);
  Error err;
  if (writeBack_->newFileFailed(inode)) {
    dropUnstored(inode);  // an upload now would store the empty object over a failure
  } else if (!handled) {
    err = uploadFile(inode, fh->fh);
  }
  // The last handle: a staged copy has served its purpose.
  if (inode.fhs.load() == 0) writeBack_->release(inode);
  if (inode.needWaitUpload()) inode.clearWaitUpload();
  return err;
}

Error Veskfs::openDir(OpenDirOp& op) {
  std::shared_ptr<Inode> inode = getInode(op.Inode);
  if (!inode) {
    LOG_ERROR("opendir ino:{} ENOENT", op.Inode);
    return ErrENOENT;
  }
  std::shared_ptr<Dir> dir;
  {
    MutexLock lock(inode->mutex);
    if (!inode->dir) {
      inode->dir = std::make_shared<Dir>(*this, inode);
      inode->mode.fetch_or(kModeDirFlag);
    }
    dir = inode->dir;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    op.Handle = nextFhID++;
    openDirs.emplace(op.Handle, std::move(dir));
  }
  LOG_DEBUG("openDir ino:{} handle:{}", op.Inode, op.Handle);
  return {};
}

Error Veskfs::readDir(HandleID handle, DirOffset offset,
                      const std::function<bool(const Dentry&)>& cb) {
  LOG_DEBUG("readDir handle:{} offset:{}", handle, offset);
  std::shared_ptr<Dir> dir;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = openDirs.find(handle);
    if (it != openDirs.end()) dir = it->second;
  }
  if (!dir) {
    LOG_ERROR("readdir ENOENT");
    return ErrENOENT;
  }
  dir->readdir_flag = true;
  if (Error err = dir->readdir(offset, cb)) {
    LOG_ERROR("readdir error {}", err);
    return err;
  }
  return {};
}

Error Veskfs::releaseDirHandle(ReleaseDirHandleOp& op) {
  std::shared_ptr<Dir> dir;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = openDirs.find(op.Handle);
    if (it != openDirs.end()) {
      dir = std::move(it->second);
      openDirs.erase(it);
    }
  }
  if (!dir) {
    LOG_ERROR("releaseDirHandle handle:{} ENOENT", op.Handle);
    return {};
  }
  dir->readdir_flag = false;
  std::shared_ptr<Inode> owner = dir->owner();
  LOG_DEBUG("releaseDirHandle ino:{} name:{} handle:{}", owner ? owner->inodeno : 0,
            owner ? owner->getBaseName() : "", op.Handle);
  return {};
}

std::shared_ptr<Inode> Veskfs::handleInode(HandleID handle) {
  std::shared_ptr<Dir> dir;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto f = fdMap.find(handle); f != fdMap.end()) return f->second->inode;
    if (auto d = openDirs.find(handle); d != openDirs.end()) dir = d->second;
  }
  return dir ? dir->owner() : nullptr;
}

}  // namespace veskfs

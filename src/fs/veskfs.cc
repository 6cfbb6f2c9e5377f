#include "fs/veskfs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/logger.h"
#include "common/perf_counter.h"
#include "data/handler_manager.h"
#include "data/task_pool.h"
#include "data/write_back.h"
#include "fs/dir.h"
#include "fs/fh.h"
#include "fs/inode.h"
#include "storage/listing.h"

namespace veskfs {

namespace {

// How deep a rename looks for pending uploads below a directory.
constexpr int kRenameWaitDepth = 10;

// The longest name component statvfs promises.
constexpr size_t kNameMax = 255;

Error checkNameLength(const std::string& name) {
  return name.size() > kNameMax ? SysError(ENAMETOOLONG) : Error();
}

// A new name must come back from the store's listings as it went in; one that cannot would
// be listed under another name, so the object would seem lost.
Error checkNewName(std::string_view op, const std::string& name) {
  if (Error err = checkNameLength(name)) return err;
  if (ListingCanCarry(name)) return {};
  LOG_INFO("{} name {:?} is not UTF-8, which the store's listings cannot carry", op, name);
  return ErrEINVAL;
}

}  // namespace

Veskfs::Veskfs(OsAl& osal, Cacher& cacher, const FSConfig& config, Perf& perf, Clock clock,
               FsCache* local, const StagingArea* staging)
    : bucket(config.Bucket),
      osal_(osal),
      cacher_(cacher),
      config_(config),
      perf_(perf),
      clock_(std::move(clock)),
      local_(local),
      writeBack_(std::make_unique<WriteBack>(cacher, local, staging)),
      probes_(std::make_unique<TaskPool>()) {
  makeRootv2();
}

// The tree owns one way (inode -> Dir -> entries -> child inodes; the links back are weak), so
// the members' own destructors free it.
Veskfs::~Veskfs() = default;

size_t Veskfs::inodeCount() {
  std::lock_guard<std::mutex> lock(mutex);
  return treeInodes_;
}

void Veskfs::kernelAdd(const std::shared_ptr<Inode>& inode) {
  if (inode->inodeno == kRootInodeID) return;
  std::lock_guard<std::mutex> lock(mutex);
  auto [it, added] = inodeMap.try_emplace(inode->inodeno);
  if (added) it->second = {inode, 0, false};  // the tree forgot it before this reply
  ++it->second.kernelLookups;
}

void Veskfs::kernelForget(InodeID ino, uint64_t n) {
  std::shared_ptr<Inode> gone;  // freed outside the lock
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = inodeMap.find(ino);
    if (it == inodeMap.end() || it->second.kernelLookups == 0) return;
    InodeSlot& slot = it->second;
    slot.kernelLookups -= std::min(n, slot.kernelLookups);
    if (slot.kernelLookups > 0) return;
    if (!slot.inTree) {
      gone = std::move(slot.inode);
      inodeMap.erase(it);
    }
  }
  LOG_DEBUG("forget ino:{}", ino);
}

std::shared_ptr<Inode> Veskfs::kernelFind(InodeID ino) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = inodeMap.find(ino);
  return it == inodeMap.end() || it->second.kernelLookups == 0 ? nullptr : it->second.inode;
}

uint64_t Veskfs::kernelLookups(InodeID ino) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = inodeMap.find(ino);
  return it == inodeMap.end() ? 0 : it->second.kernelLookups;
}

void Veskfs::fillEntry(TimePoint& entryExp, TimePoint& attrExp) {
  TimePoint t = now();
  entryExp = t + config_.entry_ttl;
  attrExp = t + config_.attr_ttl;
}

std::shared_ptr<Inode> Veskfs::getInode(InodeID ino) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = inodeMap.find(ino);
  if (it == inodeMap.end() || !it->second.inTree) {
    LOG_ERROR("getInode ino:{} no found", ino);
    return nullptr;
  }
  return it->second.inode;
}

std::shared_ptr<Inode> Veskfs::makeAddInode(bool isDir) {
  const TimePoint t = now();
  InodeID ino;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ino = nextInodeNo++;
  }
  auto inode = std::make_shared<Inode>(*this, ino, isDir ? kNewDirMode : kNewFileMode, t);
  if (isDir) inode->openDir();
  std::lock_guard<std::mutex> lock(mutex);
  inodeMap.emplace(ino, InodeSlot{inode});
  ++treeInodes_;
  return inode;
}

void Veskfs::makeRootv2() {
  root = makeAddInode(true);
  root->mode = kRootMode;
  TimePoint t = now();
  root->mtime = t;
  root->ctime = t;
  root->uid = config_.uid;
  root->gid = config_.gid;
}

std::shared_ptr<Dentry> Veskfs::makeDentry(const std::string& name,
                                           const std::shared_ptr<Inode>& inode,
                                           const std::shared_ptr<Dir>& dir) {
  if (std::shared_ptr<Inode> parent = dir->owner()) {
    inode->uid = parent->uid.load();
    inode->gid = parent->gid.load();
  }
  TimePoint t = now();
  inode->mtime = t;
  inode->ctime = t;
  auto d = std::make_shared<Dentry>(name, inode, dir);
  std::unique_lock<std::shared_mutex> names(nameMutex);
  inode->dentry = d;
  return d;
}

std::shared_ptr<Fh> Veskfs::makeAddFh(const std::shared_ptr<Inode>& inode) {
  auto fh = std::make_shared<Fh>(inode, config_.readahead);
  {
    std::lock_guard<std::mutex> lock(mutex);
    fh->fh = nextFhID++;
    fdMap.emplace(fh->fh, fh);
  }
  inode->fhs.fetch_add(1);
  inode->get();
  return fh;
}

std::shared_ptr<Fh> Veskfs::getFh(HandleID fh) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = fdMap.find(fh);
  return it == fdMap.end() ? nullptr : it->second;
}

void Veskfs::rememberPath(Inode& inode) {
  std::unique_lock<std::shared_mutex> names(nameMutex);
  if (!inode.dentry.expired() && !(inode.extra_ && inode.extra_->trimmedPath)) {
    inode.extraLocked().trimmedPath = inode.fullPathLocked();
  }
}

void Veskfs::tryToTrimInode(const std::shared_ptr<Inode>& inode) {
  {
    MutexLock lock(inode->mutex);
    if (inode->dir && !inode->dir->dentries.empty()) {
      Dir& d = *inode->dir;
      for (const std::shared_ptr<Dentry>& e : d.dentries) {
        if (e->inode) tryToTrimInode(e->inode);
      }
      d.dentries.clear();
      d.readdir_cache.reset();
      d.clearComplete();
      inode->dir.reset();
    }
    // Handles that outlive the trim still need the key the file had.
    rememberPath(*inode);
    std::unique_lock<std::shared_mutex> names(nameMutex);
    inode->dentry.reset();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = inodeMap.find(inode->inodeno);
    if (it != inodeMap.end() && it->second.inTree) {
      --treeInodes_;
      it->second.inTree = false;
      // The caller's reference keeps it alive past this lock.
      if (it->second.kernelLookups == 0) inodeMap.erase(it);
    }
  }
  LOG_DEBUG("trim inode {}", inode->inodeno);
  if (int32_t fhs = inode->fhs.load(); fhs != 0) {
    // A file removed while open lives on for its handles: expected, not a fault.
    LOG_DEBUG("trimInode inode.fhs {}!=0, inode:{} name:{}", fhs, inode->inodeno,
              inode->getBaseName());
  }
}

void Veskfs::markRemoved(const std::shared_ptr<Inode>& inode) {
  if (inode->isFile()) {
    writeBack_->markRemoved(*inode);
    return;
  }
  MutexLock lock(inode->mutex);
  if (!inode->dir) return;
  for (const std::shared_ptr<Dentry>& d : inode->dir->dentries) {
    if (d->inode) markRemoved(d->inode);
  }
}

void Veskfs::trimChildLocked(Dir& parent, std::shared_ptr<Inode> child) {
  // Handles still open below the name write for no name now: their close must not bring
  // the name back.
  markRemoved(child);
  rememberPath(*child);
  parent.trimRemoved(child->getParent());
  tryToTrimInode(child);
}

Error Veskfs::findDir(InodeID ino, std::shared_ptr<Inode>& inode, std::shared_ptr<Dir>& dir) {
  inode = getInode(ino);
  if (!inode) return ErrENOENT;
  dir = inode->isDir() ? inode->getDir() : nullptr;
  return dir ? Error() : ErrENOTDIR;
}

Error Veskfs::statFS(StatFSOp& op) {
  LOG_DEBUG("statFS");
  op.BlockSize = 4096;
  op.Blocks = op.BlocksFree = op.BlocksAvailable = 274877906944ull;  // one PiB of 4 KiB blocks
  op.IoSize = 1048576;
  op.Inodes = op.InodesFree = 1000000000ull;
  return {};
}

Error Veskfs::lookUpInode(LookUpInodeOp& op) {
  if (Error err = checkNameLength(op.Name)) return err;
  std::shared_ptr<Inode> parent;
  std::shared_ptr<Dir> dir;
  if (Error err = findDir(op.Parent, parent, dir); err == ErrENOENT) {
    LOG_ERROR("lookup inode not found {}", op.Parent);
    return err;
  } else if (err) {
    LOG_INFO("lookup parent not dir {}, {}", op.Parent, parent->getFullPath());
    return err;
  }
  LOG_DEBUG("lookup {}/{}", parent->getFullPath(), op.Name);
  TimePoint absentUntil{};
  Result<std::shared_ptr<Inode>> r = dir->lookup(op.Name, &absentUntil);
  if (!r.ok()) {
    LOG_DEBUG("lookup {}", r.err);
    if (absentUntil != TimePoint{}) {
      // Known missing: the host may remember that, though not beyond the directory's mark.
      op.Negative = true;
      fillEntry(op.EntryExp, op.AttrExp);
      op.EntryExp = std::min(op.EntryExp, absentUntil);
    }
    return r.err;
  }
  op.inode = r.value;
  fillEntry(op.EntryExp, op.AttrExp);
  LOG_DEBUG("lookup succ ino={}, name={}, isDir:{}, mode:{:o}", op.inode->inodeno,
            op.inode->getFullPath(), op.inode->isDir(), op.inode->mode.load());
  return {};
}

Error Veskfs::setInodeAttributes(SetInodeAttributesOp& op) {
  std::shared_ptr<Inode> inode = getInode(op.Inode);
  if (!inode) {
    LOG_ERROR("setattr ENOENT");
    return ErrENOENT;
  }
  LOG_INFO("setattr ino:{} name:{}", op.Inode, inode->getBaseName());
  if (op.Size) {
    LOG_INFO("{} setattr change size {} -> {}", inode->getBaseName(), inode->size(), *op.Size);
  }
  const UStatX st{op.Uid, op.Gid, op.Mode, op.MtimeNow ? std::optional(now()) : op.Mtime};
  if (!st.empty() && writeBack_->holdsUnsentData(*inode)) {
    // The upload at close carries the new attributes: no copy of the old object now.
    LOG_INFO("setattr ino:{} recorded for the upload", op.Inode);
    inode->apply(st);
  } else {
    // A staged copy still going up would replace what the copy of the object stores.
    if (!st.empty() && inode->isFile()) inode->wait_for_write_finish();
    if (!st.empty() && inode->isFile() &&
        writeBack_->setQueuedAttributes(*inode, [&] { inode->apply(st); })) {
      // So would a queued local copy: its upload carries them instead.
      LOG_INFO("setattr ino:{} recorded for the queued copy", op.Inode);
    } else if (Error err = inode->setattr(st)) {
      LOG_ERROR("setattr error: {}", err);
      return err;
    }
  }
  op.inode = inode;
  op.AttrExp = now() + config_.attr_ttl;
  return {};
}

Error Veskfs::mkDir(MkDirOp& op) {
  LOG_INFO("mkDir pino:{} name:{} mode:{:o}", op.Parent, op.Name, op.Mode);
  if (Error err = checkNewName("mkDir", op.Name)) return err;
  std::shared_ptr<Inode> parent;
  std::shared_ptr<Dir> dir;
  if (Error err = findDir(op.Parent, parent, dir)) {
    LOG_ERROR("mkDir {} pid:{} name:{} mode:{:o}", err == ErrENOENT ? "ENOENT" : "ENOTDIR",
              op.Parent, op.Name, op.Mode);
    return err;
  }
  std::shared_ptr<Inode> child = dir->mkdir(op.Name, op.Mode, op.By);
  if (!child) return ErrEIO;
  op.inode = child;
  fillEntry(op.EntryExp, op.AttrExp);
  return {};
}

Error Veskfs::mkNode(MkNodeOp& op) {
  LOG_INFO("mkNode pino:{} name:{} mode:{:o}", op.Parent, op.Name, op.Mode);
  if (Error err = checkNewName("mkNode", op.Name)) return err;
  std::shared_ptr<Inode> parent;
  std::shared_ptr<Dir> dir;
  if (Error err = findDir(op.Parent, parent, dir)) {
    if (err == ErrENOENT) LOG_ERROR("mkNode no pino:{}", op.Parent);
    return err;
  }
  const uint32_t type = ModeFileType(op.Mode);
  if (type != S_IFREG && type != S_IFDIR && type != S_IFIFO && type != S_IFSOCK &&
      type != S_IFCHR && type != S_IFBLK) {
    LOG_INFO("mkNode {} type {:o} cannot be stored", op.Name, type);
    return SysError(EPERM);
  }
  const NewNode node{.mode = op.Mode, .by = op.By, .rdev = op.Rdev};
  Result<std::shared_ptr<Inode>> r = dir->create(op.Name, node, op.Probed);
  if (!r.ok() || !r.value) {
    LOG_ERROR("mkNode create {} error, {}", op.Name, r.err);
    return ErrEIO;
  }
  op.inode = r.value;
  fillEntry(op.EntryExp, op.AttrExp);
  return {};
}

Error Veskfs::createFile(CreateFileOp& op) {
  if (Error err = checkNewName("create", op.Name)) return err;
  std::shared_ptr<Inode> parent;
  std::shared_ptr<Dir> dir;
  if (Error err = findDir(op.Parent, parent, dir)) {
    if (err == ErrENOENT) LOG_ERROR("no parent ino={}", op.Parent);
    return err;
  }
  // A new file written through the write-back cache is stored by its upload at close, in
  // one request with its data: the store's empty object would only be replaced.
  const bool unstored =
      op.ForWrite && config_.writeback && !config_.enable_local && ModeFileType(op.Mode) == S_IFREG;
  bool made = false;
  Result<std::shared_ptr<Inode>> r = dir->create(
      op.Name, NewNode{.mode = op.Mode, .by = op.By, .unstored = unstored}, op.Probed, &made);
  if (!r.ok() || !r.value) {
    LOG_ERROR("create unknown {} error, {} ", op.Name, r.err);
    return ErrEIO;
  }
  if (unstored && made) writeBack_->createUnstored(*r.value);
  std::shared_ptr<Fh> fh = makeAddFh(r.value);
  addHandler(*fh, op.ForWrite);
  op.inode = r.value;
  op.handle = fh->fh;
  fillEntry(op.EntryExp, op.AttrExp);
  if (op.ForWrite) {
    r.value->addWRef();
    fh->forWrite = true;
  }
  return {};
}

Error Veskfs::createSymlink(SymlinkOp& op) {
  LOG_INFO("symlink pino:{} name:{} target:{}", op.Parent, op.Name, op.Target);
  if (Error err = checkNewName("symlink", op.Name)) return err;
  std::shared_ptr<Inode> parent;
  std::shared_ptr<Dir> dir;
  if (Error err = findDir(op.Parent, parent, dir)) return err;
  const NewNode node{.mode = kModeFmtLink | kDefaultPerm, .by = op.By, .body = op.Target};
  bool made = false;
  Result<std::shared_ptr<Inode>> r = dir->create(op.Name, node, op.Probed, &made);
  if (!r.ok()) {
    LOG_ERROR("symlink {} error, {}", op.Name, r.err);
    return r.err;
  }
  if (!made) return ErrEEXIST;
  op.inode = r.value;
  return {};
}

Error Veskfs::readSymlink(ReadSymlinkOp& op) {
  std::shared_ptr<Inode> inode = getInode(op.Inode);
  if (!inode) return ErrENOENT;
  Result<std::string> r = inode->readLink();
  if (!r.ok()) return r.err;
  op.Target = std::move(r.value);
  return {};
}

void Veskfs::waitPendingUploads(const std::shared_ptr<Inode>& inode, int depth) {
  if (!inode->isDir()) {
    inode->waitUploadDone();
    return;
  }
  if (depth < 0) return;
  // Collected under the lock, waited for without it: the upload that ends the wait builds
  // its key path and must not find this directory locked.
  std::vector<std::shared_ptr<Inode>> children;
  {
    MutexLock lock(inode->mutex);
    if (!inode->dir) return;
    for (const std::shared_ptr<Dentry>& d : inode->dir->dentries) {
      if (d->inode) children.push_back(d->inode);
    }
  }
  for (auto& c : children) waitPendingUploads(c, depth - 1);
}

void Veskfs::moveDentry(const std::shared_ptr<Inode>& moved, Dir& oldDir, const std::string& from,
                        Dir& newDir, const std::string& to) {
  std::shared_ptr<Dentry> d;
  if (std::shared_ptr<Inode> oldParent = oldDir.owner()) {
    MutexLock lock(oldParent->mutex);
    std::shared_ptr<Dentry> cur = oldDir.dentries.get(from);
    if (cur && cur->inode == moved) {
      d = std::move(cur);
      oldDir.dentries.erase(d);
      oldDir.droppedHere(d);
    } else {
      oldDir.clearComplete();
    }
  }
  // Without the entry (it changed meanwhile) the next lookup of the new name asks the store.
  if (d) {
    std::unique_lock<std::shared_mutex> names(nameMutex);
    d->name = to;
    d->dir = newDir.weak_from_this();
  }
  std::shared_ptr<Inode> newParent = newDir.owner();
  if (!newParent) return;
  MutexLock lock(newParent->mutex);
  if (!d) {
    newDir.clearComplete();
    return;
  }
  std::shared_ptr<Dentry> held = newDir.dentries.get(to);
  if (held && held != d && held->inode) {
    // What the name held was replaced in the store.
    trimChildLocked(newDir, held->inode);
  }
  newDir.dentries.put(d);
  newDir.addedHere(d);
}

Error Veskfs::rename(RenameOp& op) {
  LOG_INFO("rename {}/{}, {}/{}", op.OldParent, op.OldName, op.NewParent, op.NewName);
  if (Error err = checkNewName("rename", op.NewName)) return err;
  PerfClock::time_point start = PerfClock::now();
  std::shared_ptr<Inode> oldParent, newParent;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto o = inodeMap.find(op.OldParent);
    auto n = inodeMap.find(op.NewParent);
    if (o != inodeMap.end() && o->second.inTree) oldParent = o->second.inode;
    if (n != inodeMap.end() && n->second.inTree) newParent = n->second.inode;
  }
  if (!oldParent) {
    LOG_ERROR("rename src not exist inode={}", op.OldParent);
    return ErrENOENT;
  }
  if (!newParent) {
    LOG_ERROR("rename dst not exist inode={}", op.NewParent);
    return ErrENOENT;
  }
  std::shared_ptr<Dir> oldDir = oldParent->isDir() ? oldParent->getDir() : nullptr;
  if (!oldDir) {
    LOG_ERROR("rename src is not a directory, /{}", oldParent->getFullPath());
    return ErrENOTDIR;
  }
  std::shared_ptr<Dir> newDir = newParent->isDir() ? newParent->getDir() : nullptr;
  if (!newDir) {
    LOG_ERROR("rename dst is not a directory, /{}", newParent->getFullPath());
    return ErrENOTDIR;
  }
  Result<std::shared_ptr<Inode>> src = oldDir->lookup(op.OldName);
  if (!src.ok()) {
    LOG_ERROR("rename lookup src error: {}", src.err);
    return src.err;
  }
  waitPendingUploads(src.value, kRenameWaitDepth);
  // The store renames objects: a new file still open for its first upload gets its (empty)
  // object first, and its upload at close then goes to the new name.
  if (src.value->isFile()) {
    if (Error err = writeBack_->storeCreated(*src.value)) return err;
  }
  // A file the rename replaces may be open: its handles keep its bytes.
  if (std::shared_ptr<Inode> replaced = newDir->cached(op.NewName);
      replaced && replaced != src.value && replaced->isFile()) {
    writeBack_->keepForHandles(*replaced);
  }
  // Copies queued in the local disk cache move with the file or directory.
  const std::string slash = src.value->isDir() ? "/" : "";
  const std::string from = oldDir->getFullPathWithSlash() + op.OldName + slash;
  const std::string to = newDir->getFullPathWithSlash() + op.NewName + slash;
  if (Error err = writeBack_->renameLocal(
          from, to, [&] { return oldParent->rename(op.OldName, op.NewName, *newParent); })) {
    // A refusal the caller asked for (a non-empty target, say) is no fault of the volume.
    if (err == ErrENOTEMPTY || err == ErrEEXIST || err == ErrENOENT || err == ErrENOTDIR ||
        err == ErrEISDIR) {
      LOG_INFO("rename error: {}", err);
    } else {
      LOG_ERROR("rename error: {}", err);
    }
    // A rename that failed midway may have moved some keys: neither side, nor what moved,
    // is known whole any more.
    oldDir->writeInDoubt();
    newDir->writeInDoubt();
    if (std::shared_ptr<Dir> moved = src.value->getDir()) moved->writeInDoubt();
    return err;
  }
  // The store has the object under its new name only; so must the cache, or the old name
  // would still resolve until its validity ends.
  moveDentry(src.value, *oldDir, op.OldName, *newDir, op.NewName);
  perf_.tinc(kPerfRename, NanosSince(start));
  return {};
}

Error Veskfs::rmDir(RmDirOp& op) {
  LOG_INFO("rmDir pino:{} name:{} rmcache:{}", op.Parent, op.Name, op.RmCache);
  std::shared_ptr<Inode> parent;
  std::shared_ptr<Dir> dir;
  if (Error err = findDir(op.Parent, parent, dir)) return err;
  if (dir->holdsUnstored(op.Name)) {
    // A new file open below it has no object yet; the store alone would call it empty.
    LOG_INFO("rmDir name:{}/{} not empty: a new file is open in it", parent->getFullPath(),
             op.Name);
    return ErrENOTEMPTY;
  }
  if (config_.disable_check_vdir) {
    Result<std::shared_ptr<Inode>> r = dir->lookup(op.Name);
    if (!r.ok()) return r.err;
    std::shared_ptr<Dir> target = r.value->getDir();
    if (!target) return ErrENOTDIR;
    bool empty;
    {
      MutexLock lock(r.value->mutex);
      empty = target->dentries.empty();
    }
    if (!empty) {
      LOG_INFO("rmDir name:{}/{} not empty on cache", parent->getFullPath(), op.Name);
      return ErrENOTEMPTY;
    }
  } else if (!dir->checkEmpty(op.Name)) {
    LOG_INFO("rmDir name:{}/{} not empty on vesk", parent->getFullPath(), op.Name);
    return ErrENOTEMPTY;
  }
  if (Error err = dir->unlink(op.Name)) {
    LOG_ERROR("rmDir unlink pino:{} name:{} , {}", op.Parent, op.Name, err);
    return err;
  }
  if (op.RmCache) {
    // From the cache only: the store no longer has the name, a probe would find nothing.
    std::shared_ptr<Inode> gone = dir->cached(op.Name);
    if (gone) {
      MutexLock lock(parent->mutex);
      trimChildLocked(*dir, gone);
    }
  } else {
    dir->writeInDoubt();  // the cache still has a name the store has not
  }
  return {};
}

Error Veskfs::truncateFile(Inode& inode, uint64_t size, HandleID handle) {
  if (!inode.isFile()) return ErrEISDIR;
  if (std::shared_ptr<Handler> h = hm_ ? hm_->Handler(handle) : nullptr) {
    if (size == static_cast<uint64_t>(h->nwo()) && size == inode.size()) return {};
    if (size != 0 || h->nwo() != 0 || !h->writeable()) {
      LOG_ERROR("[{} {}] truncate {} -> {} refused: writes must be sequential", inode.inodeno,
                inode.getFullPath(), inode.size(), size);
      return SysError(ENOTSUP);
    }
    h->markTruncated();
    inode.setSize(0);
  } else if (Error err = writeBack_->truncate(inode, size)) {
    return err;
  }
  inode.wroteLocally();
  inode.mtime = now();
  return {};
}

Error Veskfs::unlink(UnlinkOp& op) {
  LOG_INFO("unlink pino:{} name:{} unlinkcache:{}", op.Parent, op.Name, op.UnlinkCache);
  std::shared_ptr<Inode> parent;
  std::shared_ptr<Dir> dir;
  if (Error err = findDir(op.Parent, parent, dir)) {
    if (err == ErrENOENT) LOG_ERROR("unlink parent ENOENT");
    return err;
  }
  Result<std::shared_ptr<Inode>> found = dir->lookup(op.Name);
  std::shared_ptr<Inode> inode = found.ok() ? found.value : nullptr;
  if (inode && inode->isDir()) return ErrEISDIR;
  // Waits for the file's writes and pending upload, then removes the object; a copy queued
  // in the local disk cache goes with it, so the file cannot come back.
  const std::string keyPath = dir->getFullPathWithSlash() + op.Name;
  if (Error err = writeBack_->unlinkFile(inode.get(), keyPath, op.UnlinkCache,
                                         [&] { return dir->unlink(op.Name); })) {
    if (err != ErrENOENT) {
      LOG_ERROR("unlink {}/{} {}", parent->getFullPath(), op.Name, err);
      return err;
    }
    LOG_INFO("unlink {}/{} {}", parent->getFullPath(), op.Name, err);
  }
  if (op.UnlinkCache && inode) {
    MutexLock lock(parent->mutex);
    trimChildLocked(*dir, inode);
  } else if (!op.UnlinkCache) {
    dir->writeInDoubt();  // the cache still has a name the store has not
  }
  return {};
}

}  // namespace veskfs

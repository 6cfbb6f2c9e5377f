// The inode record: attribute refresh and validity, the parent link and key path, and the
// waits the namespace operations make on the data path. Store changes are in
// inode_store.cc.
#include "fs/inode.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "common/config.h"
#include "common/duration.h"
#include "common/logger.h"
#include "data/fs_cache.h"
#include "fs/dir.h"
#include "fs/veskfs.h"

namespace veskfs {

namespace {

int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

uint32_t StoredModeWord(uint32_t word, bool dir) {
  if (dir) return kModeDirFlag | (word & kModeBitsMask);
  const uint32_t fmt = word & kModeFmtMask;
  switch (fmt) {
    case S_IFLNK:
    case S_IFIFO:
    case S_IFSOCK:
    case S_IFCHR:
    case S_IFBLK:
      return fmt | (word & kModeBitsMask);
    default:
      return word & kModeBitsMask;
  }
}

uint32_t ModeFileType(uint32_t word) {
  if (word & kModeDirFlag) return S_IFDIR;
  const uint32_t fmt = word & kModeFmtMask;
  return fmt == 0 ? S_IFREG : fmt;
}

int StorageClassFromName(std::string_view name) {
  if (name == "STANDARD") return kStorageStandard;
  if (name == "IA") return kStorageIA;
  if (name == "ARCHIVE") return kStorageArchive;
  return kStorageOther;
}

std::string FormatMode(uint32_t mode) {
  std::string out = (mode & kModeDirFlag) ? "d" : "-";
  static constexpr char kLetters[] = "rwx";
  for (int bit = 8; bit >= 0; --bit) {
    out += (mode & (1u << bit)) ? kLetters[(8 - bit) % 3] : '-';
  }
  return out;
}

Inode::Inode(Veskfs& fs, InodeID ino, uint32_t mode, TimePoint now)
    : fs(fs), inodeno(ino), mtime(now), ctime(now), storeMtime(now), mode(mode) {}

Inode::~Inode() { delete fdata_.load(); }

Inode::Extra& Inode::extraLocked() {
  if (!extra_) extra_ = std::make_unique<Extra>();
  return *extra_;
}

FileData& Inode::fileData() {
  FileData* fd = fdata_.load(std::memory_order_acquire);
  if (fd) return *fd;
  auto* made = new FileData();
  if (fdata_.compare_exchange_strong(fd, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread made it first
  return *fd;
}

std::shared_ptr<Dir> Inode::openDir() {
  MutexLock lock(mutex);
  if (!dir) dir = std::make_shared<Dir>(fs, weak_from_this());
  return dir;
}

std::shared_ptr<Dir> Inode::getDir() {
  MutexLock lock(mutex);
  return dir;
}

void Inode::update(const ObjectInfo& info) {
  uint64_t cur = size();
  const bool written = writeRef.load() > 0;
  if (!written) {
    uint64_t want = info.size;
    // A copy queued in the local cache is newer than the store's object until it goes up:
    // its size counts, and no stored version describes it.
    bool queued = false;
    if (FsCache* local = fs.local(); local && local->anyQueued() && isFile()) {
      if (std::optional<uint64_t> copy = local->copySize(getFullPath())) {
        want = *copy;
        queued = true;
      }
    }
    LOG_DEBUG("ino:{}: update inode size:{}, info size:{} ", inodeno, cur, want);
    if (want != cur) pageCacheValid = false;
    setSize(want);
    // A listing may give no ETag: a changed size still tells that the old one is gone.
    const std::string old = getEtag();
    if (queued) {
      setEtag("");
    } else if (!info.etag.empty() && info.etag != old) {
      if (!old.empty()) pageCacheValid = false;
      setEtag(info.etag);
    } else if (info.etag.empty() && want != cur) {
      setEtag("");
    }
  }
  confirmed = fs.now();
  LOG_DEBUG(
      "ino:{}: update key:{} inode.pageCacheValid:{}, info.ctime:{}, inode.ctime:{} "
      "info.mtime:{}, inode.mtime:{} inode.size:{} info.size:{} ",
      inodeno, info.key, pageCacheValid.load(), UnixSeconds(info.ctime), UnixSeconds(ctime.load()),
      UnixSeconds(info.mtime), UnixSeconds(storeMtime.load()), size(), info.size);
  const TimePoint lastStoreTime = storeMtime.load();
  if (UnixSeconds(info.ctime) <= 0) {
    ctime = info.mtime;  // the store gave no creation time
  } else {
    if (!isDir() && pageCacheValid.load()) {
      if (info.ctime > ctime.load() || info.mtime > lastStoreTime) pageCacheValid = false;
    }
    ctime = info.ctime;
  }
  storeMtime = info.mtime;
  if (info.noUserMeta) {
    // A file listing says nothing of owner, mode or set time: what is known stays, and the
    // store's time counts only once the object has changed.
    if (!written && info.mtime != lastStoreTime) mtime = info.mtime;
  } else if (!written) {
    mtime = info.fsmtime.value_or(info.mtime);
    uid = info.uid.value_or(fs.config().uid);
    gid = info.gid.value_or(fs.config().gid);
    mode = StoredModeWord(info.mode.value_or(kDefaultPerm), isDir());
    rdev = info.rdev.value_or(0);
  }
  storage_class = StorageClassFromName(info.storage_class);
  setTTL(AddSaturated(fs.now(), fs.config().dcache_ttl));
}

void Inode::apply(const UStatX& st) {
  if (st.uid) uid = *st.uid;
  if (st.gid) gid = *st.gid;
  if (st.mode) {
    const uint32_t m = mode.load();
    mode = (m & ~kModeBitsMask) | (*st.mode & kModeBitsMask);
  }
  if (st.mtime) mtime = *st.mtime;
}

void Inode::setTTL(TimePoint t) {
  if (isFile() && size() == 0) {
    // An empty object may be the start of another writer's upload: always ask again.
    LOG_DEBUG("ino:{}: file size is 0, unset ttl", inodeno);
    ttl = fs.now();
    return;
  }
  ttl = t;
}

bool Inode::isValid() const { return unstored() || fs.now() < ttl.load(); }

std::string Inode::getEtag() const {
  MutexLock lock(etagMutex_);
  return etag_.str();
}

void Inode::setEtag(std::string_view etag) {
  MutexLock lock(etagMutex_);
  etag_.set(etag);
}

std::shared_ptr<Dentry> Inode::getParent() const {
  std::shared_lock<std::shared_mutex> lock(fs.nameMutex);
  std::shared_ptr<Dentry> d = dentry.lock();
  if (!d) LOG_DEBUG("getParent inode:{} not found", inodeno);  // removed, still open
  return d;
}

std::string Inode::baseNameLocked() const {
  if (inodeno == kRootInodeID) return "";
  std::shared_ptr<Dentry> d = dentry.lock();
  if (!d) {
    LOG_DEBUG("get base name inode:{} dentry is nil", inodeno);  // removed, still open
    return "";
  }
  return d->name;
}

std::string Inode::getBaseName() const {
  std::shared_lock<std::shared_mutex> lock(fs.nameMutex);
  return baseNameLocked();
}

std::string Inode::fullPathLocked() const {
  if (inodeno == kRootInodeID) return "";
  if (dentry.expired() && extra_ && extra_->trimmedPath) return *extra_->trimmedPath;
  std::string path = baseNameLocked();
  const Inode* cur = this;
  std::shared_ptr<Inode> parent;  // keeps each ancestor alive while it is read
  for (;;) {
    std::shared_ptr<Dentry> d = cur->dentry.lock();
    std::shared_ptr<Dir> dir = d ? d->dir.lock() : nullptr;
    parent = dir ? dir->owner() : nullptr;
    VESKFS_ASSERT(parent != nullptr, "parent is null");
    if (parent->inodeno == kRootInodeID) return path;
    if (parent->dentry.expired() && parent->extra_ && parent->extra_->trimmedPath) {
      return *parent->extra_->trimmedPath + "/" + path;
    }
    path = parent->baseNameLocked() + "/" + path;
    cur = parent.get();
  }
}

std::string Inode::getFullPath() const {
  std::shared_lock<std::shared_mutex> lock(fs.nameMutex);
  return fullPathLocked();
}

}  // namespace veskfs

// Name resolution against the entry cache and the store, creation of files and directories,
// the emptiness test and removal. Listing is in dir_listing.cc.
#include "fs/dir.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/duration.h"
#include "common/logger.h"
#include "data/task_pool.h"
#include "data/wait_group.h"
#include "fs/inode.h"
#include "fs/veskfs.h"
#include "storage/meta.h"
#include "storage/osal.h"

namespace veskfs {

namespace {

constexpr std::array<std::string_view, 12> FILTER_DIC = {
    ".jpeg", ".jpg", ".png", ".gz", ".tgz", ".log", ".plot", ".js", ".html", ".css", ".apk", ".dat",
};

constexpr int kCheckEmptyTries = 5;

// The metadata of a new object: its mode word, its owner where known and its time.
std::map<std::string, std::string> NewObjectMeta(uint32_t mode, const Caller& by, TimePoint now) {
  std::map<std::string, std::string> meta;
  meta[std::string(kHeaderFsperm)] = std::to_string(mode);
  if (by.uid) meta[std::string(kHeaderFsuid)] = std::to_string(*by.uid);
  if (by.gid) meta[std::string(kHeaderFsgid)] = std::to_string(*by.gid);
  meta[std::string(kHeaderFsmtime)] = FormatFsmtime(now);
  return meta;
}

}  // namespace

bool IsNeverDirName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot);
  for (std::string_view e : FILTER_DIC) {
    if (e == ext) return true;
  }
  return false;
}

Dir::Dir(Veskfs& fs, std::weak_ptr<Inode> inode) : inode(std::move(inode)), fs_(fs) {}

std::string Dir::getFullPathWithSlash() const {
  std::shared_ptr<Inode> self = owner();
  if (!self || self->inodeno == kRootInodeID) return "";
  return self->getFullPath() + "/";
}

bool Dir::isComplete() const { return (flags & kComplete) != 0 && fs_.now() < ttl; }

void Dir::setComplete(TimePoint until) {
  flags |= kComplete;
  ttl = until;
}

Result<std::shared_ptr<Inode>> Dir::lookup(const std::string& name, TimePoint* absentUntil) {
  std::shared_ptr<Inode> self = owner();
  if (!self) return {nullptr, ErrENOENT};
  if (name == ".") return {self, {}};
  if (name == "..") {
    std::shared_ptr<Dentry> d = self->inodeno == kRootInodeID ? nullptr : self->getParent();
    std::shared_ptr<Dir> up = d ? d->dir.lock() : nullptr;
    std::shared_ptr<Inode> parent = up ? up->owner() : nullptr;
    return {parent ? parent : self, {}};
  }
  std::optional<TimePoint> absent;
  if (std::shared_ptr<Inode> child = validCached(*self, name, &absent)) return {child, {}};
  if (absent) {
    if (absentUntil) *absentUntil = *absent;
    return {nullptr, ErrENOENT};
  }
  return lookupFromOs(name);
}

std::shared_ptr<Inode> Dir::validCached(Inode& self, const std::string& name,
                                        std::optional<TimePoint>* absentUntil) {
  MutexLock lock(self.mutex);
  std::shared_ptr<Dentry> e = dentries.get(name);
  if (!e) {
    // The whole directory is known: what it lacks is not in the store either (as of the
    // listing or creation that made it complete, plus this volume's own changes since).
    if (absentUntil && isComplete()) {
      LOG_DEBUG("{} not in complete dir {}", name, self.inodeno);
      *absentUntil = ttl;
    }
    return nullptr;
  }
  LOG_DEBUG("find cache in dentries, {}", name);
  std::shared_ptr<Inode> child = e->inode;
  VESKFS_ASSERT(child != nullptr, "inodeId:{} dir:{} name:{}", self.inodeno, self.getBaseName(),
                name);
  // Files listed through an open directory handle are trusted without a probe.
  bool listed = readdir_flag.load() && !child->isDir();
  if (listed || child->isValid()) {
    LOG_DEBUG("dentry cache is valid, {}", name);
    return child;
  }
  LOG_DEBUG("dentry cache is invalid {} {} {} {}", name, readdir_flag.load(), child->isDir(),
            child->isValid());
  return nullptr;
}

Result<std::shared_ptr<Inode>> Dir::lookupFromOs(const std::string& name) {
  std::shared_ptr<Inode> self = owner();
  if (!self) return {nullptr, ErrENOENT};
  const std::string fileKey = getFullPathWithSlash() + name;
  const std::string dirKey = fileKey + "/";
  LOG_DEBUG("lookupFromOs, {}", fileKey);
  const bool isReg = fs_.config().skip_ne_dir_lookup && IsNeverDirName(name);
  const bool askDir = !isReg;
  const bool askVirtual = !isReg && !fs_.config().disable_check_vdir;

  // The forms are asked of the store at once and their answers taken in the order below, so
  // the result is the one that asking them in turn would give, in one round trip instead of
  // up to three: a new name (every create) misses all three.
  std::optional<Result<HeadFileReply>> dirReply;
  std::optional<Result<ListObjectsReply>> listReply;
  WaitGroup asked;
  if (askDir) {
    asked.Add(1);
    fs_.probes().Run([&] {
      dirReply.emplace(headOne(dirKey));
      asked.Done();
    });
  }
  if (askVirtual) {
    asked.Add(1);
    fs_.probes().Run([&] {
      listReply.emplace(listOne(dirKey));
      asked.Done();
    });
  }
  Result<HeadFileReply> fileReply = headOne(fileKey);
  asked.Wait();

  if (askDir) {
    Result<std::shared_ptr<Inode>> d = mergeHead(name, std::move(*dirReply));
    if (d.ok() || d.err != ErrENOENT) return d;
    LOG_DEBUG("lookupFromOs pino:{} name:{} dirname:{} isReg:{}, {}", self->inodeno, name, dirKey,
              isReg, d.err);
  }
  Result<std::shared_ptr<Inode>> f = mergeHead(name, std::move(fileReply));
  if (f.ok()) {
    LOG_DEBUG("lookupFromOs pino:{} name:{} fullname:{} isReg:{}, {}", self->inodeno, name, fileKey,
              isReg, f.err);
    return f;
  }
  // Only a name the store says is missing may turn out a virtual directory: a store that
  // failed to answer must not make a name look free to create over.
  if (!askVirtual || f.err != ErrENOENT) return f;

  Result<std::shared_ptr<Inode>> v = mergeVirtual(name, dirKey, std::move(*listReply));
  if (!v.ok()) return v;
  LOG_INFO("make up for missing directories {}", dirKey);
  if (Error err = mkdir2OS(dirKey, std::nullopt)) {
    LOG_ERROR("make up for missing directories {},{}", fileKey, err);
  }
  return v;
}

std::shared_ptr<Inode> Dir::mergeLocked(const std::string& name, bool isDir, const ObjectInfo& info,
                                        bool own) {
  if (std::shared_ptr<Dentry> e = dentries.get(name)) {
    e->inode->update(info);
    return e->inode;
  }
  std::shared_ptr<Inode> child = makeAddChild(name, isDir);
  child->update(info);
  if (own) {
    addedHere(dentries.get(name));
  } else {
    clearComplete();
  }
  return child;
}

void Dir::addedHere(const std::shared_ptr<Dentry>& d) {
  if (!isComplete() || !readdir_cache) {
    clearComplete();
    return;
  }
  std::vector<std::shared_ptr<Dentry>>& cache = *readdir_cache;
  // The cache holds only entries of the map, one per name, so only `d` itself can be in it.
  uncache(*d);
  d->offset = cache.empty() ? 2 : cache.back()->offset + 1;
  cache.push_back(d);
}

void Dir::uncache(const Dentry& d) {
  std::vector<std::shared_ptr<Dentry>>& cache = *readdir_cache;
  auto it =
      std::lower_bound(cache.begin(), cache.end(), d.offset,
                       [](const std::shared_ptr<Dentry>& e, DirOffset o) { return e->offset < o; });
  if (it != cache.end() && it->get() == &d) cache.erase(it);
}

void Dir::droppedHere(const std::shared_ptr<Dentry>& d) {
  if (!isComplete() || !readdir_cache) {
    readdir_cache.reset();
    clearComplete();
    return;
  }
  // The others keep their offsets: a listing under way resumes where it was.
  uncache(*d);
}

void Dir::writeInDoubt() {
  std::shared_ptr<Inode> self = owner();
  if (!self) return;
  MutexLock lock(self->mutex);
  clearComplete();
}

Result<HeadFileReply> Dir::headOne(const std::string& key) {
  LOG_DEBUG("send headfile req to check {}", key);
  HeadFileRequest req{key};
  return fs_.osal().headFile(req);
}

Result<ListObjectsReply> Dir::listOne(const std::string& prefix) {
  ListObjectsRequest req;
  req.prefix = prefix;
  req.max = 1;
  return fs_.osal().listObjects(req);
}

Result<std::shared_ptr<Inode>> Dir::mergeHead(const std::string& name, Result<HeadFileReply> r) {
  if (!r.ok()) return {nullptr, r.err};
  std::shared_ptr<Inode> self = owner();
  if (!self) return {nullptr, ErrENOENT};
  MutexLock lock(self->mutex);
  return {mergeLocked(name, r.value.isDir, r.value.info), {}};
}

Result<std::shared_ptr<Inode>> Dir::mergeVirtual(const std::string& name, const std::string& prefix,
                                                 Result<ListObjectsReply> r) {
  if (!r.ok()) return {nullptr, r.err};
  std::shared_ptr<Inode> self = owner();
  if (!self) return {nullptr, ErrENOENT};
  MutexLock lock(self->mutex);
  if (r.value.objects.empty()) return {nullptr, ErrENOENT};
  if (std::shared_ptr<Dentry> e = dentries.get(name)) return {e->inode, {}};
  std::shared_ptr<Inode> child = makeAddChild(name, true);
  LOG_DEBUG("dir({}) cache has changed, clear\n", prefix);
  clearComplete();
  return {child, {}};
}

Result<std::shared_ptr<Inode>> Dir::doLookupDir(const std::string& name,
                                                const std::string& prefix) {
  return mergeVirtual(name, prefix, listOne(prefix));
}

std::shared_ptr<Inode> Dir::cached(const std::string& name) {
  std::shared_ptr<Inode> self = owner();
  if (!self) return nullptr;
  MutexLock lock(self->mutex);
  std::shared_ptr<Dentry> e = dentries.get(name);
  return e ? e->inode : nullptr;
}

bool Dir::holdsUnstored(const std::string& name) {
  std::shared_ptr<Inode> sub = cached(name);
  std::shared_ptr<Dir> d = sub ? sub->getDir() : nullptr;
  if (!d) return false;
  MutexLock lock(sub->mutex);
  return std::any_of(d->dentries.begin(), d->dentries.end(), [](const auto& e) {
    return e->inode && e->inode->isFile() && e->inode->unstored();
  });
}

std::shared_ptr<Inode> Dir::makeAddChild(const std::string& name, bool isDir) {
  std::shared_ptr<Inode> self = owner();
  std::shared_ptr<Inode> child = fs_.makeAddInode(isDir);
  std::shared_ptr<Dentry> d = fs_.makeDentry(name, child, shared_from_this());
  // The entry it replaces leaves the listing cache too: one entry per name there.
  if (std::shared_ptr<Dentry> old = dentries.get(name); old && readdir_cache) uncache(*old);
  dentries.put(std::move(d));
  LOG_DEBUG("dir({}) add ({})", self->inodeno, name);
  return child;
}

Result<std::shared_ptr<Inode>> Dir::create(const std::string& name, const NewNode& node,
                                           bool probed, bool* made) {
  if (made) *made = false;
  if (probed) {
    std::shared_ptr<Inode> self = owner();
    if (!self) return {nullptr, ErrENOENT};
    if (std::shared_ptr<Inode> found = validCached(*self, name)) return {found, {}};
  } else if (Result<std::shared_ptr<Inode>> found = lookup(name);
             found.ok() || found.err != ErrENOENT) {
    return found;  // an unanswered probe refuses the create: the name may hold data
  }
  const bool isDir = (node.mode & kModeDirFlag) != 0;
  const uint32_t mode = StoredModeWord(node.mode, isDir);
  std::string key = getFullPathWithSlash() + name;
  if (isDir) key += "/";
  const TimePoint now = fs_.now();
  PutBlobRequest put;
  put.key = key;
  put.metaData = NewObjectMeta(mode, node.by, now);
  if (node.rdev != 0) put.metaData[std::string(kHeaderFsrdev)] = std::to_string(node.rdev);
  BytesReader body(node.body);
  if (!node.body.empty()) put.buf = &body;
  if (node.unstored) {
    LOG_DEBUG("create {}: stored by its first upload", key);
  } else if (Result<PutBlobReply> r = fs_.osal().putBlob(put); !r.ok()) {
    writeInDoubt();
    return {nullptr, r.err};
  }
  if (made) *made = true;

  std::shared_ptr<Inode> self = owner();
  if (!self) return {nullptr, ErrENOENT};
  std::shared_ptr<Inode> child;
  {
    MutexLock lock(self->mutex);
    ObjectInfo info;
    info.mtime = now;
    info.size = node.body.size();
    info.storage_class = "STANDARD";
    info.mode = mode;
    info.uid = node.by.uid;
    info.gid = node.by.gid;
    if (node.rdev != 0) info.rdev = node.rdev;
    // A concurrent lookup may have entered the name since; keep one inode per name.
    child = mergeLocked(name, isDir, info, /*own=*/true);
    // A new empty file is valid all along.
    child->ttl = AddSaturated(fs_.now(), fs_.config().dcache_ttl);
  }
  LOG_INFO("create [{} {}] dir?:{}", child->inodeno, key, isDir);
  return {child, {}};
}

std::shared_ptr<Inode> Dir::mkdir(const std::string& name, uint32_t mode, const Caller& by) {
  const std::string key = getFullPathWithSlash() + name + "/";
  std::shared_ptr<Inode> self = owner();
  if (!self) return nullptr;
  // The new directory is complete (empty) when nothing is known below its key: a complete
  // parent lacked the name, else one listing asked beside the write says so.
  bool parentComplete;
  {
    MutexLock lock(self->mutex);
    parentComplete = isComplete() && !dentries.contains(name);
  }
  std::optional<Result<bool>> empty;
  WaitGroup asked;
  if (!parentComplete) {
    asked.Add(1);
    fs_.probes().Run([&] {
      empty.emplace(emptyBelow(key));
      asked.Done();
    });
  }
  Error err = mkdir2OS(key, mode, by);
  asked.Wait();
  if (err) {
    LOG_ERROR("mkdir {}, {}", key, err);
    writeInDoubt();
    return nullptr;
  }
  const bool known = parentComplete || (empty->ok() && empty->value);
  MutexLock lock(self->mutex);
  if (std::shared_ptr<Dentry> e = dentries.get(name); e && e->inode->isDir()) return e->inode;
  std::shared_ptr<Inode> child = makeAddChild(name, true);
  addedHere(dentries.get(name));
  child->mode = StoredModeWord(mode, true);
  if (by.uid) child->uid = *by.uid;
  if (by.gid) child->gid = *by.gid;
  if (known) {
    MutexLock childLock(child->mutex);  // parent before child
    child->dir->readdir_cache.emplace();
    child->dir->setComplete(AddSaturated(fs_.now(), fs_.config().dcache_ttl));
  }
  return child;
}

Error Dir::mkdir2OS(const std::string& key, std::optional<uint32_t> mode, const Caller& by) {
  std::shared_ptr<Inode> self = owner();
  if (!self) return ErrENOENT;
  if (mode) {
    LOG_DEBUG("mkdir2OS key:{} mode:{}", key, *mode);
  } else {
    LOG_DEBUG("mkdir2OS key:{} mode:nil", key);
  }
  const Caller owner{by.uid.value_or(self->uid.load()), by.gid.value_or(self->gid.load())};
  PutBlobRequest put;
  put.key = key;
  put.metaData = NewObjectMeta(mode.value_or(kNewDirMode), owner, fs_.now());
  return fs_.osal().putBlob(put).err;
}

Result<bool> Dir::emptyBelow(const std::string& prefix) {
  ListObjectsRequest req;
  req.prefix = prefix;
  req.delimiter = "/";
  req.max = 2;
  Result<ListObjectsReply> r = fs_.osal().listObjects(req);
  if (!r.ok()) return {false, r.err};
  // The directory's own object is listed like any key under its prefix; it does not count.
  // req.prefix now carries the configured prefix, as the returned keys do.
  size_t objects = 0;
  for (const ObjectInfo& o : r.value.objects) {
    if (o.key != req.prefix) ++objects;
  }
  return {objects == 0 && r.value.commonPrefixes.empty(), {}};
}

bool Dir::checkEmpty(const std::string& name) {
  const std::string prefix = getFullPathWithSlash() + name + "/";
  for (int i = 0; i < kCheckEmptyTries; ++i) {
    Result<bool> r = emptyBelow(prefix);
    if (!r.ok()) {
      LOG_ERROR("check_empty {}", r.err);
      return false;
    }
    if (r.value) return true;
  }
  return false;
}

Error Dir::unlink(const std::string& name) {
  Result<std::shared_ptr<Inode>> found = lookup(name);
  if (!found.ok()) return found.err;  // a store that did not answer removed nothing
  std::shared_ptr<Inode> child = found.value;
  child->wait_for_write_finish();
  const bool isDir = child->isDir();
  std::string key = getFullPathWithSlash() + name;
  auto remove = [&](const std::string& k) -> Error {
    DeleteBlobRequest req{k};
    Error err = fs_.osal().deleteBlob(req).err;
    if (err == ErrENOENT) {
      LOG_DEBUG("unlink ino:{} name:{} isDir:{} , ENOENT", child->inodeno, name, isDir);
      return {};
    }
    if (err) LOG_ERROR("unlink ino:{} name:{} isDir:{} , {}", child->inodeno, name, isDir, err);
    return err;
  };
  if (Error err = remove(key)) return err;
  if (isDir) {
    if (Error err = remove(key + "/")) return err;
  }
  return {};
}

void Dir::trimDentry(const std::shared_ptr<Dentry>& d) {
  if (!d) {
    LOG_ERROR("trimDentry null");
    return;
  }
  readdir_cache.reset();
  clearComplete();
  trimRemoved(d);
}

void Dir::trimRemoved(const std::shared_ptr<Dentry>& d) {
  if (!d) {
    LOG_ERROR("trimDentry null");
    return;
  }
  dentries.erase(d);
  droppedHere(d);
  std::unique_lock<std::shared_mutex> names(fs_.nameMutex);
  d->dir.reset();
  if (d->inode) d->inode->dentry.reset();
  d->inode.reset();
}

}  // namespace veskfs

// Directory listing: the store's pages merged into the entry map, missing entries dropped,
// and a sorted listing cache with offsets served to the host.
//
// Offsets: "." is 1, ".." is 2, the cached entries 2, 3, 4, ... in byte order of their names
// (the first shares 2 with ".."), so a host that resumes at an entry's offset gets it again.
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/duration.h"
#include "common/logger.h"
#include "fs/dir.h"
#include "fs/inode.h"
#include "fs/veskfs.h"
#include "storage/listing.h"
#include "storage/osal.h"

namespace veskfs {

namespace {

constexpr uint32_t kListPageSize = 1000;

void sortReaddirCache(std::vector<std::shared_ptr<Dentry>>& cache) {
  std::sort(cache.begin(), cache.end(),
            [](const std::shared_ptr<Dentry>& a, const std::shared_ptr<Dentry>& b) {
              return a->name < b->name;  // bytes as unsigned, no locale
            });
}

// Rebuilds the listing cache of one walked directory (its lock held) and returns the child
// directories to walk next. T: the end of validity of what this listing saw.
std::vector<std::shared_ptr<Dir>> finishOne(Dir& d, Inode& di, TimePoint T) {
  std::vector<std::shared_ptr<Dir>> next;
  d.synced = false;
  d.readdir_cache.emplace();
  d.readdir_cache->reserve(d.dentries.size());  // one allocation, not a doubling series
  // Tested before the removals: a directory that was empty before stays incomplete, so an
  // empty directory is asked again each time.
  if (!d.dentries.empty()) {
    d.setComplete(T);
    di.setTTL(T);
  }
  for (auto it = d.dentries.begin(); it != d.dentries.end();) {
    Dentry& e = **it;
    // A new file whose first upload has not yet stored it is no other client's removal.
    if (!e.synced && !e.inode->unstored()) {
      LOG_DEBUG("ino:{} remove missing dentry: {}", di.inodeno, e.name);
      // Gone from the store: the inode is forgotten (its handles keep its key path) before
      // the entry that names it goes.
      d.fs().tryToTrimInode(e.inode);
      it = d.dentries.erase(it);
      continue;
    }
    e.synced = false;
    d.readdir_cache->push_back(*it);
    if (e.inode->isDir()) {
      if (std::shared_ptr<Dir> sub = e.inode->getDir()) next.push_back(std::move(sub));
    } else {
      e.inode->setTTL(T);
    }
    ++it;
  }
  sortReaddirCache(*d.readdir_cache);
  for (size_t i = 0; i < d.readdir_cache->size(); ++i) (*d.readdir_cache)[i]->offset = i + 2;
  return next;
}

// The end of a complete listing of `top` (its lock held): breadth-first over the directories
// whose children the replies carried. A child directory whose children were not carried is
// not marked complete: its own listing must go to the store.
void finishListing(Dir& top, TimePoint T) {
  std::deque<std::shared_ptr<Dir>> queue;
  queue.push_back(top.shared_from_this());
  while (!queue.empty()) {
    std::shared_ptr<Dir> d = std::move(queue.front());
    queue.pop_front();
    std::shared_ptr<Inode> di = d->owner();
    if (!di) continue;
    std::unique_lock<Mutex> lock;
    if (d.get() != &top) lock = std::unique_lock<Mutex>(di->mutex);  // parent before child
    if (!d->synced) {
      LOG_DEBUG("ino:{} ignore not synced dir ", di->inodeno);
      continue;
    }
    for (std::shared_ptr<Dir>& sub : finishOne(*d, *di, T)) queue.push_back(std::move(sub));
  }
}

}  // namespace

void genDentries(Dir& d, const std::map<std::string, FTreeNode, std::less<>>* nodes) {
  if (nodes == nullptr) return;
  std::shared_ptr<Inode> self = d.owner();
  if (!self) return;
  LOG_DEBUG("mark dir synced ino:{}", self->inodeno);
  d.synced = true;
  for (const auto& [name, node] : *nodes) {
    // The directory's own object comes back as a node without a name: no entry for it.
    if (name.empty()) continue;
    std::shared_ptr<Dentry> e = d.dentries.get(name);
    if (node.typ == FTreeDir) {
      std::shared_ptr<Inode> child = e ? e->inode : d.makeAddChild(name, true);
      MutexLock lock(child->mutex);
      if (child->dir) genDentries(*child->dir, node.children.empty() ? nullptr : &node.children);
    } else if (e) {
      e->inode->update(node.oinfo);
    } else {
      d.makeAddChild(name, false)->update(node.oinfo);
    }
    d.dentries.get(name)->synced = true;
  }
}

Error Dir::readdir(DirOffset off, const DirFiller& cb) {
  std::shared_ptr<Inode> self = owner();
  if (!self) return ErrENOENT;
  // ".." shows this directory's own attributes.
  if (off == 0) {
    Dentry dot(".", self, weak_from_this());
    dot.offset = 1;
    cb(dot);
    off = 1;
  }
  if (off == 1) {
    Dentry dotdot("..", self, weak_from_this());
    dotdot.offset = 2;
    cb(dotdot);
    off = 2;
  }
  {
    MutexLock lock(self->mutex);
    if (isComplete()) {
      readdirCache(off, cb);
      return {};
    }
  }
  return readdirFromOsV2(off, cb);
}

Error Dir::readdirFromOsV2(DirOffset off, const DirFiller& cb) {
  std::shared_ptr<Inode> self = owner();
  if (!self) return ErrENOENT;
  const std::string prefix = getFullPathWithSlash();
  // Held across the store requests: lookups and creates in this directory wait for the end.
  MutexLock lock(self->mutex);
  for (;;) {
    ListFileTreeRequest req;
    req.prefix = prefix;
    req.max = kListPageSize;
    req.marker = listMarker;
    LOG_DEBUG("readdir_from_os_v2 prefix={}", prefix);
    Result<ListFileTreeResp> page = fs_.osal().listFileTree(req);
    if (!page.ok()) {
      // listMarker stays: the next listing resumes with this page.
      LOG_ERROR("readdir_from_os_v2 prefix={} error {}", prefix, page.err);
      return page.err;
    }
    genDentries(*this, &page.value.fTree.children);
    if (!page.value.isTrunc) {
      listMarker.clear();
      break;
    }
    if (!MarkerMovesOn(listMarker, page.value.marker)) {
      // Asking on would bring the same page again, for ever, with the lock held. The next
      // listing starts over: the directory stays incomplete.
      LOG_ERROR(
          "readdir ino:{} dir \"/{}\": page truncated without a new marker (sent \"{}\", got "
          "\"{}\"), listing ends",
          self->inodeno, prefix, listMarker, page.value.marker);
      listMarker.clear();
      clearComplete();
      return ErrEIO;
    }
    listMarker = page.value.marker;
    LOG_DEBUG("readdir is trunc {}", listMarker);
    clearComplete();
  }
  finishListing(*this, AddSaturated(fs_.now(), fs_.config().dcache_ttl));
  readdirCache(off, cb);
  return {};
}

bool Dir::readdirCache(DirOffset off, const DirFiller& cb) {
  if (!readdir_cache) {
    LOG_ERROR("readdirCache cache is null");
    return false;
  }
  const std::vector<std::shared_ptr<Dentry>>& cache = *readdir_cache;
  auto it =
      std::lower_bound(cache.begin(), cache.end(), off,
                       [](const std::shared_ptr<Dentry>& d, DirOffset o) { return d->offset < o; });
  if (it == cache.end()) return false;
  LOG_DEBUG("readdirCache off={}, cache_size={}", off, cache.size());
  for (; it != cache.end(); ++it) {
    size_t pos = static_cast<size_t>(it - cache.begin());
    LOG_DEBUG("readdirCache No.{}", pos);
    if (cb(**it)) {
      LOG_DEBUG("readdirCache No.{} cb notify full", pos);
      return true;
    }
  }
  return false;
}

}  // namespace veskfs

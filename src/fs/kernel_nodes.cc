/*
 * A mutex-guarded map from inode number to a strong reference and a lookup count: add raises the
 * count, forget lowers it and drops the entry, and find hands out a reference of its own that
 * outlives a later forget.
 */
#include "fs/kernel_nodes.h"

#include "common/logger.h"
#include "fs/inode.h"

namespace veskfs {

void KernelNodes::add(const std::shared_ptr<Inode>& inode) {
  if (inode->inodeno == kRootInodeID) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The first lookup creates an empty node here, so the reference is stored once and later calls
  // only count.
  Node& n = nodes_[inode->inodeno];
  if (!n.inode) n.inode = inode;
  ++n.lookups;
}

void KernelNodes::forget(InodeID ino, uint64_t n) {
  std::shared_ptr<Inode> gone;  // freed outside the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return;
    // With 3 lookups, forgetting 2 leaves 1; an n equal to or above the count erases the entry, so
    // the unsigned subtraction cannot wrap.
    if (it->second.lookups > n) {
      it->second.lookups -= n;
      return;
    }
    gone = std::move(it->second.inode);
    nodes_.erase(it);
  }
  LOG_DEBUG("forget ino:{}", ino);
}

std::shared_ptr<Inode> KernelNodes::find(InodeID ino) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(ino);
  return it == nodes_.end() ? nullptr : it->second.inode;
}

uint64_t KernelNodes::count(InodeID ino) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(ino);
  return it == nodes_.end() ? 0 : it->second.lookups;
}

size_t KernelNodes::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodes_.size();
}

}  // namespace veskfs

// KernelNodes: the inodes the kernel holds node ids of, with the kernel's lookup count of
// each. Every entry reply (lookup, create, mkdir, mknod, symlink, a readdirplus entry) adds
// one; `forget` takes the kernel's count off, and at 0 the inode is let go. The file tree may
// forget an inode earlier (its name was removed or replaced); the kernel may still ask about
// it (fstat of an open file, a cached entry) and gets the inode it was given.
//
// Node ids are our inode numbers (never reused, so the generation is always 0); the root is
// always known and never counted.
//
// Threads: any; one mutex, a leaf (entries are added under directory locks).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "fs/fs_types.h"

namespace veskfs {

class Inode;

class KernelNodes {
 public:
  // Counts one more lookup of the inode.
  void add(const std::shared_ptr<Inode>& inode);
  // Takes n lookups off; the inode goes at 0.
  void forget(InodeID ino, uint64_t n);
  // The inode of a node id, or none.
  std::shared_ptr<Inode> find(InodeID ino) const;
  // The kernel's lookup count of a node id (0 when unknown).
  uint64_t count(InodeID ino) const;
  size_t size() const;

 private:
  struct Node {
    std::shared_ptr<Inode> inode;
    uint64_t lookups = 0;
  };
  mutable std::mutex mutex_;
  std::unordered_map<InodeID, Node> nodes_;  // GUARDED_BY(mutex_)
};

}  // namespace veskfs

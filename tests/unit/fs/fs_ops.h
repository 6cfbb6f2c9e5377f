// Small calls shared by the fs core and integration tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fs/dir.h"
#include "fs/inode.h"
#include "fs/ops.h"
#include "fs/veskfs.h"

namespace veskfs::testing {

inline Result<std::shared_ptr<Inode>> LookupIn(Veskfs& fs, InodeID parent,
                                               const std::string& name) {
  LookUpInodeOp op;
  op.Parent = parent;
  op.Name = name;
  Error err = fs.lookUpInode(op);
  return {op.inode, err};
}

// The names of a directory listing after "." and "..".
inline Result<std::vector<std::string>> ListNames(Inode& dir) {
  Result<std::vector<std::string>> out;
  out.err = dir.getDir()->readdir(2, [&](const Dentry& d) {
    out.value.push_back(d.name);
    return false;
  });
  return out;
}

}  // namespace veskfs::testing

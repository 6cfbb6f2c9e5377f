// The odd-name round trip of the file tree core, shared by the tests on the in-memory store
// and on vesk-store: every name of FsOddNames() made, found, listed, renamed and removed, and
// found again by a second file system over the same store, so the names have come back from
// the store's own listing rather than from a cache.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/dir.h"
#include "fs/inode.h"
#include "fs/ops.h"
#include "fs/veskfs.h"
#include "support/odd_names.h"
#include "unit/fs/fs_ops.h"

namespace veskfs::testing {

inline std::set<std::string> NameSet(Inode& dir) {
  Result<std::vector<std::string>> r = ListNames(dir);
  EXPECT_TRUE(r.ok()) << r.err.message();
  return {r.value.begin(), r.value.end()};
}

// The odd names a file system holds: the longer ones are refused (ENAMETOOLONG), and the
// rename below adds a byte.
inline std::vector<OddName> FsOddNames() {
  std::vector<OddName> out;
  for (OddName& n : OddNames()) {
    if (n.name.size() < 255) out.push_back(std::move(n));
  }
  return out;
}

// make: a fresh file system over the store under test, with nothing cached.
inline void CheckOddNameRoundTrips(const std::function<std::unique_ptr<Veskfs>()>& make) {
  std::unique_ptr<Veskfs> fs = make();
  const InodeID root = fs->getRoot()->inodeno;
  std::set<std::string> names;
  for (const auto& [what, name] : FsOddNames()) {
    SCOPED_TRACE(what);
    MkDirOp dir{.Parent = root, .Name = name, .Mode = 0755};
    ASSERT_TRUE(fs->mkDir(dir).ok());
    MkNodeOp file{.Parent = dir.inode->inodeno, .Name = name, .Mode = 0644};
    ASSERT_TRUE(fs->mkNode(file).ok());
    EXPECT_EQ(LookupIn(*fs, root, name).value, dir.inode);
    names.insert(name);
  }
  EXPECT_EQ(NameSet(*fs->getRoot()), names);

  // Nothing cached: lookups and listings go to the store.
  fs = make();
  EXPECT_EQ(NameSet(*fs->getRoot()), names);
  for (const auto& [what, name] : FsOddNames()) {
    SCOPED_TRACE(what);
    Result<std::shared_ptr<Inode>> dir = LookupIn(*fs, root, name);
    ASSERT_TRUE(dir.ok()) << dir.err.message();
    EXPECT_TRUE(dir.value->isDir());
    EXPECT_EQ(NameSet(*dir.value), std::set<std::string>{name});
    RenameOp mv{dir.value->inodeno, name, dir.value->inodeno, name + "~"};
    ASSERT_TRUE(fs->rename(mv).ok());
  }

  fs = make();
  for (const auto& [what, name] : FsOddNames()) {
    SCOPED_TRACE(what);
    Result<std::shared_ptr<Inode>> dir = LookupIn(*fs, root, name);
    ASSERT_TRUE(dir.ok()) << dir.err.message();
    EXPECT_EQ(NameSet(*dir.value), std::set<std::string>{name + "~"});
    UnlinkOp rm{.Parent = dir.value->inodeno, .Name = name + "~"};
    ASSERT_TRUE(fs->unlink(rm).ok());
    RmDirOp rmdir{.Parent = root, .Name = name};
    ASSERT_TRUE(fs->rmDir(rmdir).ok());
  }
  fs = make();
  EXPECT_TRUE(NameSet(*fs->getRoot()).empty());
}

// Names that are not UTF-8 are refused as new names (mkdir, create, rename target) with
// EINVAL before anything is sent; a rename leaves its source where it was.
inline void CheckUnlistableNamesAreRefused(Veskfs& fs) {
  const InodeID root = fs.getRoot()->inodeno;
  MkNodeOp keep{.Parent = root, .Name = "keep", .Mode = 0644};
  ASSERT_TRUE(fs.mkNode(keep).ok());
  for (const auto& [what, name] : NotUtf8Names()) {
    SCOPED_TRACE(what);
    MkDirOp dir{.Parent = root, .Name = name, .Mode = 0755};
    EXPECT_EQ(fs.mkDir(dir), ErrEINVAL);
    MkNodeOp node{.Parent = root, .Name = name, .Mode = 0644};
    EXPECT_EQ(fs.mkNode(node), ErrEINVAL);
    CreateFileOp create{.Parent = root, .Name = name, .Mode = 0644, .ForWrite = true};
    EXPECT_EQ(fs.createFile(create), ErrEINVAL);
    RenameOp mv{root, "keep", root, name};
    EXPECT_EQ(fs.rename(mv), ErrEINVAL);
    EXPECT_EQ(LookupIn(fs, root, name).err, ErrENOENT);
  }
  EXPECT_EQ(NameSet(*fs.getRoot()), std::set<std::string>{"keep"});
}

}  // namespace veskfs::testing

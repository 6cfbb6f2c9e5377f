// A directory known whole (listed completely, or made by this volume) answers misses from
// memory and stays whole across this volume's own changes, until dcache_timeout; every way
// the mark must go is checked too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <span>
#include <string>

#include "fs/ops.h"
#include "unit/fs/fs_fixture.h"

namespace veskfs::testing {
namespace {

using std::chrono::seconds;

class CompleteDirTest : public FsTest {
 protected:
  // "d" with one file, listed: complete.
  std::shared_ptr<Inode> ListedDir() {
    Put("d/", "");
    Put("d/a", "x");
    std::shared_ptr<Inode> d = Resolve("d");
    EXPECT_EQ(Names(d), std::vector<std::string>{"a"});
    mem->ResetCalls();
    return d;
  }
  LookUpInodeOp LookupOp(InodeID parent, const std::string& name) {
    LookUpInodeOp op{.Parent = parent, .Name = name};
    EXPECT_EQ(fs->lookUpInode(op), ErrENOENT);
    return op;
  }
};

TEST_F(CompleteDirTest, MissIsAnsweredFromMemoryAsANegativeEntry) {
  cfg.entry_ttl = seconds(1);
  Start();
  std::shared_ptr<Inode> d = ListedDir();
  LookUpInodeOp op = LookupOp(d->inodeno, "new");
  EXPECT_EQ(StoreCalls(), 0u);
  EXPECT_TRUE(op.Negative);
  EXPECT_GT(op.EntryExp, clock.now());
  // Never beyond the mark: a directory with a short dcache_timeout bounds the entry time.
  cfg.dcache_ttl = std::chrono::milliseconds(10);
  cfg.entry_ttl = seconds(60);
  Start();
  d = ListedDir();
  op = LookupOp(d->inodeno, "new");
  EXPECT_TRUE(op.Negative);
  EXPECT_LE(op.EntryExp, clock.now() + std::chrono::milliseconds(10));
  // A directory not known whole asks the store, and the answer is no negative entry.
  op = LookupOp(kRootInodeID, "new");
  EXPECT_FALSE(op.Negative);
  EXPECT_EQ(Calls(AlOp::headFile), 2u);
}

// The requests of one new name of each form in a complete directory: its one PUT.
TEST_F(CompleteDirTest, CreationInACompleteDirectorySendsNoProbes) {
  struct Case {
    std::string what;
    std::function<bool(InodeID, const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"file",
       [&](InodeID p, const std::string& n) {
         MkNodeOp op{.Parent = p, .Name = n, .Mode = 0644};
         return fs->mkNode(op).ok();
       }},
      {"directory",
       [&](InodeID p, const std::string& n) {
         MkDirOp op{.Parent = p, .Name = n, .Mode = 0755};
         return fs->mkDir(op).ok();
       }},
      {"symbolic link",
       [&](InodeID p, const std::string& n) {
         SymlinkOp op{.Parent = p, .Name = n, .Target = "t"};
         return fs->createSymlink(op).ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    std::shared_ptr<Inode> d = ListedDir();
    LookupOp(d->inodeno, "new");  // what the host asks first
    ASSERT_TRUE(c.make(d->inodeno, "new"));
    EXPECT_EQ(Calls(AlOp::putBlob), 1u);
    EXPECT_EQ(StoreCalls(), 1u);
    EXPECT_TRUE(Has(c.what == "directory" ? "d/new/" : "d/new"));
  }
}

TEST_F(CompleteDirTest, OwnCreationsAndRemovalsKeepTheMark) {
  std::shared_ptr<Inode> d = ListedDir();
  std::vector<Listed> before = ListAll(d);
  MkNode(d->inodeno, "b");
  std::shared_ptr<Inode> sub = MkDir(d->inodeno, "sub");
  UnlinkOp un{.Parent = d->inodeno, .Name = "a", .UnlinkCache = true};
  ASSERT_TRUE(fs->unlink(un).ok());
  ASSERT_TRUE(Rename(d->inodeno, "b", d->inodeno, "c").ok());
  mem->ResetCalls();
  EXPECT_EQ(Names(d), (std::vector<std::string>{"sub", "c"}));  // new names come last
  EXPECT_EQ(Lookup(d->inodeno, "a").err, ErrENOENT);
  EXPECT_EQ(Lookup(d->inodeno, "b").err, ErrENOENT);
  EXPECT_TRUE(Lookup(d->inodeno, "c").ok());
  // The new directory is complete and empty.
  EXPECT_TRUE(Names(sub).empty());
  EXPECT_EQ(Lookup(sub->inodeno, "x").err, ErrENOENT);
  EXPECT_EQ(StoreCalls(), 0u);
  // Offsets handed out stay good: resuming after "sub" gives only what follows it.
  std::vector<Listed> all = ListAll(d);
  ASSERT_EQ(all.size(), 4u);
  std::vector<Listed> rest = ListAll(d, all[2].offset + 1);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].name, "c");
  // rmdir and mkdir again: an empty, complete directory that knows nothing of the old one.
  MkNode(sub->inodeno, "x");
  UnlinkOp ux{.Parent = sub->inodeno, .Name = "x", .UnlinkCache = true};
  ASSERT_TRUE(fs->unlink(ux).ok());
  RmDirOp rm{.Parent = d->inodeno, .Name = "sub", .RmCache = true};
  ASSERT_TRUE(fs->rmDir(rm).ok());
  EXPECT_EQ(Lookup(d->inodeno, "sub").err, ErrENOENT);
  mem->ResetCalls();
  std::shared_ptr<Inode> again = MkDir(d->inodeno, "sub");
  EXPECT_NE(again, sub);
  EXPECT_TRUE(Names(again).empty());
  EXPECT_EQ(Calls(AlOp::putBlob), 1u);
  EXPECT_EQ(StoreCalls(), 1u);
}

// Many own changes, renames onto taken names among them: the listing cache keeps every name
// once, with offsets that rise.
TEST_F(CompleteDirTest, ManyOwnChangesListEachNameOnce) {
  std::shared_ptr<Inode> d = ListedDir();
  std::set<std::string> want{"a"};
  for (int i = 0; i < 200; ++i) {
    MkNode(d->inodeno, "f" + std::to_string(i));
    want.insert("f" + std::to_string(i));
  }
  for (int i = 0; i < 200; i += 2) {
    UnlinkOp un{.Parent = d->inodeno, .Name = "f" + std::to_string(i), .UnlinkCache = true};
    ASSERT_TRUE(fs->unlink(un).ok());
    want.erase("f" + std::to_string(i));
  }
  ASSERT_TRUE(Rename(d->inodeno, "f1", d->inodeno, "f3").ok());  // onto a taken name
  ASSERT_TRUE(Rename(d->inodeno, "f5", d->inodeno, "f0").ok());  // onto a freed one
  want.erase("f1");
  want.erase("f5");
  want.insert("f0");
  std::vector<Listed> all = ListAll(d);
  std::vector<std::string> names;
  for (size_t i = 2; i < all.size(); ++i) {  // after "." and ".."
    names.push_back(all[i].name);
    if (i > 2) {
      EXPECT_LT(all[i - 1].offset, all[i].offset);
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, std::vector<std::string>(want.begin(), want.end()));
}

// Another client's name shows once the mark lapses, not before.
TEST_F(CompleteDirTest, OtherClientsNamesShowAfterTheMarkLapses) {
  std::shared_ptr<Inode> d = ListedDir();
  Put("d/theirs", "y");
  EXPECT_EQ(Lookup(d->inodeno, "theirs").err, ErrENOENT);
  MkNode(d->inodeno, "mine");  // own changes do not stretch the mark
  clock.advance(cfg.dcache_ttl + seconds(1));
  EXPECT_TRUE(Lookup(d->inodeno, "theirs").ok());
  EXPECT_EQ(Names(d), (std::vector<std::string>{"a", "mine", "theirs"}));
}

TEST_F(CompleteDirTest, NewDirectoryIsCompleteOnlyWhenNothingIsBelowIt) {
  // mkdir in a directory not known whole asks, beside its write, what is below the key.
  std::shared_ptr<Inode> empty = MkDir(kRootInodeID, "empty");
  EXPECT_EQ(Calls(AlOp::putBlob), 1u);
  EXPECT_EQ(Calls(AlOp::listObjects), 1u);
  mem->ResetCalls();
  EXPECT_EQ(Lookup(empty->inodeno, "x").err, ErrENOENT);
  EXPECT_EQ(StoreCalls(), 0u);
  // Keys another client put below the name (a virtual directory) are found.
  for (bool failList : {false, true}) {
    SCOPED_TRACE(failList);
    cfg.disable_check_vdir = true;  // so the host's lookup did not see the directory
    Start();
    Put("v/x", "x");
    if (failList) {
      Put("w/", "");
      mem->Remove("v/x");
      mem->FailCall(AlOp::listObjects, 1, ErrEIO);  // no answer is no proof of emptiness
    }
    std::shared_ptr<Inode> v = MkDir(kRootInodeID, "v");
    ASSERT_NE(v, nullptr);
    if (failList) Put("v/late", "x");
    EXPECT_EQ(Names(v), std::vector<std::string>{failList ? "late" : "x"});
  }
}

TEST_F(CompleteDirTest, TheMarkGoesWhenTheCacheIsNoLongerWhole) {
  struct Case {
    std::string what;
    std::function<void(const std::shared_ptr<Inode>&)> act;
  };
  const std::vector<Case> cases = {
      {"the mark lapses", [&](auto&) { clock.advance(cfg.dcache_ttl + seconds(1)); }},
      {"a removal that keeps the cache's entry",
       [&](auto& d) {
         UnlinkOp op{.Parent = d->inodeno, .Name = "a"};
         ASSERT_TRUE(fs->unlink(op).ok());
       }},
      {"a listing cut off by a failed page", [&](auto& d) {
         clock.advance(cfg.dcache_ttl + seconds(1));
         for (int i = 0; i < 1200; ++i) Put("d/f" + std::to_string(i), "x");
         mem->FailCall(AlOp::listFileTree, 2, ErrEIO);
         Error err;
         ListAll(d, 0, &err);
         EXPECT_EQ(err, ErrEIO);
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    std::shared_ptr<Inode> d = ListedDir();
    c.act(d);
    mem->ResetCalls();
    Put("d/theirs", "y");
    EXPECT_TRUE(Lookup(d->inodeno, "theirs").ok());
    EXPECT_GT(StoreCalls(), 0u);
  }
}

// With the alternative listing a subdirectory whose keys the parent's reply carried is
// complete too; the other listing switches leave the mark as it is.
TEST_F(CompleteDirTest, ListingSwitches) {
  for (int sw = 0; sw < 3; ++sw) {
    SCOPED_TRACE(sw);
    cfg = FSConfig{};
    cfg.Bucket = "bucket";
    cfg.enable_get_file_list = sw == 0;
    cfg.skip_ne_dir_lookup = sw == 1;
    cfg.disable_check_vdir = sw == 2;
    Start();
    Put("d/", "");
    Put("d/s/", "");
    Put("d/s/deep", "x");
    Put("d/v/x", "x");  // a directory implied by a deeper key
    std::shared_ptr<Inode> d = Resolve("d");
    EXPECT_EQ(Names(d), (std::vector<std::string>{"s", "v"}));
    mem->ResetCalls();
    EXPECT_EQ(Lookup(d->inodeno, "photo.jpg").err, ErrENOENT);
    EXPECT_EQ(Lookup(d->inodeno, "new").err, ErrENOENT);
    EXPECT_EQ(StoreCalls(), 0u);
    std::shared_ptr<Inode> s = d->getDir()->cached("s");
    ASSERT_NE(s, nullptr);
    mem->ResetCalls();
    EXPECT_EQ(Lookup(s->inodeno, "new").err, ErrENOENT);
    EXPECT_EQ(StoreCalls() == 0, cfg.enable_get_file_list);
  }
}

// The whole life of a small file in a directory known whole: the empty object at create and
// the upload at close, nothing else.
TEST_F(CompleteDirTest, SmallFileCycleCostsOnePut) {
  std::shared_ptr<Inode> d = ListedDir();
  LookupOp(d->inodeno, "f");
  CreateFileOp create{.Parent = d->inodeno, .Name = "f", .Mode = 0644, .ForWrite = true};
  ASSERT_TRUE(fs->createFile(create).ok());
  const std::string data(4096, 'x');
  WriteFileOp w{.Handle = create.handle, .Offset = 0, .Data = std::span<const char>(data)};
  ASSERT_TRUE(fs->writeFile(w).ok());
  FlushFileOp flush{.Handle = create.handle};
  ASSERT_TRUE(fs->flushFile(flush).ok());
  ReleaseFileHandleOp release{.Handle = create.handle};
  ASSERT_TRUE(fs->releaseFileHandle(release).ok());
  EXPECT_EQ(Get("d/f")->data, data);
  EXPECT_EQ(Calls(AlOp::putBlob), 1u);  // the upload at close stores the new object
  EXPECT_EQ(StoreCalls(), 1u);
}

}  // namespace
}  // namespace veskfs::testing

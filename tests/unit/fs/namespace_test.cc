// Namespace operations by inode number: numbering, mkdir and create with their metadata,
// rmdir, unlink, owner and mode changes, trimming.
#include <gtest/gtest.h>

#include "fs/fh.h"
#include "fs/ops.h"
#include "unit/fs/fs_fixture.h"

namespace veskfs::testing {
namespace {

using std::chrono::seconds;

// The tests pass operation structs to the file system, naming files by inode number or by parent
// number and name, and read results such as an inode or a handle back from the same struct. They
// then compare up to three views of one change: the object and its metadata in the store, the
// attributes of the cached inode, and the number of store calls spent. A refused write must leave
// the cached attributes as they were. Names removed with the cache flag set lose their inode
// number, while a pointer still held keeps its key.
class NamespaceTest : public FsTest {};

TEST_F(NamespaceTest, NumbersAndStatFS) {
  EXPECT_EQ(fs->getRoot()->inodeno, kRootInodeID);
  EXPECT_EQ(fs->getRoot()->mode.load(), kRootMode);
  EXPECT_EQ(fs->getRoot()->uid.load(), 1000u);
  // New inodes are numbered upwards from 2 in the order they are made, handles from 0.
  EXPECT_EQ(MkDir(kRootInodeID, "a")->inodeno, 2u);
  EXPECT_EQ(MkNode(kRootInodeID, "b")->inodeno, 3u);

  CreateFileOp c1{.Parent = kRootInodeID, .Name = "c1", .Mode = 0644};
  CreateFileOp c2{.Parent = kRootInodeID, .Name = "c2", .Mode = 0644};
  c2.ForWrite = true;
  ASSERT_TRUE(fs->createFile(c1).ok());
  ASSERT_TRUE(fs->createFile(c2).ok());
  EXPECT_EQ(c1.handle, 0u);
  EXPECT_EQ(c2.handle, 1u);
  // Only an open for writing takes a write reference; the handle of c1 leaves the count at 0.
  EXPECT_EQ(c1.inode->getWRef(), 0);
  EXPECT_EQ(c2.inode->getWRef(), 1);
  EXPECT_TRUE(fs->getFh(1)->forWrite);
  EXPECT_EQ(c2.inode->fhs.load(), 1);
  EXPECT_EQ(c2.inode->ref.load(), 1);

  StatFSOp st;
  EXPECT_TRUE(fs->statFS(st).ok());
  EXPECT_EQ(st.BlockSize, 4096u);
  // 2^38 blocks of 4096 bytes are 2^50 bytes, 1 PiB, and all of it is reported free although files
  // were just created.
  EXPECT_EQ(st.Blocks, 274877906944ull);
  EXPECT_EQ(st.BlocksFree, 274877906944ull);
  EXPECT_EQ(st.BlocksAvailable, 274877906944ull);
  EXPECT_EQ(st.IoSize, 1048576u);
  EXPECT_EQ(st.Inodes, 1000000000ull);
}

TEST_F(NamespaceTest, MkDirWritesTheCallersOwnerTheGivenModeAndTheTime) {
  cfg.prefix = "pfx/";
  Start();
  // Metadata holds the mode as decimal text with the directory flag in it: 0x80000000 + 0750 is
  // 2147483648 + 488 = 2147484136.
  std::shared_ptr<Inode> a = MkDir(kRootInodeID, "a", kModeDirFlag | 0750);
  std::optional<MemAl::Object> obj = Get("a/");
  ASSERT_TRUE(obj);
  // Without a caller: the parent's owner.
  EXPECT_EQ(obj->meta, (std::map<std::string, std::string>{{"fsgid", "100"},
                                                           {"fsmtime", "1700000000.000000000"},
                                                           {"fsperm", "2147484136"},
                                                           {"fsuid", "1000"}}));
  EXPECT_EQ(a->mode.load(), kModeDirFlag | 0750);
  EXPECT_EQ(a->uid.load(), 1000u);
  mem->ResetCalls();
  EXPECT_EQ(Resolve("a"), a);
  // Unlike a newly created file, a new directory is not served from the cache: this walk asks for
  // both forms again, and the mode read back must still be 0750.
  EXPECT_EQ(Calls(AlOp::headFile), 2u);
  EXPECT_EQ(a->mode.load(), kModeDirFlag | 0750);

  // By carries the user and group of the caller, which win over the parent's owner 1000 and 100.
  MkDirOp op{.Parent = a->inodeno, .Name = "b", .Mode = kModeDirFlag | 0700, .By = {7, 8}};
  ASSERT_TRUE(fs->mkDir(op).ok());
  EXPECT_EQ(Get("a/b/")->meta["fsuid"], "7");
  EXPECT_EQ(Get("a/b/")->meta["fsgid"], "8");
  EXPECT_EQ(op.inode->uid.load(), 7u);
  EXPECT_EQ(op.inode->gid.load(), 8u);
  EXPECT_EQ(op.inode->getFullPath(), "a/b");
}

TEST_F(NamespaceTest, MkDirFailures) {
  mem->FailCall(AlOp::putBlob, 1, Error::New("refused"));
  MkDirOp op{.Parent = kRootInodeID, .Name = "a", .Mode = 0755};
  // The store's own message is lost here: mkDir and createFile turn a failed write into EIO,
  // whereas setInodeAttributes hands the store's error on.
  EXPECT_EQ(fs->mkDir(op), ErrEIO);
  MkDirOp missing{.Parent = 42, .Name = "a", .Mode = 0755};
  EXPECT_EQ(fs->mkDir(missing), ErrENOENT);
  std::shared_ptr<Inode> f = MkNode(kRootInodeID, "f");
  MkDirOp underFile{.Parent = f->inodeno, .Name = "a", .Mode = 0755};
  EXPECT_EQ(fs->mkDir(underFile), ErrENOTDIR);
}

TEST_F(NamespaceTest, CreateWritesOnlyTheModeAndIsValidAtOnce) {
  // 0100644 is a regular file's type plus 0644; just the permission part is stored, 0644 being 420
  // in decimal.
  std::shared_ptr<Inode> f = MkNode(kRootInodeID, "f", 0100644);
  std::optional<MemAl::Object> obj = Get("f");
  ASSERT_TRUE(obj);
  // The type bits of a regular file are not stored; without a caller no owner is written.
  EXPECT_EQ(obj->meta, (std::map<std::string, std::string>{{"fsmtime", "1700000000.000000000"},
                                                           {"fsperm", "420"}}));
  EXPECT_EQ(f->size(), 0u);
  EXPECT_EQ(f->mode.load() & kModePermMask, 0644u);
  EXPECT_EQ(f->uid.load(), 1000u);
  EXPECT_EQ(f->storage_class.load(), kStorageStandard);
  EXPECT_EQ(f->ctime.load(), f->mtime.load());
  mem->ResetCalls();
  EXPECT_EQ(Resolve("f"), f);  // a new empty file is valid for the full time
  EXPECT_EQ(StoreCalls(), 0u);

  // An existing name is returned as it is; nothing is written.
  Put("g", "data");
  mem->ResetCalls();
  // The mode 0600 asked for is not applied, since g is already in the store; the size 4 shows that
  // the existing object was taken.
  MkNodeOp again{.Parent = kRootInodeID, .Name = "g", .Mode = 0600};
  ASSERT_TRUE(fs->mkNode(again).ok());
  EXPECT_EQ(again.inode->size(), 4u);
  EXPECT_EQ(Calls(AlOp::putBlob), 0u);

  // A mode with the directory flag makes a directory object.
  std::shared_ptr<Inode> d = MkNode(kRootInodeID, "d", kModeDirFlag | 0755);
  EXPECT_TRUE(d->isDir());
  EXPECT_TRUE(Has("d/"));
}

// A caller whose path walk has just found the name missing spares the store the same probes;
// a valid cached entry is still taken as it is.
TEST_F(NamespaceTest, CreateAfterAFreshMissAsksOnlyTheCache) {
  // Not opened for writing: the create itself stores the object.
  CreateFileOp op{.Parent = kRootInodeID, .Name = "f", .Mode = 0644, .Probed = true};
  ASSERT_TRUE(fs->createFile(op).ok());
  EXPECT_EQ(Calls(AlOp::headFile) + Calls(AlOp::listObjects), 0u);
  EXPECT_EQ(Calls(AlOp::putBlob), 1u);
  EXPECT_TRUE(Has("f"));

  mem->ResetCalls();
  // Probed spares the store, not the cache: f is still valid there, so the same inode comes back
  // and no object is written over it.
  MkNodeOp again{.Parent = kRootInodeID, .Name = "f", .Mode = 0600, .Probed = true};
  ASSERT_TRUE(fs->mkNode(again).ok());
  EXPECT_EQ(again.inode, op.inode);
  EXPECT_EQ(StoreCalls(), 0u);
}

TEST_F(NamespaceTest, CreateFailures) {
  mem->FailCall(AlOp::putBlob, 1, Error::New("refused"));
  CreateFileOp op{.Parent = kRootInodeID, .Name = "f", .Mode = 0644};
  EXPECT_EQ(fs->createFile(op), ErrEIO);
  CreateFileOp missing{.Parent = 42, .Name = "f", .Mode = 0644};
  EXPECT_EQ(fs->createFile(missing), ErrENOENT);
  MkNodeOp node{.Parent = 42, .Name = "f", .Mode = 0644};
  EXPECT_EQ(fs->mkNode(node), ErrENOENT);
}

TEST_F(NamespaceTest, RmDir) {
  Put("empty/", "");
  Put("full/", "");
  Put("full/x", "x");
  Put("virtual/x", "x");
  std::shared_ptr<Inode> empty = Resolve("empty");
  Resolve("full");

  RmDirOp rm{.Parent = kRootInodeID, .Name = "empty", .RmCache = true};
  ASSERT_TRUE(fs->rmDir(rm).ok());
  EXPECT_FALSE(Has("empty/"));
  EXPECT_EQ(fs->getInode(empty->inodeno), nullptr);  // forgotten
  EXPECT_EQ(Lookup(kRootInodeID, "empty").err, ErrENOENT);

  mem->ResetCalls();
  RmDirOp full{.Parent = kRootInodeID, .Name = "full", .RmCache = true};
  EXPECT_EQ(fs->rmDir(full), ErrENOTEMPTY);
  EXPECT_EQ(Calls(AlOp::listObjects), 5u);  // asked again before giving up
  EXPECT_EQ(Calls(AlOp::deleteBlob), 0u);
  EXPECT_TRUE(Has("full/x"));

  // A cached directory whose objects are gone is removed without complaint.
  Put("gone/", "");
  Resolve("gone");
  mem->Remove("gone/");
  RmDirOp rmGone{.Parent = kRootInodeID, .Name = "gone", .RmCache = true};
  EXPECT_TRUE(fs->rmDir(rmGone).ok());

  // Neither the cache nor the store knows this name, so rmDir reports it, whereas unlink of an
  // unknown name succeeds.
  RmDirOp missing{.Parent = kRootInodeID, .Name = "nothing", .RmCache = false};
  EXPECT_EQ(fs->rmDir(missing), ErrENOENT);
}

TEST_F(NamespaceTest, RmDirOnCacheWithoutTheVirtualCheck) {
  cfg.disable_check_vdir = true;
  Start();
  std::shared_ptr<Inode> a = MkDir(kRootInodeID, "a");
  // The child x in the cache is what makes a non-empty: with the virtual check off rmDir sends no
  // listing, so it has no other evidence.
  MkNode(a->inodeno, "x");
  mem->ResetCalls();
  RmDirOp rm{.Parent = kRootInodeID, .Name = "a", .RmCache = true};
  EXPECT_EQ(fs->rmDir(rm), ErrENOTEMPTY);
  EXPECT_EQ(Calls(AlOp::listObjects), 0u);
}

TEST_F(NamespaceTest, Unlink) {
  Put("f", "data");
  std::shared_ptr<Inode> f = Resolve("f");
  // An open handle does not stop the unlink. It raises fhs to 1, which is logged when the inode is
  // trimmed, and the inode is dropped from the table all the same.
  std::shared_ptr<Fh> open = fs->makeAddFh(f);
  auto sink = Capture();
  UnlinkOp rm{.Parent = kRootInodeID, .Name = "f", .UnlinkCache = true};
  ASSERT_TRUE(fs->unlink(rm).ok());
  EXPECT_FALSE(Has("f"));
  EXPECT_EQ(fs->getInode(f->inodeno), nullptr);
  EXPECT_EQ(CountLines(*sink, "trimInode inode.fhs 1!=0"), 1);
  // The handle still knows which key its file had.
  EXPECT_EQ(open->inode->keyPath(), "f");

  UnlinkOp missing{.Parent = kRootInodeID, .Name = "never", .UnlinkCache = true};
  EXPECT_TRUE(fs->unlink(missing).ok());

  Put("d/", "");
  Resolve("d");
  mem->ResetCalls();
  UnlinkOp dir{.Parent = kRootInodeID, .Name = "d", .UnlinkCache = true};
  EXPECT_EQ(fs->unlink(dir), ErrEISDIR);
  EXPECT_EQ(Calls(AlOp::deleteBlob), 0u);

  Put("locked", "x");
  // The walk comes before Forbid, because a forbidden name cannot be looked up. The refusal then
  // meets the removal, and its EPERM is passed on unchanged.
  Resolve("locked");
  mem->Forbid("locked");
  UnlinkOp refused{.Parent = kRootInodeID, .Name = "locked", .UnlinkCache = true};
  EXPECT_EQ(fs->unlink(refused), SysError(EPERM));
}

TEST_F(NamespaceTest, TrimmingADirectoryForgetsItsSubtree) {
  std::shared_ptr<Inode> a = MkDir(kRootInodeID, "a");
  std::shared_ptr<Inode> b = MkDir(a->inodeno, "b");
  std::shared_ptr<Inode> c = MkNode(b->inodeno, "c");
  size_t before = fs->inodeCount();
  fs->tryToTrimInode(a);
  // a, b and c go together, hence 3. c still answers with its full path afterwards, though its
  // parents are no longer in the table.
  EXPECT_EQ(fs->inodeCount(), before - 3);
  EXPECT_EQ(fs->getInode(c->inodeno), nullptr);
  EXPECT_EQ(c->keyPath(), "a/b/c");
}

TEST_F(NamespaceTest, ChmodCopiesTheObjectOntoItselfKeepingOtherMetadata) {
  cfg.prefix = "pfx/";
  Start();
  Put("f", "content", {{"fsuid", "5"}, {"fsgid", "6"}, {"fsperm", "420"}, {"color", "blue"}});
  std::shared_ptr<Inode> f = Resolve("f");
  mem->ResetCalls();
  SetInodeAttributesOp op;
  op.Inode = f->inodeno;
  op.Mode = 0100700;
  ASSERT_TRUE(fs->setInodeAttributes(op).ok());
  EXPECT_EQ(Calls(AlOp::putBlob), 1u);
  std::optional<MemAl::Object> obj = Get("f");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->data, "content");
  // The copy changes the store's time: the time shown so far goes with it.
  EXPECT_EQ(obj->meta, (std::map<std::string, std::string>{{"color", "blue"},
                                                           {"fsgid", "6"},
                                                           {"fsmtime", "1700000000.000000000"},
                                                           {"fsperm", "448"},
                                                           {"fsuid", "5"}}));
  EXPECT_EQ(f->mode.load(), 0700u);
  EXPECT_EQ(f->uid.load(), 5u);

  SetInodeAttributesOp chown;
  chown.Inode = f->inodeno;
  chown.Uid = 11;
  chown.Gid = 12;
  ASSERT_TRUE(fs->setInodeAttributes(chown).ok());
  obj = Get("f");
  EXPECT_EQ(obj->meta["fsuid"], "11");
  EXPECT_EQ(obj->meta["fsgid"], "12");
  EXPECT_EQ(obj->meta["fsperm"], "448");
  EXPECT_EQ(f->uid.load(), 11u);
  EXPECT_EQ(f->gid.load(), 12u);
}

TEST_F(NamespaceTest, ChmodOfAVirtualDirectoryCreatesItsObject) {
  cfg.prefix = "pfx/";
  Start();
  Put("d/", "");
  std::shared_ptr<Inode> d = Resolve("d");
  // Remove takes the raw store key, prefix included, while Put and Get add the prefix themselves.
  // After the next Put the directory exists only through the key pfx/d/x.
  mem->Remove("pfx/d/");
  Put("d/x", "x");
  SetInodeAttributesOp op;
  op.Inode = d->inodeno;
  op.Mode = 0700;
  ASSERT_TRUE(fs->setInodeAttributes(op).ok());
  // The directory had no object of its own: the change created it.
  std::optional<MemAl::Object> obj = Get("d/");
  ASSERT_TRUE(obj);
  // With no old object to copy from, the new one carries the mode alone, without owner or time;
  // the directory flag is added to the 0700 that was asked for.
  EXPECT_EQ(obj->meta,
            (std::map<std::string, std::string>{{"fsperm", std::to_string(kModeDirFlag | 0700)}}));
  EXPECT_EQ(d->mode.load(), kModeDirFlag | 0700);

  // Now a copy of the existing object: the store finds it only under "/bucket/pfx/d/".
  op.Mode = 0750;
  ASSERT_TRUE(fs->setInodeAttributes(op).ok());
  EXPECT_EQ(Get("d/")->meta["fsperm"], std::to_string(kModeDirFlag | 0750));
}

TEST_F(NamespaceTest, SetattrRefusalsAndFailures) {
  SetInodeAttributesOp root;
  root.Inode = kRootInodeID;
  root.Mode = 0700;
  EXPECT_EQ(fs->setInodeAttributes(root), SysError(ENOTSUP));
  EXPECT_EQ(StoreCalls(), 0u);
  EXPECT_EQ(fs->getRoot()->mode.load(), kRootMode);

  Put("f", "data");
  std::shared_ptr<Inode> f = Resolve("f");
  SetInodeAttributesOp sizeOnly;
  sizeOnly.Inode = f->inodeno;
  // A size by itself leads to no store call and leaves the cached size at 4.
  sizeOnly.Size = 0;
  mem->ResetCalls();
  EXPECT_TRUE(fs->setInodeAttributes(sizeOnly).ok());
  EXPECT_EQ(StoreCalls(), 0u);
  EXPECT_EQ(f->size(), 4u);

  // A failed write leaves the attributes as the store has them.
  mem->FailCall(AlOp::putBlob, 1, Error::New("refused"));
  SetInodeAttributesOp chmod;
  chmod.Inode = f->inodeno;
  chmod.Mode = 0700;
  EXPECT_EQ(fs->setInodeAttributes(chmod).message(), "refused");
  EXPECT_EQ(f->mode.load(), kDefaultPerm);  // the object has no mode of its own

  // A file whose object is gone gives ENOENT; a directory in that state, as in the test before,
  // gets a new object instead.
  mem->Remove("f");
  EXPECT_EQ(fs->setInodeAttributes(chmod), ErrENOENT);
  SetInodeAttributesOp unknown;
  unknown.Inode = 999;
  EXPECT_EQ(fs->setInodeAttributes(unknown), ErrENOENT);
}

}  // namespace
}  // namespace veskfs::testing

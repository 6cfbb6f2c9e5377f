// The namespace operations against vesk-store through ZorbAL and the prefix wrapper: the
// store's own listing, copy and rename behaviour meets the file tree's assumptions.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/config.h"
#include "common/perf_counter.h"
#include "data/cacher.h"
#include "fs/dir.h"
#include "fs/inode.h"
#include "fs/ops.h"
#include "fs/veskfs.h"
#include "storage/byte_stream.h"
#include "storage/vesk_al_wrapper.h"
#include "storage/zorb_al.h"
#include "support/store_process.h"
#include "unit/fs/fs_ops.h"

namespace veskfs {
namespace {

class FsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    ASSERT_TRUE(store_.ok()) << store_.error().message();
    Start();
  }

  void Start() {
    fs.reset();
    cacher.reset();
    cfg.Bucket = store_.bucket();
    cfg.prefix = "pfx/";
    cfg.uid = 1000;
    cfg.gid = 100;
    StorageConfig sc;
    sc.access_key = store_.access_key();
    sc.secret_key = store_.secret_key();
    sc.endpoint = store_.endpoint();
    sc.prefix = cfg.prefix;
    sc.retry = 1;
    sc.enable_get_file_list = cfg.enable_get_file_list;
    sc.version = "test";
    al = std::make_unique<VeskAlWarpper>(std::make_unique<ZorbAL>(cfg.Bucket, perf), cfg.prefix);
    ASSERT_TRUE(al->init(sc).ok());
    cacher = std::make_unique<Cacher>(al.get(), CacherOptions{});
    fs = std::make_unique<Veskfs>(*al, *cacher, cfg, perf);
  }

  // Writes through the wrapper, so the key gets the configured prefix.
  void Put(const std::string& key, const std::string& data = "",
           std::map<std::string, std::string> meta = {}) {
    BytesReader body(data);
    PutBlobRequest req;
    req.buf = &body;
    req.key = key;
    req.metaData = std::move(meta);
    ASSERT_TRUE(al->putBlob(req).ok()) << key;
  }
  Result<HeadFileReply> Head(const std::string& key) {
    HeadFileRequest req{key};
    return al->headFile(req);
  }
  Result<std::shared_ptr<Inode>> Lookup(InodeID parent, const std::string& name) {
    return testing::LookupIn(*fs, parent, name);
  }
  std::vector<std::string> Names(const std::shared_ptr<Inode>& dir) {
    Result<std::vector<std::string>> r = testing::ListNames(*dir);
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.value;
  }

  testing::StoreProcess store_;
  FSConfig cfg;
  Perf perf;
  std::unique_ptr<VeskAlWarpper> al;
  std::unique_ptr<Cacher> cacher;
  std::unique_ptr<Veskfs> fs;
};

TEST_F(FsStoreTest, LookupFormsAndTheMadeUpDirectory) {
  Put("d/");
  Put("f", "data");
  Put("v/x/y", "deep");
  Result<std::shared_ptr<Inode>> d = Lookup(kRootInodeID, "d");
  Result<std::shared_ptr<Inode>> f = Lookup(kRootInodeID, "f");
  Result<std::shared_ptr<Inode>> v = Lookup(kRootInodeID, "v");
  ASSERT_TRUE(d.ok() && f.ok() && v.ok());
  EXPECT_TRUE(d.value->isDir());
  EXPECT_FALSE(f.value->isDir());
  EXPECT_EQ(f.value->size(), 4u);
  EXPECT_TRUE(v.value->isDir());
  Result<HeadFileReply> made = Head("v/");
  ASSERT_TRUE(made.ok()) << made.err.message();
  EXPECT_EQ(made.value.info.uid, 1000u);
  EXPECT_EQ(made.value.info.mode, kRootMode);
  EXPECT_EQ(Lookup(kRootInodeID, "nothing").err, ErrENOENT);
}

TEST_F(FsStoreTest, CreateMkdirListAndRemove) {
  // Another client's keys are there first: a new directory with keys below is no empty one.
  for (int i = 0; i < 1100; ++i) Put(fmt::format("dir/f{:04}", i), "x");
  MkDirOp mk;
  mk.Parent = kRootInodeID;
  mk.Name = "dir";
  mk.Mode = kModeDirFlag | 0750;
  ASSERT_TRUE(fs->mkDir(mk).ok());
  const InodeID dir = mk.inode->inodeno;
  MkNodeOp node;
  node.Parent = dir;
  node.Name = "new";
  node.Mode = 0640;
  ASSERT_TRUE(fs->mkNode(node).ok());
  Result<HeadFileReply> h = Head("dir/new");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value.info.mode, 0640u);
  EXPECT_FALSE(h.value.info.uid.has_value());

  std::vector<std::string> names = Names(mk.inode);
  ASSERT_EQ(names.size(), 1101u);  // the directory's own object is no entry
  EXPECT_EQ(names.front(), "f0000");
  EXPECT_EQ(names.back(), "new");

  RmDirOp full;
  full.Parent = kRootInodeID;
  full.Name = "dir";
  EXPECT_EQ(fs->rmDir(full), ErrENOTEMPTY);

  MkDirOp empty;
  empty.Parent = dir;
  empty.Name = "empty";
  empty.Mode = 0755;
  ASSERT_TRUE(fs->mkDir(empty).ok());
  RmDirOp rm;
  rm.Parent = dir;
  rm.Name = "empty";
  rm.RmCache = true;
  EXPECT_TRUE(fs->rmDir(rm).ok());  // holding only its own object, it counts as empty
  EXPECT_EQ(Head("dir/empty/").err, ErrENOENT);

  UnlinkOp un;
  un.Parent = dir;
  un.Name = "new";
  un.UnlinkCache = true;
  EXPECT_TRUE(fs->unlink(un).ok());
  EXPECT_EQ(Head("dir/new").err, ErrENOENT);
  un.Name = "never-there";
  EXPECT_TRUE(fs->unlink(un).ok());
}

TEST_F(FsStoreTest, ChmodKeepsOtherMetadataThroughTheStoresCopy) {
  Put("f", "content", {{"X-Zorb-Meta-Fsuid", "5"}, {"X-Zorb-Meta-Color", "blue"}});
  Result<std::shared_ptr<Inode>> f = Lookup(kRootInodeID, "f");
  ASSERT_TRUE(f.ok());
  SetInodeAttributesOp op;
  op.Inode = f.value->inodeno;
  op.Mode = 0600;
  ASSERT_TRUE(fs->setInodeAttributes(op).ok());
  Result<HeadFileReply> h = Head("f");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value.info.size, 7u);
  EXPECT_EQ(h.value.info.mode, 0600u);
  EXPECT_EQ(h.value.info.uid, 5u);
  EXPECT_EQ(h.value.info.metadata["X-Zorb-Meta-Color"], "blue");
}

TEST_F(FsStoreTest, RenameFileAndDirectory) {
  Put("a", "data");
  Put("tree/");
  for (int i = 0; i < 1100; ++i) Put(fmt::format("tree/f{:04}", i), "x");
  ASSERT_TRUE(Lookup(kRootInodeID, "a").ok());
  RenameOp file{kRootInodeID, "a", kRootInodeID, "b"};
  ASSERT_TRUE(fs->rename(file).ok());
  EXPECT_EQ(Head("a").err, ErrENOENT);
  EXPECT_TRUE(Head("b").ok());
  EXPECT_EQ(Lookup(kRootInodeID, "a").err, ErrENOENT);

  RenameOp dir{kRootInodeID, "tree", kRootInodeID, "moved"};
  ASSERT_TRUE(fs->rename(dir).ok());
  EXPECT_TRUE(Head("moved/").ok());
  EXPECT_TRUE(Head("moved/f1099").ok());
  EXPECT_EQ(Head("tree/f0000").err, ErrENOENT);
  Result<std::shared_ptr<Inode>> moved = Lookup(kRootInodeID, "moved");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(Names(moved.value).size(), 1100u);
  EXPECT_EQ(Names(fs->getRoot()), (std::vector<std::string>{"b", "moved"}));
}

TEST_F(FsStoreTest, FileListCarriesWholeSubtrees) {
  cfg.enable_get_file_list = true;
  Start();
  Put("top/");
  Put("top/sub/");
  Put("top/sub/leaf", "x");
  Put("top/file", "y");
  Result<std::shared_ptr<Inode>> top = Lookup(kRootInodeID, "top");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(Names(top.value), (std::vector<std::string>{"file", "sub"}));
  std::shared_ptr<Inode> sub = top.value->getDir()->cached("sub");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(store_.ResetStats().ok());
  EXPECT_EQ(Names(sub), std::vector<std::string>{"leaf"});
  EXPECT_EQ(store_.Count("list").value + store_.Count("listobjects").value, 0);
}

}  // namespace
}  // namespace veskfs

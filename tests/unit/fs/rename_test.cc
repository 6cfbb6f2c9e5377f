// Rename of files and whole directories: the store moves, the refusals, and the cache,
// which must show the new name at once and forget the old one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fs/ops.h"
#include "unit/data/forwarding_al.h"
#include "unit/fs/fs_fixture.h"

namespace veskfs::testing {
namespace {

class RenameTest : public FsTest {};

TEST_F(RenameTest, FileMovesInTheStoreAndInTheCache) {
  Put("a", "data");
  Put("d/", "");
  std::shared_ptr<Inode> a = Resolve("a");
  std::shared_ptr<Inode> d = Resolve("d");
  ASSERT_TRUE(Rename(kRootInodeID, "a", kRootInodeID, "b").ok());
  EXPECT_FALSE(Has("a"));
  EXPECT_EQ(Get("b")->data, "data");
  EXPECT_EQ(a->keyPath(), "b");
  mem->ResetCalls();
  EXPECT_EQ(Resolve("b"), a);
  EXPECT_EQ(StoreCalls(), 0u);
  EXPECT_EQ(Lookup(kRootInodeID, "a").err, ErrENOENT);  // not served from the old entry

  ASSERT_TRUE(Rename(kRootInodeID, "b", d->inodeno, "c").ok());
  EXPECT_EQ(Get("d/c")->data, "data");
  EXPECT_EQ(a->keyPath(), "d/c");
  EXPECT_EQ(Resolve("d/c"), a);
  EXPECT_EQ(perf.data(kPerfRename).avgcount.load(), 2u);
}

// The move is this volume's own change: a complete side stays complete with the entry moved
// in place; one that was not complete is listed from the store.
TEST_F(RenameTest, BothDirectoriesShowTheMove) {
  Put("src/", "");
  Put("src/f", "x");
  Put("src/h", "x");
  Put("dst/", "");
  Put("dst/e", "x");
  Put("cold/", "");
  std::shared_ptr<Inode> src = Resolve("src");
  std::shared_ptr<Inode> dst = Resolve("dst");
  std::shared_ptr<Inode> cold = Resolve("cold");
  EXPECT_EQ(Names(src), (std::vector<std::string>{"f", "h"}));
  EXPECT_EQ(Names(dst), std::vector<std::string>{"e"});
  EXPECT_TRUE(Names(cold).empty());  // empty: never complete
  ASSERT_TRUE(Rename(src->inodeno, "f", dst->inodeno, "g").ok());
  ASSERT_TRUE(Rename(src->inodeno, "h", cold->inodeno, "h").ok());
  mem->ResetCalls();
  EXPECT_TRUE(Names(src).empty());
  EXPECT_EQ(Names(dst), (std::vector<std::string>{"e", "g"}));
  EXPECT_EQ(Calls(AlOp::listFileTree), 0u);
  EXPECT_EQ(Names(cold), std::vector<std::string>{"h"});
  EXPECT_EQ(Calls(AlOp::listFileTree), 1u);
  EXPECT_EQ(Lookup(src->inodeno, "f").err, ErrENOENT);
  EXPECT_EQ(StoreCalls(), 1u);
}

// A rename that fails midway leaves both sides unknown: they are listed from the store.
TEST_F(RenameTest, FailedRenameDropsBothMarks) {
  Put("src/", "");
  Put("src/d/", "");
  Put("src/d/x", "x");
  Put("dst/", "");
  Put("dst/e", "x");
  std::shared_ptr<Inode> src = Resolve("src");
  std::shared_ptr<Inode> dst = Resolve("dst");
  EXPECT_EQ(Names(src), std::vector<std::string>{"d"});
  EXPECT_EQ(Names(dst), std::vector<std::string>{"e"});
  mem->FailCall(AlOp::rename, 2, ErrEIO);  // the first key moves, the next does not
  EXPECT_FALSE(Rename(src->inodeno, "d", dst->inodeno, "d").ok());
  mem->ClearFailures();
  mem->ResetCalls();
  EXPECT_TRUE(Lookup(dst->inodeno, "d").ok());  // a virtual directory now: asked, found
  EXPECT_GT(StoreCalls(), 0u);
  mem->ResetCalls();
  Names(src);
  EXPECT_EQ(Calls(AlOp::listFileTree), 1u);
}

TEST_F(RenameTest, ExistingFileIsReplaced) {
  Put("x", "new");
  Put("y", "old");
  std::shared_ptr<Inode> x = Resolve("x");
  std::shared_ptr<Inode> y = Resolve("y");
  ASSERT_TRUE(Rename(kRootInodeID, "x", kRootInodeID, "y").ok());
  EXPECT_EQ(Get("y")->data, "new");
  EXPECT_EQ(fs->getInode(y->inodeno), nullptr);
  EXPECT_EQ(Resolve("y"), x);
  EXPECT_EQ(Names(fs->getRoot()), std::vector<std::string>{"y"});
}

TEST_F(RenameTest, Refusals) {
  Put("dir/", "");
  Put("full/", "");
  Put("full/x", "x");
  Put("empty/", "");
  Put("file", "f");
  Put("other", "o");
  const auto n = kRootInodeID;
  std::shared_ptr<Inode> file = Resolve("file");
  struct Case {
    std::string from, to;
    Error want;
  };
  const std::vector<Case> cases = {
      {"dir", "full", ErrENOTEMPTY},
      {"dir", "file", ErrENOTDIR},
      {"file", "dir", SysError(EISDIR)},
      {"missing", "x", ErrENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(Rename(n, c.from, n, c.to), c.want);
  }
  EXPECT_TRUE(Has("dir/"));
  EXPECT_TRUE(Has("file"));
  EXPECT_EQ(Rename(99, "file", n, "x"), ErrENOENT);
  EXPECT_EQ(Rename(n, "file", 99, "x"), ErrENOENT);
  EXPECT_EQ(Rename(file->inodeno, "a", n, "x"), ErrENOTDIR);
  EXPECT_EQ(Rename(n, "other", file->inodeno, "x"), ErrENOTDIR);
  // An empty directory may be replaced.
  EXPECT_TRUE(Rename(n, "dir", n, "empty").ok());
  EXPECT_FALSE(Has("dir/"));
  EXPECT_TRUE(Has("empty/"));
}

TEST_F(RenameTest, DirectoryOfManyObjectsMovesPageByPage) {
  cfg.prefix = "pfx/";
  Start();
  Put("big/", "");
  Put("big", "same name as the directory");
  for (int i = 0; i < 2500; ++i) Put(fmt::format("big/f{:04}", i), "x");
  Put("big/sub/deep", "y");
  Put("bigger", "not below big/");
  std::shared_ptr<Inode> deep = Resolve("big/sub/deep");
  std::shared_ptr<Inode> big = Resolve("big");
  mem->ResetCalls();

  ASSERT_TRUE(Rename(kRootInodeID, "big", kRootInodeID, "moved").ok());
  EXPECT_EQ(Calls(AlOp::listObjects), 1u + 3u);  // the probe of the new name, three pages
  // Every key below (the lookup made up big/sub/), then its own object, then its name.
  EXPECT_EQ(Calls(AlOp::rename), 2502u + 2u);
  std::vector<std::string> keys = mem->Keys();
  int below = 0;
  for (const std::string& k : keys) {
    EXPECT_FALSE(k.starts_with("pfx/big/")) << k;
    below += k.starts_with("pfx/moved/");
  }
  EXPECT_EQ(below, 2503);
  EXPECT_TRUE(Has("moved"));
  EXPECT_TRUE(Has("bigger"));
  // The cached subtree follows the directory.
  EXPECT_EQ(deep->keyPath(), "moved/sub/deep");
  EXPECT_EQ(Resolve("moved"), big);
}

// Pages of the move's listing always marked truncated with no new marker; after kGuard pages
// every listing fails, so a move that never ends shows as an error instead of a hang.
class StuckPagesAl : public ForwardingAl {
 public:
  static constexpr int kGuard = 10;
  using ForwardingAl::ForwardingAl;
  Result<ListObjectsReply> listObjects(ListObjectsRequest& req) override {
    Result<ListObjectsReply> r = inner_.listObjects(req);
    if (req.max != 1000) return r;  // lookups' probes pass unchanged
    if (++pages > kGuard) return {{}, Error::New("listing does not end")};
    if (r.ok()) {
      r.value.isTrunc = true;
      r.value.marker = stay ? req.marker.empty() ? "big/a" : req.marker : "";
    }
    return r;
  }
  bool stay = false;
  int pages = 0;
};

TEST_F(RenameTest, DirectoryListingWithoutANewMarkerEndsTheMove) {
  for (bool stay : {false, true}) {
    SCOPED_TRACE(stay ? "marker that stays" : "no marker");
    Start();
    Put("big/", "");
    Put("big/a", "x");
    StuckPagesAl stuck(*al);
    stuck.stay = stay;
    fs = std::make_unique<Veskfs>(stuck, *cacher, cfg, perf, [this] { return clock.now(); });
    ASSERT_TRUE(Resolve("big"));
    EXPECT_EQ(Rename(kRootInodeID, "big", kRootInodeID, "moved"), ErrEIO);
    EXPECT_EQ(stuck.pages, stay ? 2 : 1);
    EXPECT_TRUE(Has("big/"));  // the directory's own object moves last
    fs.reset();                // before stuck goes
  }
}

TEST_F(RenameTest, DirectoryWithoutItsOwnObject) {
  Put("v/", "");
  Put("v/x", "x");
  std::shared_ptr<Inode> v = Resolve("v");
  mem->Remove("v/");
  ASSERT_TRUE(Rename(kRootInodeID, "v", kRootInodeID, "w").ok());
  EXPECT_EQ(mem->Keys(), std::vector<std::string>{"w/x"});
}

TEST_F(RenameTest, StoreFailureIsReturnedAndTheCacheKept) {
  Put("a", "data");
  std::shared_ptr<Inode> a = Resolve("a");
  mem->FailCall(AlOp::rename, 1, Error::New("boom"));
  EXPECT_EQ(Rename(kRootInodeID, "a", kRootInodeID, "b").message(), "boom");
  EXPECT_EQ(Resolve("a"), a);
  EXPECT_EQ(a->keyPath(), "a");
}

}  // namespace
}  // namespace veskfs::testing

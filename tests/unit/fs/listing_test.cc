// Directory listing: pages, byte order and offsets, the cache and its validity, a failed
// page and the resume, pages that do not move on, changes made behind the cache's back, keys
// that give no proper entry name.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fs/ops.h"
#include "unit/data/forwarding_al.h"
#include "unit/fs/fs_fixture.h"

namespace veskfs::testing {
namespace {

using std::chrono::seconds;

class ListingTest : public FsTest {
 protected:
  // 2,500 names whose byte order differs from a case-folding or locale order.
  std::vector<std::string> PutMany(const std::string& dir) {
    std::vector<std::string> names;
    for (int i = 0; i < 2497; ++i) names.push_back(fmt::format("f{:04}", i));
    names.insert(names.end(), {"Zeta", "alpha", "\xc3\xa9t\xc3\xa9"});
    for (const std::string& n : names) Put(dir + n, "x");
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ListingTest, EmptyDirectoryGivesDotsAndStaysIncomplete) {
  std::vector<Listed> got = ListAll(fs->getRoot());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, ".");
  EXPECT_EQ(got[0].offset, 1u);
  EXPECT_EQ(got[1].name, "..");
  EXPECT_EQ(got[1].offset, 2u);
  EXPECT_EQ(got[1].ino, kRootInodeID);
  ListAll(fs->getRoot());
  EXPECT_EQ(Calls(AlOp::listFileTree), 2u);
}

TEST_F(ListingTest, ManyEntriesInByteOrderWithStableOffsets) {
  cfg.prefix = "pfx/";
  Start();
  Put("d/", "");
  std::vector<std::string> want = PutMany("d/");
  std::shared_ptr<Inode> d = Resolve("d");
  mem->ResetCalls();

  std::vector<Listed> got = ListAll(d);
  EXPECT_EQ(Calls(AlOp::listFileTree), 3u);
  ASSERT_EQ(got.size(), want.size() + 2);
  EXPECT_EQ(got[2].name, "Zeta");  // "Z" < "a" < "f" < 0xc3
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i + 2].name, want[i]);
    EXPECT_EQ(got[i + 2].offset, i + 2);
  }

  // Complete now: served from memory with the same offsets, lookups too.
  mem->ResetCalls();
  std::vector<Listed> again = ListAll(d);
  ASSERT_EQ(again.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(again[i].offset, got[i].offset);
  EXPECT_EQ(Resolve("d/alpha")->inodeno, got[3].ino);
  EXPECT_EQ(StoreCalls(), 0u);
}

TEST_F(ListingTest, FullCallbackStopsAndTheOffsetResumes) {
  for (const char* n : {"a", "b", "c", "d", "e"}) Put(n, "x");
  std::vector<Listed> first = ListAll(fs->getRoot(), 0, nullptr, 3);  // ".", "..", a, b
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first.back().name, "b");
  std::vector<Listed> rest = ListAll(fs->getRoot(), first.back().offset);
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[0].name, "b");
  EXPECT_EQ(rest[3].name, "e");
  EXPECT_TRUE(ListAll(fs->getRoot(), 100).empty());
}

TEST_F(ListingTest, FailedPageResumesWhereItStopped) {
  std::vector<std::string> want = PutMany("");
  mem->FailCall(AlOp::listFileTree, 2, Error::New("store down"));
  Error err;
  ListAll(fs->getRoot(), 0, &err);
  EXPECT_EQ(err.message(), "store down");
  mem->ClearFailures();
  mem->ResetCalls();
  std::vector<std::string> names = Names(fs->getRoot());
  EXPECT_EQ(Calls(AlOp::listFileTree), 2u);  // pages two and three only
  EXPECT_EQ(names, want);
}

TEST_F(ListingTest, DirectoryOwnObjectIsNoEntry) {
  Put("d/", "");
  Put("d/x", "x");
  Put("d/sub/y", "y");
  EXPECT_EQ(Names(Resolve("d")), (std::vector<std::string>{"sub", "x"}));
}

TEST_F(ListingTest, ChangesBehindTheCacheShowAfterTheValidityTime) {
  cfg.dcache_ttl = seconds(60);
  Put("keep", "k");
  Put("old", "o");
  EXPECT_EQ(Names(fs->getRoot()), (std::vector<std::string>{"keep", "old"}));
  std::shared_ptr<Inode> old = Resolve("old");  // as an open handle holds it
  mem->Remove("old");
  Put("new", "n");
  auto sink = Capture();
  clock.advance(seconds(59));
  EXPECT_EQ(Names(fs->getRoot()), (std::vector<std::string>{"keep", "old"}));
  clock.advance(seconds(2));
  EXPECT_EQ(Names(fs->getRoot()), (std::vector<std::string>{"keep", "new"}));
  EXPECT_EQ(CountLines(*sink, "remove missing dentry: old"), 1);
  // The name another client removed is forgotten, not kept in the table for ever; a holder
  // still has its key.
  EXPECT_EQ(fs->getInode(old->inodeno), nullptr);
  EXPECT_EQ(old->getFullPath(), "old");
}

TEST_F(ListingTest, ChangesThroughTheFileSystemShowAtOnce) {
  Put("a", "x");
  EXPECT_EQ(Names(fs->getRoot()), std::vector<std::string>{"a"});
  MkNode(kRootInodeID, "b");
  EXPECT_EQ(Names(fs->getRoot()), (std::vector<std::string>{"a", "b"}));
  UnlinkOp rm{.Parent = kRootInodeID, .Name = "a", .UnlinkCache = true};
  ASSERT_TRUE(fs->unlink(rm).ok());
  EXPECT_EQ(Names(fs->getRoot()), std::vector<std::string>{"b"});
}

TEST_F(ListingTest, AllEntriesVanishedListsEmptyUntilTheValidityTime) {
  Put("only", "x");
  EXPECT_EQ(Names(fs->getRoot()), std::vector<std::string>{"only"});
  mem->Remove("only");
  clock.advance(seconds(301));
  EXPECT_TRUE(Names(fs->getRoot()).empty());
  mem->ResetCalls();
  EXPECT_TRUE(Names(fs->getRoot()).empty());
  EXPECT_EQ(Calls(AlOp::listFileTree), 0u);
}

TEST_F(ListingTest, SubdirectoryIsCompleteOnlyWhenTheReplyCarriedItsChildren) {
  Put("a/x", "x");
  EXPECT_EQ(Names(fs->getRoot()), std::vector<std::string>{"a"});
  std::shared_ptr<Inode> a = Resolve("a");
  mem->ResetCalls();
  EXPECT_EQ(Names(a), std::vector<std::string>{"x"});  // one level deep: a asks the store
  EXPECT_EQ(Calls(AlOp::listFileTree), 1u);

  cfg.enable_get_file_list = true;
  Start();
  Put("a/x", "x");
  Put("a/b/y", "y");
  EXPECT_EQ(Names(fs->getRoot()), std::vector<std::string>{"a"});
  mem->ResetCalls();
  std::shared_ptr<Dir> dirA = fs->getRoot()->getDir()->cached("a")->getDir();
  ASSERT_TRUE(dirA);
  std::vector<std::string> names;
  ASSERT_TRUE(dirA->readdir(2,
                            [&](const Dentry& e) {
                              names.push_back(e.name);
                              return false;
                            })
                  .ok());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "x"}));
  EXPECT_EQ(StoreCalls(), 0u);  // the file list carried the whole subtree
}

// The store's listing pages passed through `rewrite`; after kGuard pages every call fails, so
// a listing that never ends shows as an error instead of a hang.
class RewritingAl : public ForwardingAl {
 public:
  static constexpr int kGuard = 10;
  using ForwardingAl::ForwardingAl;
  Result<ListFileTreeResp> listFileTree(ListFileTreeRequest& req) override {
    if (++pages > kGuard) return {{}, Error::New("listing does not end")};
    Result<ListFileTreeResp> r = inner_.listFileTree(req);
    if (r.ok() && rewrite) rewrite(req, r.value);
    return r;
  }
  std::function<void(const ListFileTreeRequest&, ListFileTreeResp&)> rewrite;
  int pages = 0;
};

TEST_F(ListingTest, TruncatedPageWithoutANewMarkerEndsTheListing) {
  using Rewrite = std::function<void(const ListFileTreeRequest&, ListFileTreeResp&)>;
  const Rewrite noMarker = [](const ListFileTreeRequest&, ListFileTreeResp& r) {
    r.isTrunc = true;
    r.marker.clear();
  };
  const Rewrite markerStays = [](const ListFileTreeRequest& q, ListFileTreeResp& r) {
    r.isTrunc = true;
    r.marker = q.marker.empty() ? "pfx/d/a" : q.marker;
  };
  struct Case {
    const char* what;
    Rewrite rewrite;
    int pages;
  };
  for (const Case& t :
       std::vector<Case>{{"no marker", noMarker, 1}, {"marker that stays", markerStays, 2}}) {
    SCOPED_TRACE(t.what);
    cfg.prefix = "pfx/";
    Start();
    Put("d/a", "x");
    Put("d/b", "x");
    RewritingAl faulty(*al);
    fs = std::make_unique<Veskfs>(faulty, *cacher, cfg, perf, [this] { return clock.now(); });
    std::shared_ptr<Inode> d = Resolve("d");
    auto sink = Capture();
    faulty.rewrite = t.rewrite;
    Error err;
    ListAll(d, 0, &err);
    EXPECT_EQ(err, ErrEIO) << err.message();
    EXPECT_EQ(faulty.pages, t.pages);
    EXPECT_EQ(CountLines(*sink, "dir \"/d/\": page truncated without a new marker"), 1);

    // Incomplete, so the next listing asks the store again, from the first page.
    faulty.rewrite = nullptr;
    faulty.pages = 0;
    EXPECT_EQ(Names(d), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(faulty.pages, 1);
    fs.reset();  // before faulty goes
  }
}

// Keys such as "d/./x" must not list "." or ".." twice, nor "d//x" a nameless entry.
TEST_F(ListingTest, DotAndEmptyNamesFromTheStoreAreNotListed) {
  for (bool fileList : {false, true}) {
    SCOPED_TRACE(fileList ? "file list" : "object list");
    cfg.enable_get_file_list = fileList;
    Start();
    for (const char* k : {"d/./x", "d/../x", "d/./", "d//x", "d/.", "d/..", "d/f", "e/./y"}) {
      Put(k, "x");
    }
    EXPECT_EQ(Names(fs->getRoot()), (std::vector<std::string>{"d", "e"}));
    std::shared_ptr<Inode> d = Resolve("d");
    std::vector<Listed> got = ListAll(d);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, ".");
    EXPECT_EQ(got[1].name, "..");
    EXPECT_EQ(got[2].name, "f");
    EXPECT_TRUE(Names(Resolve("e")).empty());
    // The lookups of the two names stay the directory itself and its parent.
    EXPECT_EQ(Resolve("d/.")->inodeno, d->inodeno);
    EXPECT_EQ(Resolve("d/..")->inodeno, kRootInodeID);
  }
}

}  // namespace
}  // namespace veskfs::testing

// Name resolution: the three store forms, the probes each costs, the make-up of a missing
// directory object and the validity rules of the entry cache.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fs/ops.h"
#include "unit/fs/fs_fixture.h"

namespace veskfs::testing {
namespace {

using std::chrono::seconds;

// Each test fills an in-memory store, looks names up through the file system and checks two
// things: the inode or error that comes back, and how many store calls it took. The counts show
// whether the cache answered, so set-up calls are reset away where they would disturb them. Tests
// age cached attributes by advancing the fixture's clock. Where a refresh is expected, the same
// inode pointer must come back with the store's new attributes.
class LookupTest : public FsTest {};

struct FormCase {
  std::string what;
  std::vector<std::string> keys;  // in the store
  std::string name;
  // Goes into cfg.skip_ne_dir_lookup. With it set, photo.jpg and gone.log cost one head and no
  // listing, while photo.JPG, .log and archive.tar still pay for all three probes.
  bool skipNeDir = false;
  bool disableVdir = false;
  bool found = true;
  bool isDir = false;
  // Expected counts for one lookup. With both options off this is two heads, one for each object
  // form, and one listing that looks for keys below the name; found or not, the price is the same,
  // because the probes go out together.
  uint64_t heads = 0;
  uint64_t lists = 0;
};

TEST_F(LookupTest, FormsAndTheirProbes) {
  const std::vector<FormCase> cases = {
      {"directory object", {"d/"}, "d", false, false, true, true, 2, 1},
      {"file object", {"f"}, "f", false, false, true, false, 2, 1},
      {"both forms: the directory wins", {"d", "d/"}, "d", false, false, true, true, 2, 1},
      {"virtual directory", {"v/x/y"}, "v", false, false, true, true, 2, 1},
      {"virtual with the check off", {"v/x/y"}, "v", false, true, false, false, 2, 0},
      {"missing", {"other"}, "nope", false, false, false, false, 2, 1},
      {"filtered extension: one probe", {"photo.jpg"}, "photo.jpg", true, false, true, false, 1, 0},
      {"filtered and missing: no listing", {}, "gone.log", true, false, false, false, 1, 0},
      {"extension match is case-sensitive",
       {"photo.JPG"},
       "photo.JPG",
       true,
       false,
       true,
       false,
       2,
       1},
      {"a leading dot is no extension", {".log"}, ".log", true, false, true, false, 2, 1},
      {"other extensions probe as directories",
       {"archive.tar"},
       "archive.tar",
       true,
       false,
       true,
       false,
       2,
       1},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.what);
    cfg.skip_ne_dir_lookup = c.skipNeDir;
    cfg.disable_check_vdir = c.disableVdir;
    // Each case needs an empty store and cache: the lookup of the virtual directory v writes an
    // object v/, which would turn the next case, v with the check off, from missing into found.
    Start();
    for (const std::string& k : c.keys) Put(k, k.ends_with("/") ? "" : "data");
    mem->ResetCalls();
    Result<std::shared_ptr<Inode>> r = Lookup(kRootInodeID, c.name);
    EXPECT_EQ(r.ok(), c.found);
    if (!c.found) {
      EXPECT_EQ(r.err, ErrENOENT);
    } else if (r.ok()) {
      EXPECT_EQ(r.value->isDir(), c.isDir);
    }
    EXPECT_EQ(Calls(AlOp::headFile), c.heads);
    EXPECT_EQ(Calls(AlOp::listObjects), c.lists);
  }
}

// A new name misses all three forms: they must be in flight together, or every create pays
// three round trips to the store. Each probe waits (bounded) until all three have arrived.
TEST_F(LookupTest, TheFormsAreAskedAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool together = true;
  auto meet = [&] {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    // The third probe finds the condition already true, and its notify has woken the other two.
    // Were the probes sent one after another, the first would wait out its five seconds alone,
    // clear the flag and let the lookup go on, so the test fails instead of hanging.
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 3; })) together = false;
  };
  mem->SetHook(AlOp::headFile, meet);
  mem->SetHook(AlOp::listObjects, meet);
  EXPECT_EQ(Lookup(kRootInodeID, "new").err, ErrENOENT);
  EXPECT_EQ(arrived, 3);
  EXPECT_TRUE(together);
}

TEST_F(LookupTest, VirtualDirectoryGetsItsObjectWithTheParentsOwnerAndTheDefaultMode) {
  cfg.prefix = "pfx/";
  Start();
  // The only object is pfx/a/b/c, so a and a/b exist just as prefixes of its key when the walk
  // begins.
  Put("a/b/c", "x");
  std::shared_ptr<Inode> b = Resolve("a/b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->isDir());
  // a/ was made up under the root, a/b/ under a: both with the mode a directory without
  // metadata shows, 0777, so that the made-up object changes nothing that is shown.
  std::optional<MemAl::Object> a = Get("a/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->meta["fsperm"], std::to_string(kRootMode));
  EXPECT_EQ(a->meta["fsuid"], "1000");
  EXPECT_EQ(a->meta["fsgid"], "100");
  std::optional<MemAl::Object> ab = Get("a/b/");
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->meta["fsperm"], "2147484159");  // 0x800001FF
  EXPECT_EQ(b->mode.load(), kModeDirFlag | 0777);
  EXPECT_EQ(b->getFullPath(), "a/b");
}

TEST_F(LookupTest, FailedMakeUpStillFindsTheDirectory) {
  Put("v/x", "x");
  mem->FailCall(AlOp::putBlob, 1, Error::New("write refused"));
  auto sink = Capture();
  // The listing is enough to show that v exists, so the refused write of v/ costs the caller
  // nothing and goes to the log only.
  Result<std::shared_ptr<Inode>> r = Lookup(kRootInodeID, "v");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value->isDir());
  EXPECT_FALSE(Has("v/"));
  EXPECT_EQ(CountLines(*sink, "make up for missing directories v,write refused"), 1);
}

TEST_F(LookupTest, StoreErrorsOtherThanMissingAreReturned) {
  // A refusal must not be read as a miss: ENOENT would tell a caller that the name is free.
  mem->Forbid("secret");
  Result<std::shared_ptr<Inode>> r = Lookup(kRootInodeID, "secret");
  EXPECT_EQ(r.err, SysError(EPERM));
  // The forms go out together; the directory probe's refusal is the answer.
  EXPECT_EQ(Calls(AlOp::headFile), 2u);
}

TEST_F(LookupTest, BadParents) {
  Put("f", "data");
  std::shared_ptr<Inode> f = Resolve("f");
  EXPECT_EQ(Lookup(f->inodeno, "x").err, ErrENOTDIR);
  EXPECT_EQ(Lookup(999, "x").err, ErrENOENT);
}

TEST_F(LookupTest, DotAndDotDot) {
  Put("a/", "");
  std::shared_ptr<Inode> a = Resolve("a");
  mem->ResetCalls();
  EXPECT_EQ(Lookup(a->inodeno, ".").value, a);
  EXPECT_EQ(Lookup(a->inodeno, "..").value, fs->getRoot());
  EXPECT_EQ(Lookup(kRootInodeID, "..").value, fs->getRoot());
  EXPECT_EQ(StoreCalls(), 0u);
}

TEST_F(LookupTest, CachedAttributesLastTheValidityTime) {
  cfg.dcache_ttl = seconds(300);
  Put("f", "data");
  Put("d/", "");
  std::shared_ptr<Inode> f = Resolve("f");
  std::shared_ptr<Inode> d = Resolve("d");
  mem->ResetCalls();
  clock.advance(seconds(299));
  EXPECT_EQ(Lookup(kRootInodeID, "f").value, f);
  EXPECT_EQ(Lookup(kRootInodeID, "d").value, d);
  EXPECT_EQ(StoreCalls(), 0u);
  // 299 + 2 = 301 seconds, one past the limit of 300.
  clock.advance(seconds(2));
  EXPECT_EQ(Lookup(kRootInodeID, "f").value, f);  // same inode, refreshed
  EXPECT_EQ(Lookup(kRootInodeID, "d").value, d);
  EXPECT_EQ(Calls(AlOp::headFile), 4u);  // both forms of each
}

TEST_F(LookupTest, EmptyFileIsAlwaysStale) {
  Put("empty", "");
  auto sink = Capture();
  ASSERT_TRUE(Lookup(kRootInodeID, "empty").ok());
  ASSERT_TRUE(Lookup(kRootInodeID, "empty").ok());
  // The clock has not moved, yet the second lookup asks for both forms again: 2 + 2 = 4. A file
  // created empty through this volume is different, see CreateWritesOnlyTheModeAndIsValidAtOnce.
  EXPECT_EQ(Calls(AlOp::headFile), 4u);
  EXPECT_GE(CountLines(*sink, "file size is 0, unset ttl"), 2);
}

TEST_F(LookupTest, MissesAreNeverRemembered) {
  EXPECT_EQ(Lookup(kRootInodeID, "x").err, ErrENOENT);
  // No time passes between the two lookups, so a remembered miss would still answer ENOENT here.
  Put("x", "late");
  EXPECT_TRUE(Lookup(kRootInodeID, "x").ok());
}

TEST_F(LookupTest, OpenDirectoryHandleTrustsListedFilesNotSubdirectories) {
  Put("empty", "");
  Put("sub/", "");
  std::shared_ptr<Inode> root = fs->getRoot();
  EXPECT_EQ(Names(root), (std::vector<std::string>{"empty", "sub"}));
  root->getDir()->readdir_flag = true;
  clock.advance(seconds(1000));
  mem->ResetCalls();
  EXPECT_TRUE(Lookup(kRootInodeID, "empty").ok());
  EXPECT_EQ(StoreCalls(), 0u);
  EXPECT_TRUE(Lookup(kRootInodeID, "sub").ok());
  EXPECT_EQ(Calls(AlOp::headFile), 2u);
  // With the flag down the empty file is stale again, and its two heads bring the running count
  // from 2 to 4.
  root->getDir()->readdir_flag = false;
  EXPECT_TRUE(Lookup(kRootInodeID, "empty").ok());
  EXPECT_EQ(Calls(AlOp::headFile), 4u);
}

TEST_F(LookupTest, RefreshTakesTheStoresChanges) {
  // fsperm is decimal text: 384 is 0600.
  Put("f", "1234", {{"fsuid", "7"}, {"fsperm", "384"}});
  std::shared_ptr<Inode> f = Resolve("f");
  EXPECT_EQ(f->size(), 4u);
  EXPECT_EQ(f->uid.load(), 7u);
  EXPECT_EQ(f->gid.load(), 100u);  // default owner group: none in the object
  EXPECT_EQ(f->mode.load(), 0600u);
  EXPECT_EQ(f->storage_class.load(), kStorageStandard);
  // This replaces the object together with its metadata, so after the refresh the owner falls back
  // from 7 to the default 1000.
  Put("f", "123456789");
  clock.advance(seconds(301));
  EXPECT_EQ(Resolve("f"), f);
  EXPECT_EQ(f->size(), 9u);
  EXPECT_EQ(f->uid.load(), 1000u);
}

}  // namespace
}  // namespace veskfs::testing

// The inode record on its own: the refresh rules, storage class codes, the mode text and the
// key path.
#include <gtest/gtest.h>

#include "fs/packed_etag.h"
#include "unit/fs/fs_fixture.h"

namespace veskfs::testing {
namespace {

using std::chrono::seconds;

// Most refresh checks hand an inode a made-up store answer through update(), so size and times can
// be varied one at a time without putting an object in the store.
class InodeTest : public FsTest {
 protected:
  // An omitted ctime stays at the zero TimePoint, which update() takes as "no change time given"
  // and replaces with mtime. The owner and mode fields keep the ObjectInfo defaults.
  ObjectInfo Info(uint64_t size, TimePoint mtime, TimePoint ctime = TimePoint{}) {
    ObjectInfo info;
    info.size = size;
    info.mtime = mtime;
    info.ctime = ctime;
    info.storage_class = "STANDARD";
    return info;
  }
};

TEST_F(InodeTest, ChangeTimeFallsBackToTheModificationTime) {
  std::shared_ptr<Inode> f = fs->makeAddInode(false);
  TimePoint m = clock.now() - seconds(50);
  f->update(Info(1, m));
  EXPECT_EQ(f->ctime.load(), m);
  EXPECT_EQ(f->mtime.load(), m);
  // A change time earlier than the modification time is kept as given, not raised to mtime.
  f->update(Info(1, m, m - seconds(10)));
  EXPECT_EQ(f->ctime.load(), m - seconds(10));
}

TEST_F(InodeTest, OpenWriterOwnsTheSize) {
  std::shared_ptr<Inode> f = fs->makeAddInode(false);
  f->setSize(10);
  // While this write reference is held, the store's size 3 must not replace the local 10. After
  // decWRef() the same size is accepted.
  f->addWRef();
  f->pageCacheValid = true;
  f->update(Info(3, clock.now()));
  EXPECT_EQ(f->size(), 10u);
  f->decWRef();
  f->update(Info(3, clock.now()));
  EXPECT_EQ(f->size(), 3u);
  // Checked only after both updates, so the test leaves open which of them cleared the flag.
  EXPECT_FALSE(f->pageCacheValid.load());
}

TEST_F(InodeTest, PageCacheValidityFollowsTheStoresChanges) {
  const TimePoint t = clock.now() - seconds(100);
  struct Case {
    std::string what;
    bool dir;
    // The order here is ctime, then mtime, while Info() takes mtime first; the second update below
    // swaps them back.
    TimePoint ctime, mtime;
    bool stillValid;
  };
  const std::vector<Case> cases = {
      {"unchanged file", false, t, t, true},
      {"later change time", false, t + seconds(1), t, false},
      {"later modification time", false, t, t + seconds(1), false},
      {"directory with later times", true, t + seconds(1), t + seconds(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<Inode> ino = fs->makeAddInode(c.dir);
    ino->update(Info(5, t, t));
    // Set after the baseline update, so that only the second update can clear it. The size stays 5
    // in both, which leaves the times as the sole difference.
    ino->pageCacheValid = true;
    ino->update(Info(5, c.mtime, c.ctime));
    EXPECT_EQ(ino->pageCacheValid.load(), c.stillValid);
  }
}

TEST_F(InodeTest, OwnerModeAndStorageClass) {
  std::shared_ptr<Inode> d = fs->makeAddInode(true);
  ObjectInfo info = Info(0, clock.now());
  info.uid = 7;
  info.mode = 0xFFFFFFFFu;  // a directory takes only the permission, set-id and sticky bits
  d->update(info);
  EXPECT_EQ(d->uid.load(), 7u);
  // The test sets no gid on info, so 100 comes from a default.
  EXPECT_EQ(d->gid.load(), 100u);
  EXPECT_EQ(d->mode.load(), kModeDirFlag | 07777);

  // The match is exact and case-sensitive: "standard" lands in kStorageOther, just like an empty
  // or unlisted class.
  const std::vector<std::pair<std::string, int>> classes = {
      {"STANDARD", kStorageStandard}, {"IA", kStorageIA},  {"ARCHIVE", kStorageArchive},
      {"standard", kStorageOther},    {"", kStorageOther}, {"COLD", kStorageOther},
  };
  for (const auto& [name, code] : classes) {
    info.storage_class = name;
    d->update(info);
    EXPECT_EQ(d->storage_class.load(), code) << name;
  }
  // An inode that has had no update yet reports unknown, which is distinct from a class that was
  // reported but not recognised.
  EXPECT_EQ(fs->makeAddInode(false)->storage_class.load(), kStorageUnknown);
}

TEST_F(InodeTest, ValidityTime) {
  std::shared_ptr<Inode> empty = fs->makeAddInode(false);
  std::shared_ptr<Inode> file = fs->makeAddInode(false);
  std::shared_ptr<Inode> dir = fs->makeAddInode(true);
  file->setSize(1);
  for (auto& ino : {empty, file, dir}) ino->setTTL(clock.now() + seconds(10));
  // A file of size zero is invalid even before its deadline. The directory, whose size was not set
  // either, is exempt from that rule.
  EXPECT_FALSE(empty->isValid());
  EXPECT_TRUE(file->isValid());
  EXPECT_TRUE(dir->isValid());
  // The clock now equals the deadline exactly, so the end of the validity time is exclusive.
  clock.advance(seconds(10));
  EXPECT_FALSE(file->isValid());
  EXPECT_FALSE(dir->isValid());
}

TEST_F(InodeTest, ModeText) {
  EXPECT_EQ(FormatMode(0755), "-rwxr-xr-x");
  // 0640 splits into 6, 4 and 0, giving "rw-", "r--" and "---" after the directory's "d".
  EXPECT_EQ(FormatMode(kModeDirFlag | 0640), "drw-r-----");
  EXPECT_EQ(FormatMode(0), "----------");
}

TEST_F(InodeTest, NamesAndKeyPaths) {
  std::shared_ptr<Inode> a = MkDir(kRootInodeID, "a");
  std::shared_ptr<Inode> b = MkDir(a->inodeno, "b");
  std::shared_ptr<Inode> c = MkNode(b->inodeno, "c");
  EXPECT_EQ(fs->getRoot()->getFullPath(), "");
  EXPECT_EQ(fs->getRoot()->getBaseName(), "");
  EXPECT_EQ(c->getBaseName(), "c");
  EXPECT_EQ(c->getFullPath(), "a/b/c");
  EXPECT_EQ(b->getDir()->getFullPathWithSlash(), "a/b/");
  // The root's prefix is empty rather than "/", so keys built from it get no leading slash.
  EXPECT_EQ(fs->getRoot()->getDir()->getFullPathWithSlash(), "");
  RenameOp mv{.OldParent = a->inodeno, .OldName = "b", .NewParent = a->inodeno, .NewName = "B"};
  ASSERT_TRUE(fs->rename(mv).ok());
  EXPECT_EQ(c->keyPath(), "a/B/c");  // a cached child's key follows its directory's new name
  // The rename keeps the directory object: the child's parent link still leads to the one b holds.
  EXPECT_EQ(c->getParent()->dir.lock(), b->getDir());
}

// Packed or not, an ETag comes back byte for byte: an ETag that came back different would
// make every open see "another version".
TEST(PackedEtagTest, GivesBackWhatItKeeps) {
  // Besides plain digests with and without a part count, the list holds near misses that a lossy
  // packing would alter: upper case could return as lower case, and "-012" as "-12". Others have
  // 31 digits, a missing count, one too large for 32 bits, or a second suffix.
  for (const char* etag :
       {"", "d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e-12",
        "00000000000000000000000000000000-1", "D41D8CD98F00B204E9800998ECF8427E",
        "d41d8cd98f00b204e9800998ecf8427e-0", "d41d8cd98f00b204e9800998ecf8427e-012",
        "d41d8cd98f00b204e9800998ecf8427e-", "d41d8cd98f00b204e9800998ecf8427e-99999999999",
        "\"quoted\"", "abc", "d41d8cd98f00b204e9800998ecf8427-1",
        "d41d8cd98f00b204e9800998ecf8427e-1-2"}) {
    PackedEtag p;
    p.set("x");  // replacing a text kept on the heap
    p.set(etag);
    EXPECT_EQ(p.str(), etag);
    EXPECT_EQ(p.empty(), std::string_view(etag).empty()) << etag;
  }
}

TEST_F(InodeTest, NeverDirNames) {
  for (const char* n : {"x.jpeg", "x.jpg", "x.png", "x.gz", "a.b.tgz", "x.log", "x.plot", "x.js",
                        "x.html", "x.css", "x.apk", "x.dat"}) {
    EXPECT_TRUE(IsNeverDirName(n)) << n;
  }
  // The whole last extension must match, in lower case and with something before the dot: "x.json"
  // does not pass as "js", and ".log" has no stem.
  for (const char* n : {"x.JPG", ".log", "log", "x.tar", "x.", "x.json"}) {
    EXPECT_FALSE(IsNeverDirName(n)) << n;
  }
}

}  // namespace
}  // namespace veskfs::testing

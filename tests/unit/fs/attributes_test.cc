// What the volume keeps for its users, against the in-memory store: owners and modes of new
// objects, set times, the attributes a file's upload carries, symbolic links and special
// files; each checked again through a second file system over the same store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "data/sizes.h"
#include "fs/fh.h"
#include "storage/meta.h"
#include "unit/fs/fs_fixture.h"

namespace veskfs::testing {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

const TimePoint k2020 = TimePoint(seconds(1577836800)) + nanoseconds(123456789);
const TimePoint k2021 = TimePoint(seconds(1609459200));

class AttributesTest : public FsTest {
 protected:
  // A second file system over the same store: what it shows came from the store.
  std::shared_ptr<Inode> Fresh(const std::string& path) {
    other_ = std::make_unique<Veskfs>(*al, *cacher, cfg, perf, [this] { return clock.now(); });
    std::swap(fs, other_);
    std::shared_ptr<Inode> inode = Resolve(path);
    std::swap(fs, other_);
    return inode;
  }
  HandleID Create(const std::string& name, uint32_t mode, Caller by = {}) {
    CreateFileOp op;
    op.Parent = kRootInodeID;
    op.Name = name;
    op.Mode = mode;
    op.By = by;
    op.ForWrite = true;
    op.Probed = true;  // as from the adapter, whose walk found the name missing
    EXPECT_TRUE(fs->createFile(op).ok());
    return op.handle;
  }
  Error Write(HandleID h, const std::string& data) {
    WriteFileOp op;
    op.Handle = h;
    op.Data = std::span<const char>(data.data(), data.size());
    return fs->writeFile(op);
  }
  Error SetTime(const std::shared_ptr<Inode>& inode, TimePoint t) {
    SetInodeAttributesOp op;
    op.Inode = inode->inodeno;
    op.Mtime = t;
    return fs->setInodeAttributes(op);
  }

  std::unique_ptr<Veskfs> other_;
};

TEST_F(AttributesTest, NewObjectsCarryTheCallersOwnerModeAndTimeInTheirOnePut) {
  // Opened for writing: the one PUT is the upload at close.
  HandleID h = Create("f", 0640, {7, 8});
  EXPECT_EQ(StoreCalls(), 0u);
  std::shared_ptr<Inode> f = fs->getFh(h)->inode;
  EXPECT_EQ(f->uid.load(), 7u);
  EXPECT_EQ(f->mode.load(), 0640u);
  ASSERT_TRUE(Close(h).ok());
  EXPECT_EQ(Calls(AlOp::putBlob), 1u);
  EXPECT_EQ(StoreCalls(), 1u);
  EXPECT_EQ(
      Get("f")->meta,
      (std::map<std::string, std::string>{
          {"fsgid", "8"}, {"fsmtime", "1700000000.000000000"}, {"fsperm", "416"}, {"fsuid", "7"}}));
  std::shared_ptr<Inode> seen = Fresh("f");
  EXPECT_EQ(seen->uid.load(), 7u);
  EXPECT_EQ(seen->gid.load(), 8u);
  EXPECT_EQ(seen->mode.load(), 0640u);
  EXPECT_EQ(seen->mtime.load(), TimePoint(seconds(1700000000)));
}

TEST_F(AttributesTest, ObjectsOfOtherClientsShowTheDefaultsAndTheStoresTime) {
  clock.advance(seconds(5));
  Put("plain", "x");
  Put("dir/");
  Put("set", "x", {{"fsmtime", "1577836800.123456789"}, {"fsperm", "384"}});
  std::shared_ptr<Inode> plain = Resolve("plain");
  EXPECT_EQ(plain->mode.load(), kDefaultPerm);
  EXPECT_EQ(plain->mtime.load(), TimePoint(seconds(1700000005)));
  EXPECT_EQ(plain->uid.load(), 1000u);  // the configured default
  EXPECT_EQ(Resolve("dir")->mode.load(), kModeDirFlag | kDefaultPerm);
  std::shared_ptr<Inode> set = Resolve("set");
  EXPECT_EQ(set->mode.load(), 0600u);
  EXPECT_EQ(set->mtime.load(), k2020);
  EXPECT_EQ(set->storeMtime.load(), TimePoint(seconds(1700000005)));
}

TEST_F(AttributesTest, ListingsShowModesTimesAndTypesAndAFileListKeepsWhatIsKnown) {
  Put("d/");
  Put("d/f", "x", {{"fsmtime", "1577836800.123456789"}, {"fsperm", "384"}});
  Put("d/l", "f", {{"fsperm", std::to_string(S_IFLNK | 0777)}});
  std::shared_ptr<Inode> d = Resolve("d");
  EXPECT_EQ(Names(d), (std::vector<std::string>{"f", "l"}));
  std::shared_ptr<Inode> f = d->getDir()->cached("f");
  EXPECT_EQ(f->mode.load(), 0600u);
  EXPECT_EQ(f->mtime.load(), k2020);
  EXPECT_TRUE(d->getDir()->cached("l")->isLink());

  // The file list has no metadata: a record from it changes nothing that was known.
  ObjectInfo listed;
  listed.size = 1;
  listed.mtime = f->storeMtime.load();
  listed.noUserMeta = true;
  f->update(listed);
  EXPECT_EQ(f->mode.load(), 0600u);
  EXPECT_EQ(f->mtime.load(), k2020);
  listed.mtime += seconds(1);  // the object changed since
  f->update(listed);
  EXPECT_EQ(f->mode.load(), 0600u);
  EXPECT_EQ(f->mtime.load(), listed.mtime);
}

TEST_F(AttributesTest, SettingTheTimeCopiesTheObjectOntoItself) {
  Put("f", "data", {{"fsperm", "420"}, {"color", "blue"}});
  std::shared_ptr<Inode> f = Resolve("f");
  mem->ResetCalls();
  ASSERT_TRUE(SetTime(f, k2020).ok());
  EXPECT_EQ(Calls(AlOp::headFile), 1u);
  EXPECT_EQ(Calls(AlOp::putBlob), 1u);
  EXPECT_EQ(Get("f")->data, "data");
  EXPECT_EQ(Get("f")->meta,
            (std::map<std::string, std::string>{
                {"color", "blue"}, {"fsmtime", "1577836800.123456789"}, {"fsperm", "420"}}));
  EXPECT_EQ(f->mtime.load(), k2020);
  EXPECT_EQ(Fresh("f")->mtime.load(), k2020);

  // "Now" is the file system's clock; the root has no object to carry a time.
  clock.advance(seconds(3));
  SetInodeAttributesOp now;
  now.Inode = f->inodeno;
  now.MtimeNow = true;
  ASSERT_TRUE(fs->setInodeAttributes(now).ok());
  EXPECT_EQ(Get("f")->meta["fsmtime"], "1700000003.000000000");
  EXPECT_EQ(SetTime(fs->getRoot(), k2020), SysError(ENOTSUP));
}

TEST_F(AttributesTest, AttributesSetWhileAFileIsWrittenGoWithItsUpload) {
  HandleID h = Create("f", 0644);
  std::shared_ptr<Inode> f = fs->getFh(h)->inode;
  clock.advance(seconds(2));
  ASSERT_TRUE(Write(h, "abc").ok());
  EXPECT_EQ(f->mtime.load(), TimePoint(seconds(1700000002)));  // writing changes the time
  mem->ResetCalls();
  SetInodeAttributesOp op;
  op.Inode = f->inodeno;
  op.Mode = 0600;
  op.Uid = 5;
  op.Gid = 6;
  op.Mtime = k2020;
  ASSERT_TRUE(fs->setInodeAttributes(op).ok());
  EXPECT_EQ(StoreCalls(), 0u);  // recorded for the upload
  ASSERT_TRUE(Close(h).ok());
  EXPECT_EQ(Calls(AlOp::putBlob), 1u);
  EXPECT_EQ(StoreCalls(), 1u);
  EXPECT_EQ(Get("f")->data, "abc");
  EXPECT_EQ(
      Get("f")->meta,
      (std::map<std::string, std::string>{
          {"fsgid", "6"}, {"fsmtime", "1577836800.123456789"}, {"fsperm", "384"}, {"fsuid", "5"}}));
  std::shared_ptr<Inode> seen = Fresh("f");
  EXPECT_EQ(seen->mtime.load(), k2020);
  EXPECT_EQ(seen->mode.load(), 0600u);

  // A new file with nothing written: its close stores the empty object, time included.
  h = Create("g", 0644);
  mem->ResetCalls();
  ASSERT_TRUE(SetTime(fs->getFh(h)->inode, k2020).ok());
  EXPECT_EQ(StoreCalls(), 0u);
  ASSERT_TRUE(Close(h).ok());
  EXPECT_EQ(StoreCalls(), 1u);
  EXPECT_EQ(Fresh("g")->mtime.load(), k2020);

  // A stored file opened for writing, nothing written: the close uploads nothing, so the
  // time goes by a copy at once.
  OpenFileOp open;
  open.Inode = Resolve("g")->inodeno;
  open.ForWrite = true;
  ASSERT_TRUE(fs->openFile(open).ok());
  mem->ResetCalls();
  ASSERT_TRUE(SetTime(fs->getFh(open.Handle)->inode, k2021).ok());
  EXPECT_EQ(Calls(AlOp::putBlob), 1u);
  const uint64_t before = StoreCalls();
  ASSERT_TRUE(Close(open.Handle).ok());
  EXPECT_EQ(StoreCalls(), before);  // nothing to upload
  EXPECT_EQ(Fresh("g")->mtime.load(), k2021);
}

TEST_F(AttributesTest, AMultipartUploadGetsTheAttributesByOneCopyAfterItsCompletion) {
  HandleID h = Create("big", 0640, {7, 8});
  const std::string data(kMaxPutSize + 10, 'b');
  ASSERT_TRUE(Write(h, data).ok());
  ASSERT_TRUE(SetTime(fs->getFh(h)->inode, k2020).ok());
  mem->ResetCalls();
  ASSERT_TRUE(Close(h).ok());
  EXPECT_EQ(Calls(AlOp::mputFinish), 1u);
  EXPECT_EQ(Calls(AlOp::putBlob), 1u);  // the copy
  EXPECT_EQ(Get("big")->data, data);
  EXPECT_EQ(
      Get("big")->meta,
      (std::map<std::string, std::string>{
          {"fsgid", "8"}, {"fsmtime", "1577836800.123456789"}, {"fsperm", "416"}, {"fsuid", "7"}}));

  // A failed copy is the close's error: the object would lack what was asked of it.
  h = Create("big2", 0640);
  ASSERT_TRUE(Write(h, data).ok());
  mem->ResetCalls();
  mem->FailCall(AlOp::putBlob, 1, Error::New("copy refused"));
  EXPECT_EQ(Close(h).message(), "copy refused");
  EXPECT_EQ(Get("big2")->data, data);
}

TEST_F(AttributesTest, SymbolicLinksAreObjectsHoldingTheirTarget) {
  SymlinkOp op{.Parent = kRootInodeID, .Name = "l", .Target = "../some/where", .By = {7, 8}};
  ASSERT_TRUE(fs->createSymlink(op).ok());
  EXPECT_TRUE(op.inode->isLink());
  EXPECT_EQ(op.inode->size(), 13u);
  std::optional<MemAl::Object> obj = Get("l");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->data, "../some/where");
  EXPECT_EQ(obj->meta["fsperm"], std::to_string(S_IFLNK | 0777));
  EXPECT_EQ(obj->meta["fsuid"], "7");
  SymlinkOp again{.Parent = kRootInodeID, .Name = "l", .Target = "x"};
  EXPECT_EQ(fs->createSymlink(again), ErrEEXIST);

  std::shared_ptr<Inode> seen = Fresh("l");
  ASSERT_TRUE(seen->isLink());
  std::swap(fs, other_);
  mem->ResetCalls();
  ReadSymlinkOp read{.Inode = seen->inodeno};
  ASSERT_TRUE(fs->readSymlink(read).ok());
  EXPECT_EQ(read.Target, "../some/where");
  EXPECT_EQ(Calls(AlOp::getBlob), 1u);
  ASSERT_TRUE(fs->readSymlink(read).ok());
  EXPECT_EQ(Calls(AlOp::getBlob), 1u);  // kept while the object is unchanged
  std::swap(fs, other_);

  ReadSymlinkOp notALink{.Inode = kRootInodeID};
  EXPECT_EQ(fs->readSymlink(notALink), ErrEINVAL);
  // Renamed and removed like a file.
  ASSERT_TRUE(Rename(kRootInodeID, "l", kRootInodeID, "m").ok());
  EXPECT_EQ(Get("m")->data, "../some/where");
  UnlinkOp rm{.Parent = kRootInodeID, .Name = "m", .UnlinkCache = true};
  ASSERT_TRUE(fs->unlink(rm).ok());
  EXPECT_FALSE(Has("m"));
}

TEST_F(AttributesTest, SpecialFilesAreEmptyObjectsWithTheirTypeAndOnlyThoseTypes) {
  struct Case {
    const char* name;
    uint32_t mode;
    uint64_t rdev;
    int err;  // 0: stored
  } cases[] = {
      {"fifo", S_IFIFO | 0640, 0, 0},
      {"sock", S_IFSOCK | 0755, 0, 0},
      {"chr", S_IFCHR | 0600, 0x0103, 0},
      {"blk", S_IFBLK | 0660, 0x0801, 0},
      {"reg", S_IFREG | 0644, 0, 0},
      {"link", S_IFLNK | 0777, 0, EPERM},  // made by symlink only
      {"odd", 0170000 | 0644, 0, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MkNodeOp op{.Parent = kRootInodeID, .Name = c.name, .Mode = c.mode, .Rdev = c.rdev};
    Error err = fs->mkNode(op);
    if (c.err != 0) {
      EXPECT_EQ(err.sys_errno(), c.err);
      EXPECT_FALSE(Has(c.name));  // nothing left behind
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    std::optional<MemAl::Object> obj = Get(c.name);
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->data, "");
    const uint32_t type = c.mode & S_IFMT;
    EXPECT_EQ(obj->meta["fsperm"], std::to_string(type == S_IFREG ? c.mode & 07777 : c.mode));
    EXPECT_EQ(obj->meta.count("fsrdev"), c.rdev != 0 ? 1u : 0u);
    std::shared_ptr<Inode> seen = Fresh(c.name);
    EXPECT_EQ(ModeFileType(seen->mode.load()), c.mode & S_IFMT);
    EXPECT_EQ(seen->rdev.load(), c.rdev);
  }
}

}  // namespace
}  // namespace veskfs::testing

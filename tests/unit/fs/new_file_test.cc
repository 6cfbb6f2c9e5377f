// A new file opened for writing in write-back mode: its create stores nothing, and the upload
// at its last close stores the object, data and metadata in one request. Until then the name
// is this volume's own: lookups, listings, renames and removals must not take the store's
// silence for its absence.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "fs/fh.h"
#include "unit/fs/fs_fixture.h"

namespace veskfs::testing {
namespace {

class NewFileTest : public FsTest {
 protected:
  HandleID Create(InodeID parent, const std::string& name, bool forWrite = true) {
    // As from the adapter, whose look-up has just found the name missing.
    CreateFileOp op{
        .Parent = parent, .Name = name, .Mode = 0640, .ForWrite = forWrite, .Probed = true};
    EXPECT_TRUE(fs->createFile(op).ok());
    return op.handle;
  }
  Error Write(HandleID h, const std::string& data) {
    WriteFileOp op{.Handle = h, .Offset = 0, .Data = std::span<const char>(data)};
    return fs->writeFile(op);
  }
  Error Lookup(InodeID parent, const std::string& name) {
    LookUpInodeOp op{.Parent = parent, .Name = name};
    return fs->lookUpInode(op);
  }
};

TEST_F(NewFileTest, UntilItsCloseTheNameIsThisVolumesOwnAndTheCloseStoresItEmpty) {
  Put("d/");
  const InodeID d = Resolve("d")->inodeno;  // not listed: not known whole
  mem->ResetCalls();
  HandleID h = Create(d, "f");
  EXPECT_EQ(StoreCalls(), 0u);
  EXPECT_FALSE(Has("d/f"));

  // Past every validity time, and through a listing that has to ask the store.
  clock.advance(cfg.dcache_ttl + std::chrono::seconds(1));
  EXPECT_TRUE(Lookup(d, "f").ok());
  EXPECT_EQ(Names(Resolve("d")), std::vector<std::string>{"f"});
  OpenFileOp reader{.Inode = Resolve("d/f")->inodeno};
  ASSERT_TRUE(fs->openFile(reader).ok());
  ReleaseFileHandleOp release{.Handle = reader.Handle};
  ASSERT_TRUE(fs->releaseFileHandle(release).ok());
  EXPECT_FALSE(Has("d/f"));
  // The store alone would call the directory empty.
  RmDirOp rmdir{.Parent = kRootInodeID, .Name = "d", .RmCache = true};
  EXPECT_EQ(fs->rmDir(rmdir), ErrENOTEMPTY);

  mem->ResetCalls();
  ASSERT_TRUE(Close(h).ok());  // touch: nothing written
  EXPECT_EQ(Calls(AlOp::putBlob), 1u);
  ASSERT_TRUE(Has("d/f"));
  EXPECT_EQ(Get("d/f")->data, "");
  EXPECT_EQ(Get("d/f")->meta.at("fsperm"), "416");
}

TEST_F(NewFileTest, ARenameWhileOpenStoresItFirstAndTheCloseUploadsUnderTheNewName) {
  std::shared_ptr<Inode> d = MkDir(kRootInodeID, "d");
  HandleID h = Create(d->inodeno, "f");
  ASSERT_TRUE(Write(h, "abc").ok());
  ASSERT_TRUE(Rename(d->inodeno, "f", d->inodeno, "g").ok());
  EXPECT_FALSE(Has("d/f"));
  ASSERT_TRUE(Has("d/g"));
  ASSERT_TRUE(Close(h).ok());
  EXPECT_EQ(Get("d/g")->data, "abc");
  EXPECT_FALSE(Has("d/f"));
  EXPECT_EQ(Names(d), std::vector<std::string>{"g"});
}

TEST_F(NewFileTest, AFailedLastUploadIsTheClosesErrorAndLeavesNeitherObjectNorName) {
  std::shared_ptr<Inode> d = MkDir(kRootInodeID, "d");  // known whole
  HandleID h = Create(d->inodeno, "f");
  ASSERT_TRUE(Write(h, "abc").ok());
  mem->FailCall(AlOp::putBlob, 1, Error::New("refused"), 10);
  EXPECT_FALSE(Close(h).ok());
  EXPECT_FALSE(Has("d/f"));
  EXPECT_EQ(Lookup(d->inodeno, "f"), ErrENOENT);
  EXPECT_EQ(Names(d), std::vector<std::string>{});
}

TEST_F(NewFileTest, AFailedFlushKeepsTheFileNewForItsNextClose) {
  // dd moves its descriptor (a close, so a flush) before it writes: that flush fails here.
  std::shared_ptr<Inode> d = MkDir(kRootInodeID, "d");
  HandleID h = Create(d->inodeno, "f");
  HandleID early = Create(d->inodeno, "early");
  ASSERT_TRUE(Write(early, "lost").ok());
  mem->ResetCalls();
  mem->FailCall(AlOp::putBlob, 1, Error::New("refused"), 2);  // the two flushes below
  FlushFileOp flush{.Handle = h};
  EXPECT_FALSE(fs->flushFile(flush).ok());
  FlushFileOp flushEarly{.Handle = early};
  EXPECT_FALSE(fs->flushFile(flushEarly).ok());  // its bytes are gone, as in any failure
  ASSERT_TRUE(Write(h, "abc").ok());
  ASSERT_TRUE(Close(h).ok());
  EXPECT_EQ(Get("d/f")->data, "abc");
  ASSERT_TRUE(Close(early).ok());  // still new: its close stores it, empty
  ASSERT_TRUE(Has("d/early"));
  EXPECT_EQ(Get("d/early")->data, "");
  std::vector<std::string> names = Names(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"early", "f"}));
}

TEST_F(NewFileTest, TheCreateStoresTheObjectWhereNoUploadAtCloseFollows) {
  struct Case {
    const char* name;
    bool writeback;
    bool forWrite;
  };
  for (const Case& c :
       {Case{"opened for reading only", true, false}, Case{"sequential writers", false, true}}) {
    SCOPED_TRACE(c.name);
    cfg.writeback = c.writeback;
    Start();
    HandleID h = Create(kRootInodeID, "f", c.forWrite);
    EXPECT_EQ(Calls(AlOp::putBlob), 1u);
    EXPECT_TRUE(Has("f"));
    EXPECT_TRUE(Close(h).ok());
  }
}

}  // namespace
}  // namespace veskfs::testing

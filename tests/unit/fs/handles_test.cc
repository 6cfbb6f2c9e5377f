// File and directory handles against the in-memory store: numbering, page-cache answers,
// reads, the pending-upload flag, directory handles, and handle numbers nobody gave out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "data/handler_manager.h"
#include "fs/fh.h"
#include "unit/data/read_collector.h"
#include "unit/fs/fs_fixture.h"

namespace veskfs::testing {
namespace {

// A read through handle h into dst, waited for: the count or the error.
Result<int64_t> ReadAt(Veskfs& fs, HandleID h, int64_t off, std::span<char> dst) {
  ReadCollector c(dst);
  ReadFileOp op{
      .Handle = h, .Offset = off, .Size = static_cast<int64_t>(dst.size()), .Answer = c.answer()};
  fs.readFile(op);
  return c.wait();
}

class HandlesTest : public FsTest {
 protected:
  HandleID Open(const std::shared_ptr<Inode>& inode, bool forWrite = false) {
    OpenFileOp op{.Inode = inode->inodeno, .ForWrite = forWrite};
    EXPECT_TRUE(fs->openFile(op).ok());
    return op.Handle;
  }
  Error Release(HandleID h) {
    ReleaseFileHandleOp op{.Handle = h};
    return fs->releaseFileHandle(op);
  }
  Error Flush(HandleID h) {
    FlushFileOp op{.Handle = h};
    return fs->flushFile(op);
  }
  HandleID OpenDir(const std::shared_ptr<Inode>& inode) {
    OpenDirOp op{.Inode = inode->inodeno};
    EXPECT_TRUE(fs->openDir(op).ok());
    return op.Handle;
  }
};

TEST_F(HandlesTest, FileAndDirectoryHandlesShareOneCounter) {
  Put("f", "x");
  std::shared_ptr<Inode> f = Resolve("f");
  EXPECT_EQ(Open(f), 0u);
  EXPECT_EQ(OpenDir(fs->getRoot()), 1u);
  EXPECT_EQ(Open(f, true), 2u);
  EXPECT_EQ(f->fhs.load(), 2);
  EXPECT_EQ(f->ref.load(), 2);
  EXPECT_EQ(f->getWRef(), 1);
  EXPECT_TRUE(Release(0).ok());
  EXPECT_TRUE(Release(2).ok());
  EXPECT_EQ(f->fhs.load(), 0);
  EXPECT_EQ(f->ref.load(), 0);
  EXPECT_EQ(f->getWRef(), 0);
  EXPECT_EQ(Open(f), 3u);  // never reused

  OpenFileOp missing{.Inode = 999};
  EXPECT_EQ(fs->openFile(missing), ErrENOENT);
}

TEST_F(HandlesTest, KeepPageCacheFromTheSecondOpenUntilTheObjectChanges) {
  Put("f", "one");
  std::shared_ptr<Inode> f = Resolve("f");
  auto keep = [&] {
    OpenFileOp op{.Inode = f->inodeno};
    EXPECT_TRUE(fs->openFile(op).ok());
    return op.KeepPageCache;
  };
  EXPECT_FALSE(keep());  // without the setting: never
  EXPECT_FALSE(keep());

  cfg.keep_pagecache = true;
  Start();
  Put("f", "one");
  f = Resolve("f");
  EXPECT_FALSE(keep());
  EXPECT_TRUE(keep());
  clock.advance(std::chrono::seconds(1));
  Put("f", "other");
  clock.advance(cfg.dcache_ttl);
  EXPECT_EQ(Resolve("f"), f);  // refreshed from the store
  EXPECT_FALSE(keep());
  EXPECT_TRUE(keep());
}

TEST_F(HandlesTest, ReadsGoThroughTheHandle) {
  Put("f", "0123456789");
  std::shared_ptr<Inode> f = Resolve("f");
  HandleID h = Open(f);
  char buf[16];
  mem->FailCall(AlOp::getBlob, 1, ErrEIO);
  EXPECT_EQ(ReadAt(*fs, h, 4, std::span<char>(buf, 4)).err, ErrEIO);
  Result<int64_t> r = ReadAt(*fs, h, 4, std::span<char>(buf, 4));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 4);
  EXPECT_EQ(std::string(buf, 4), "4567");
  r = ReadAt(*fs, h, 8, std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 2);
  EXPECT_EQ(perf.data(kPerfFhRead).avgcount.load(), 2u) << "successful reads only";
  EXPECT_TRUE(Release(h).ok());
}

// Close-to-open: an open later than the attribute time-out asks the store (one HEAD) and
// takes the new version; an open within it asks nothing. A handle opened before the change
// fails with ESTALE instead of reading the new bytes.
TEST_F(HandlesTest, AnOpenAfterTheAttributeTimeoutReadsTheNewVersion) {
  Put("f", "0123456789");
  std::shared_ptr<Inode> f = Resolve("f");
  char buf[32];
  auto read = [&](HandleID h) {
    Result<int64_t> r = ReadAt(*fs, h, 0, std::span<char>(buf, sizeof buf));
    return r.err ? std::string("error: ") + r.err.message() : std::string(buf, r.value);
  };
  HandleID old = Open(f);
  EXPECT_EQ(read(old), "0123456789");
  Put("f", "another, longer one");  // another client replaces it
  const uint64_t heads = mem->Calls(AlOp::headFile);
  HandleID soon = Open(f);
  EXPECT_EQ(mem->Calls(AlOp::headFile), heads) << "within the time-out: no question";
  EXPECT_TRUE(Release(soon).ok());
  clock.advance(std::chrono::seconds(cfg.file_info_ttl + 1));
  HandleID fresh = Open(f);
  EXPECT_EQ(mem->Calls(AlOp::headFile), heads + 1);
  EXPECT_EQ(f->size(), 19u);
  EXPECT_EQ(read(fresh), "another, longer one");
  EXPECT_EQ(read(old), "error: " + SysError(ESTALE).message()) << "never the new bytes";
  EXPECT_TRUE(Release(fresh).ok());
  EXPECT_TRUE(Release(old).ok());
}

// What this volume writes, every handle of it reads, also one opened on the empty object
// before the writer began: the version rule is about other clients.
TEST_F(HandlesTest, AHandleOpenedBeforeALocalWriteReadsWhatWasWritten) {
  Put("f", "");
  std::shared_ptr<Inode> f = Resolve("f");
  HandleID reader = Open(f);
  HandleID writer = Open(f, /*forWrite=*/true);
  WriteFileOp w{.Handle = writer, .Offset = 0, .Data = std::span<const char>("written", 7)};
  ASSERT_TRUE(fs->writeFile(w).ok());
  ASSERT_TRUE(Flush(writer).ok());
  ASSERT_TRUE(Release(writer).ok());
  char buf[16];
  Result<int64_t> r = ReadAt(*fs, reader, 0, std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(buf, r.value), "written");
  EXPECT_TRUE(Release(reader).ok());
}

TEST_F(HandlesTest, HandleNumbersNeverGivenOut) {
  auto sink = Capture();
  char buf[4];
  EXPECT_EQ(ReadAt(*fs, 42, 0, std::span<char>(buf, 4)).err, ErrENOENT);
  WriteFileOp w{.Inode = 7, .Handle = 42, .Data = std::span<const char>(buf, 4)};
  EXPECT_EQ(fs->writeFile(w), ErrENOENT);
  EXPECT_EQ(Flush(42), ErrENOENT);
  SyncFileOp s{.Handle = 42};
  EXPECT_EQ(fs->syncFile(s), ErrENOENT);
  EXPECT_EQ(Release(42), ErrENOENT);
  EXPECT_EQ(fs->readDir(42, 0, [](const Dentry&) { return false; }), ErrENOENT);
  OpenDirOp d{.Inode = 999};
  EXPECT_EQ(fs->openDir(d), ErrENOENT);
  EXPECT_EQ(CountLines(*sink, "no such file 42"), 1);
  EXPECT_EQ(CountLines(*sink, "write not find fd, fd=42,inode=7"), 1);
  EXPECT_EQ(CountLines(*sink, "flush No such inode 42"), 1);
  EXPECT_EQ(CountLines(*sink, "release file handle No such handle 42"), 1);
  EXPECT_EQ(CountLines(*sink, "readdir ENOENT"), 1);
  EXPECT_EQ(CountLines(*sink, "opendir ino:999 ENOENT"), 1);
}

TEST_F(HandlesTest, AReadOnlyFlushAndReleaseClearThePendingFlagForAWaitingRemoval) {
  Put("f", "x");
  std::shared_ptr<Inode> f = Resolve("f");
  HandleID h = Open(f);
  ASSERT_TRUE(Flush(h).ok());
  EXPECT_TRUE(f->needWaitUpload());
  // The removal must not reach the store while the flag is set.
  std::atomic<bool> deletedWhilePending{false};
  mem->SetHook(AlOp::deleteBlob, [&] { deletedWhilePending = f->needWaitUpload(); });
  std::thread rm([&] {
    UnlinkOp op{.Parent = kRootInodeID, .Name = "f"};
    EXPECT_TRUE(fs->unlink(op).ok());
  });
  EXPECT_TRUE(Release(h).ok());
  rm.join();
  EXPECT_FALSE(f->needWaitUpload());
  EXPECT_FALSE(deletedWhilePending.load());
  EXPECT_FALSE(Has("f"));
}

// A rename of a directory waits for the pending uploads of the cached files below it, at
// any depth: the store must not move a key that an upload is about to write.
TEST_F(HandlesTest, ADirectoryRenameWaitsForThePendingUploadsBelowIt) {
  Put("d/");
  Put("d/f", "x");
  Put("d/s/");
  Put("d/s/g", "y");
  std::shared_ptr<Inode> f = Resolve("d/f");
  std::shared_ptr<Inode> g = Resolve("d/s/g");
  HandleID hf = Open(f);
  HandleID hg = Open(g);
  ASSERT_TRUE(Flush(hf).ok());
  ASSERT_TRUE(Flush(hg).ok());
  std::atomic<bool> movedWhilePending{false};
  mem->SetHook(AlOp::rename, [&] {
    if (f->needWaitUpload() || g->needWaitUpload()) movedWhilePending = true;
  });
  std::thread mv([&] { EXPECT_TRUE(Rename(kRootInodeID, "d", kRootInodeID, "e").ok()); });
  EXPECT_TRUE(Release(hf).ok());
  EXPECT_TRUE(Release(hg).ok());
  mv.join();
  EXPECT_FALSE(movedWhilePending.load());
  EXPECT_EQ(Get("e/s/g")->data, "y");
  EXPECT_FALSE(Has("d/f"));
}

TEST_F(HandlesTest, AReaderReleasedBesideAnOpenWriterLeavesThePendingFlag) {
  Put("f");
  std::shared_ptr<Inode> f = Resolve("f");
  HandleID w = Open(f, true);
  HandleID r = Open(f);
  ASSERT_TRUE(Flush(r).ok());
  EXPECT_TRUE(Release(r).ok());
  EXPECT_TRUE(f->needWaitUpload());  // the writer's release uploads and clears it
  EXPECT_TRUE(Release(w).ok());
  EXPECT_FALSE(f->needWaitUpload());
}

TEST_F(HandlesTest, DirectoryHandles) {
  Put("d/");
  Put("d/a", "1");
  std::shared_ptr<Inode> d = Resolve("d");
  auto sink = Capture();
  HandleID h = OpenDir(d);
  ASSERT_TRUE(d->getDir());
  EXPECT_TRUE(d->isDir());
  std::vector<std::string> names;
  ASSERT_TRUE(fs->readDir(h, 0, [&](const Dentry& e) {
                  names.push_back(e.name);
                  return false;
                }).ok());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a"}));
  EXPECT_TRUE(d->getDir()->readdir_flag.load());

  ReleaseDirHandleOp rel{.Handle = h};
  EXPECT_TRUE(fs->releaseDirHandle(rel).ok());
  EXPECT_FALSE(d->getDir()->readdir_flag.load());
  EXPECT_TRUE(fs->releaseDirHandle(rel).ok());  // the second release only logs
  EXPECT_EQ(CountLines(*sink, fmt::format("releaseDirHandle handle:{} ENOENT", h)), 1);
  EXPECT_EQ(d->getDir()->dentries.size(), 1u);  // the entries stay with the inode

  mem->FailCall(AlOp::listObjects, 1, ErrEIO, 100);
  mem->FailCall(AlOp::listFileTree, 1, ErrEIO, 100);
  d->getDir()->clearComplete();
  h = OpenDir(d);
  EXPECT_FALSE(fs->readDir(h, 0, [](const Dentry&) { return false; }).ok());
  EXPECT_EQ(CountLines(*sink, "readdir error"), 1);
}

TEST_F(HandlesTest, HandleInodeFindsFilesAndDirectories) {
  Put("f", "x");
  std::shared_ptr<Inode> f = Resolve("f");
  HandleID file = Open(f);
  HandleID dir = OpenDir(fs->getRoot());
  EXPECT_EQ(fs->handleInode(file), f);
  EXPECT_EQ(fs->handleInode(dir), fs->getRoot());
  EXPECT_EQ(fs->handleInode(99), nullptr);
}

// The write-back cache (the default): when the data goes up and whose call returns the error.
class WriteBackHandlesTest : public HandlesTest {
 protected:
  Error Write(HandleID h, int64_t off, const std::string& data) {
    WriteFileOp op{.Handle = h, .Offset = off, .Data = std::span<const char>(data)};
    return fs->writeFile(op);
  }
  std::shared_ptr<Inode> Create(const std::string& name, HandleID& h) {
    CreateFileOp c{.Parent = kRootInodeID, .Name = name, .Mode = 0644, .ForWrite = true};
    EXPECT_TRUE(fs->createFile(c).ok());
    h = c.handle;
    return c.inode;
  }
  uint64_t Puts() { return Calls(AlOp::putBlob); }
};

TEST_F(WriteBackHandlesTest, TheFlushOfTheLastWriteHandleUploads) {
  HandleID w1;
  std::shared_ptr<Inode> f = Create("f", w1);
  HandleID w2 = Open(f, true);
  HandleID r = Open(f);
  ASSERT_TRUE(Write(w1, 0, "abc").ok());
  ASSERT_TRUE(Write(w2, 3, "def").ok());
  mem->ResetCalls();
  ASSERT_TRUE(Flush(r).ok());  // a reader
  ASSERT_TRUE(Release(r).ok());
  ASSERT_TRUE(Flush(w1).ok());  // another write handle is open
  EXPECT_EQ(Puts(), 0u);
  ASSERT_TRUE(Release(w1).ok());
  EXPECT_EQ(Puts(), 0u);
  EXPECT_TRUE(f->needWaitUpload());
  ASSERT_TRUE(Flush(w2).ok());  // the last one: close() would return now
  EXPECT_EQ(Puts(), 1u);
  EXPECT_EQ(Get("f")->data, "abcdef");
  EXPECT_TRUE(f->needWaitUpload());  // until the release
  ASSERT_TRUE(Release(w2).ok());
  EXPECT_EQ(Puts(), 1u);  // nothing left to upload
  EXPECT_FALSE(f->needWaitUpload());
}

TEST_F(WriteBackHandlesTest, AReleaseUploadsWhatNoFlushDid) {
  HandleID w;
  std::shared_ptr<Inode> f = Create("f", w);
  HandleID r = Open(f);
  ASSERT_TRUE(Write(w, 0, "data").ok());
  ASSERT_TRUE(Release(r).ok());  // the reader: no upload while the writer is open
  EXPECT_FALSE(Has("f"));
  ASSERT_TRUE(Release(w).ok());
  EXPECT_EQ(Get("f")->data, "data");
}

TEST_F(WriteBackHandlesTest, TheUploadErrorIsTheFlushsResult) {
  HandleID w;
  Create("f", w);
  ASSERT_TRUE(Write(w, 0, "data").ok());
  mem->FailCall(AlOp::putBlob, Puts() + 1, ErrEIO);
  EXPECT_EQ(Flush(w), ErrEIO);
  EXPECT_TRUE(Release(w).ok());  // the cycle ended with the failed flush
  EXPECT_FALSE(Has("f"));         // and the new file with it: nothing stored
}

TEST_F(WriteBackHandlesTest, FsyncOfTheLastWriteHandleUploads) {
  HandleID w;
  std::shared_ptr<Inode> f = Create("f", w);
  HandleID r = Open(f);
  ASSERT_TRUE(Write(w, 0, "sync me").ok());
  SyncFileOp byReader{.Handle = r};
  ASSERT_TRUE(fs->syncFile(byReader).ok());
  EXPECT_FALSE(Has("f"));
  SyncFileOp byWriter{.Handle = w};
  ASSERT_TRUE(fs->syncFile(byWriter).ok());
  EXPECT_EQ(Get("f")->data, "sync me");
  EXPECT_TRUE(Release(r).ok());
  EXPECT_TRUE(Release(w).ok());
}

TEST_F(WriteBackHandlesTest, OnlyAnEmptyFileCanBeWritten) {
  Put("full", "old");
  std::shared_ptr<Inode> full = Resolve("full");
  HandleID h = Open(full, true);
  EXPECT_EQ(Write(h, 0, "new").sys_errno(), ENOTSUP);
  EXPECT_TRUE(Flush(h).ok());
  EXPECT_TRUE(Release(h).ok());
  EXPECT_EQ(Get("full")->data, "old");

  Put("empty");
  std::shared_ptr<Inode> empty = Resolve("empty");
  h = Open(empty, true);
  ASSERT_TRUE(Write(h, 0, "now").ok());
  ASSERT_TRUE(Flush(h).ok());
  EXPECT_EQ(Get("empty")->data, "now");
  EXPECT_EQ(Write(h, 3, " more").sys_errno(), ENOTSUP);  // a new cycle on a non-empty file
  EXPECT_TRUE(Release(h).ok());
}

TEST_F(WriteBackHandlesTest, HandlesOfManyThreadsAtOnce) {
  const std::string shared(3 * 1024 * 1024 + 11, 's');
  Put("shared", shared);
  std::shared_ptr<Inode> f = Resolve("shared");
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HandleID r = Open(f);
      std::string buf(shared.size(), '\0');
      if (!ReadAt(*fs, r, 0, std::span<char>(buf)).ok() || buf != shared) ++bad;
      HandleID w;
      const std::string name = "own" + std::to_string(t);
      Create(name, w);
      const std::string data(1000 + t, static_cast<char>('a' + t));
      if (!Write(w, 0, data).ok() || !Flush(w).ok() || !Release(w).ok() || !Release(r).ok()) {
        ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(Get("own" + std::to_string(t))->data,
              std::string(1000 + t, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(f->fhs.load(), 0);
}

// With write-back off every write handle writes through a sequential writer of its own.
class SequentialWriterTest : public HandlesTest {
 protected:
  void SetUp() override {
    cfg.writeback = false;
    Start();
    hm = std::make_unique<HandlerManager>(*cacher, EtagChecks{});
    fs->setHandlerManager(hm.get());
  }
  void TearDown() override {
    fs.reset();
    hm.reset();
  }
  Error Write(HandleID h, int64_t off, const std::string& data) {
    WriteFileOp op{.Handle = h, .Offset = off, .Data = std::span<const char>(data)};
    return fs->writeFile(op);
  }
  std::unique_ptr<HandlerManager> hm;
};

TEST_F(SequentialWriterTest, TheFlushOfTheHandleUploadsWhatItWrote) {
  CreateFileOp c{.Parent = kRootInodeID, .Name = "f", .Mode = 0644, .ForWrite = true};
  ASSERT_TRUE(fs->createFile(c).ok());
  ASSERT_NE(hm->Handler(c.handle), nullptr);
  ASSERT_TRUE(Write(c.handle, 0, "hello ").ok());
  ASSERT_TRUE(Write(c.handle, 6, "world").ok());
  EXPECT_EQ(c.inode->size(), 11u);
  EXPECT_EQ(Write(c.handle, 3, "x").sys_errno(), ENOTSUP);
  ASSERT_TRUE(Flush(c.handle).ok());
  EXPECT_EQ(Get("f")->data, "hello world");
  EXPECT_EQ(Write(c.handle, 11, "!"), ErrEIO);  // one upload per write handle
  EXPECT_TRUE(Flush(c.handle).ok());
  EXPECT_TRUE(Release(c.handle).ok());
  EXPECT_EQ(hm->Handler(c.handle), nullptr);
  EXPECT_FALSE(c.inode->needWaitUpload());
}

TEST_F(SequentialWriterTest, EachWriteHandleHasItsOwnWriterFreedAtItsRelease) {
  Put("f");
  std::shared_ptr<Inode> f = Resolve("f");
  HandleID w1 = Open(f, true);
  HandleID w2 = Open(f, true);
  HandleID r = Open(f);
  EXPECT_NE(hm->Handler(w1), nullptr);
  EXPECT_NE(hm->Handler(w2), nullptr);
  EXPECT_EQ(hm->Handler(r), nullptr);
  EXPECT_TRUE(Release(w1).ok());
  EXPECT_EQ(hm->Handler(w1), nullptr);  // although w2 is still open
  EXPECT_NE(hm->Handler(w2), nullptr);
  EXPECT_TRUE(Release(w2).ok());
  EXPECT_TRUE(Release(r).ok());
}

// A file whose name goes away while a handle writes it: as on a local file system its data
// goes with the last close, which succeeds, and the name does not come back. A rename moves
// the upload to the new name instead. In both write modes.
class NameGoneWhileOpenTest : public HandlesTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    cfg.writeback = GetParam();
    Start();
    if (!cfg.writeback) {
      hm = std::make_unique<HandlerManager>(*cacher, EtagChecks{});
      fs->setHandlerManager(hm.get());
    }
  }
  void TearDown() override {
    fs.reset();
    hm.reset();
  }
  Error Write(HandleID h, const std::string& data) {
    for (size_t off = 0; off < data.size(); off += 1 << 20) {
      std::span<const char> piece = std::span<const char>(data).subspan(off);
      WriteFileOp op{.Handle = h,
                     .Offset = static_cast<int64_t>(off),
                     .Data = piece.first(std::min(piece.size(), size_t{1} << 20))};
      if (Error e = fs->writeFile(op)) return e;
    }
    return {};
  }
  std::unique_ptr<HandlerManager> hm;
};
INSTANTIATE_TEST_SUITE_P(Modes, NameGoneWhileOpenTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WriteBack" : "Sequential"; });

TEST_P(NameGoneWhileOpenTest, TheLastCloseUploadsOnlyToANameThatStillExists) {
  const std::string small = "written";
  const std::string large(6 << 20, 'L');
  auto unlink = [this] {
    UnlinkOp op{.Parent = Resolve("d")->inodeno, .Name = "f", .UnlinkCache = true};
    EXPECT_TRUE(fs->unlink(op).ok());
  };
  struct Case {
    const char* name;
    const std::string& data;
    std::function<void()> gone;                 // runs between the writes and the close
    std::map<std::string, std::string> stored;  // the store at the end; "" for absent
    // The sequential writer takes its key when the handle opens, so only the write-back
    // cache follows a rename made while the file is open.
    bool writeBackOnly = false;
    // Only the sequential writer's create stores the empty object another client can remove.
    bool sequentialOnly = false;
  };
  const Case cases[] = {
      {"unlinked", small, unlink, {{"d/f", ""}}},
      {"unlinked, large", large, unlink, {{"d/f", ""}}},
      {"its directory removed after another client removed it",
       small,
       [this] {
         mem->Remove("d/f");
         RmDirOp op{.Parent = kRootInodeID, .Name = "d", .RmCache = true};
         EXPECT_TRUE(fs->rmDir(op).ok());
       },
       {{"d/f", ""}, {"d/", ""}},
       false,
       true},
      {"its directory kept: a new file is open in it",
       small,
       [this] {
         RmDirOp op{.Parent = kRootInodeID, .Name = "d", .RmCache = true};
         EXPECT_EQ(fs->rmDir(op), ErrENOTEMPTY);
       },
       {{"d/f", "written"}},
       true},
      {"replaced by a rename",
       small,
       [this] {
         Put("d/g", "other");
         // Another client's name shows once the new directory's mark lapses.
         clock.advance(cfg.dcache_ttl + std::chrono::seconds(1));
         const InodeID d = Resolve("d")->inodeno;
         EXPECT_TRUE(Rename(d, "g", d, "f").ok());
       },
       {{"d/f", "other"}, {"d/g", ""}}},
      {"renamed",
       small,
       [this] { EXPECT_TRUE(Rename(Resolve("d")->inodeno, "f", kRootInodeID, "moved").ok()); },
       {{"moved", "written"}, {"d/f", ""}},
       true},
      // The multipart upload started under the old name before the rename.
      {"renamed, large",
       large,
       [this] { EXPECT_TRUE(Rename(Resolve("d")->inodeno, "f", kRootInodeID, "moved").ok()); },
       {{"moved", large}, {"d/f", ""}},
       true},
  };
  for (const Case& c : cases) {
    if ((c.writeBackOnly && !GetParam()) || (c.sequentialOnly && GetParam())) continue;
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::shared_ptr<Inode> d = MkDir(kRootInodeID, "d");
    CreateFileOp create{.Parent = d->inodeno, .Name = "f", .Mode = 0644, .ForWrite = true};
    ASSERT_TRUE(fs->createFile(create).ok());
    ASSERT_TRUE(Write(create.handle, c.data).ok());
    c.gone();
    EXPECT_TRUE(Flush(create.handle).ok());
    EXPECT_TRUE(Release(create.handle).ok());
    for (const auto& [key, want] : c.stored) {
      std::optional<MemAl::Object> o = Get(key);
      EXPECT_TRUE((o ? o->data : "") == want)
          << key << " holds " << (o ? o->data.size() : 0) << " bytes, want " << want.size();
      EXPECT_EQ(o.has_value(), !want.empty()) << key;
    }
    EXPECT_EQ(mem->OpenUploads(), 0u);
    EXPECT_EQ(create.inode->fileData().bset, nullptr) << "buffers kept";
  }
}

}  // namespace
}  // namespace veskfs::testing

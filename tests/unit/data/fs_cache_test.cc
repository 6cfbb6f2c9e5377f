#include "data/fs_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/blob.h"
#include "data/blob_set.h"
#include "data/cacher.h"
#include "data/file_view.h"
#include "data/sizes.h"
#include "data/write_back.h"
#include "storage/mem_al.h"
#include "unit/data/fake_file.h"
#include "unit/data/recording_al.h"
#include "unit/data/stepper.h"
#include "unit/storage/log_capture.h"

namespace veskfs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeFile;
using testing::Gate;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::Stepper;
using testing::WaitUntil;

std::span<const char> Bytes(const std::string& s) { return {s.data(), s.size()}; }

const LocalVolume kVolume{"store.example", "bkt", ""};

class FsCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veskfs_fs_cache_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base = tmpl;
    root = base + "/cache/";
  }
  void TearDown() override {
    stepper.Close();  // the retry task may be pausing
    gate.Open();      // or held in the store by a test that failed halfway
    wb.reset();
    cache.reset();  // before the cacher its uploads use
    cacher.reset();
    fs::remove_all(base);
  }

  // Where the cache over `root` keeps the copy of `key` (the cache is made, not started).
  std::string Copy(const std::string& key) {
    if (!cache) cache = std::make_unique<FsCache>(Up(), root, kVolume, 1, stepper.fn());
    return cache->copyPath(key);
  }
  // The cacher over the store, made on first use; it uploads the cache's copies too.
  Cacher* Up() {
    if (!cacher) {
      CacherOptions co;
      co.etag = 100;
      cacher = std::make_unique<Cacher>(&mem, co);
    }
    return cacher.get();
  }
  // The cache over `root`, initialised, and a write path that stages small files in it.
  Error Start() {
    Copy("");
    if (Error e = cache->init()) return e;
    wb = std::make_unique<WriteBack>(*cacher, cache.get());
    return {};
  }

  static void PutFile(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string Stored(const std::string& key) const {
    auto o = mem.Get(key);
    return o ? o->data : "<absent>";
  }
  // A file whose flush failed: its copy waits in the queue, the store still fails.
  void QueueFailedCopy(const std::shared_ptr<FakeFile>& file, const std::string& data) {
    FakeFile& f = *file;
    mem.FailCall(AlOp::putBlob, 1, Error::New("store down"), 0);
    ASSERT_FALSE(wb->write(f, 0, Bytes(data)));
    ASSERT_FALSE(wb->flush(f)) << "the staged flush returns at once";
    wb->wait_for_write_finish(f);
    ASSERT_THAT(cache->queued(), ElementsAre(f.keyPath()));
    ASSERT_TRUE(f.fileData().need_retry);
  }

  std::string base;
  std::string root;
  MemAl mem;
  Stepper stepper;
  Gate gate;  // for hooks that hold a store call
  std::unique_ptr<Cacher> cacher;
  std::unique_ptr<FsCache> cache;
  std::unique_ptr<WriteBack> wb;
};

TEST_F(FsCacheTest, InitMakesAPrivateDirectoryAndAddsTheSlash) {
  FsCache c(Up(), base + "/a/b", kVolume);
  EXPECT_EQ(c.root(), base + "/a/b/");
  ASSERT_FALSE(c.init());
  EXPECT_EQ(Mode(base + "/a/b"), 0700u);
  EXPECT_EQ(Mode(base + "/a"), 0700u);
}

// The user's own link to the cache directory is followed, and the directory it leads to is
// checked as the directory itself would be.
TEST_F(FsCacheTest, InitFollowsTheUsersOwnLink) {
  fs::create_directory(base + "/real");
  ::chmod((base + "/real").c_str(), 0700);
  fs::create_directory_symlink(base + "/real", base + "/link");
  FsCache mine(Up(), base + "/link", kVolume);
  ASSERT_FALSE(mine.init());
  EXPECT_TRUE(fs::is_directory(VolumeDir(base + "/real", kVolume)));

  fs::create_directory(base + "/open");
  ::chmod((base + "/open").c_str(), 0777);
  fs::create_directory_symlink(base + "/open", base + "/link2");
  FsCache open(Up(), base + "/link2", kVolume);
  EXPECT_EQ(open.init(), SysError(EPERM));
}

TEST_F(FsCacheTest, InitRefusesUnsafeOrWrongDirectories) {
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // returns the local path
    Error want;
    bool needsRoot;
  };
  const Case cases[] = {
      {"a plain file",
       [&] {
         PutFile(base + "/plain", "x");
         return base + "/plain";
       },
       SysError(ENOTDIR), false},
      {"writable by others",
       [&] {
         fs::create_directory(base + "/open");
         ::chmod((base + "/open").c_str(), 0777);
         return base + "/open/";
       },
       SysError(EPERM), false},
      {"owned by another user",
       [&] {
         fs::create_directory(base + "/theirs");
         EXPECT_EQ(::chown((base + "/theirs").c_str(), 12345, 12345), 0);
         return base + "/theirs";
       },
       SysError(EPERM), true},
      {"a link owned by another user",
       [&] {
         fs::create_directory(base + "/mine");
         fs::create_directory_symlink(base + "/mine", base + "/link");
         EXPECT_EQ(::lchown((base + "/link").c_str(), 12345, 12345), 0);
         return base + "/link";
       },
       SysError(EPERM), true},
      {"the file system root", [] { return std::string(); }, SysError(EINVAL), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
    FsCache cache(Up(), c.prepare(), kVolume);
    EXPECT_EQ(cache.init(), c.want);
  }
}

// Copies left by an earlier run go up again; one above 4 MiB stays where it is, and links
// are never followed.
TEST_F(FsCacheTest, StartUpQueuesLeftCopies) {
  PutFile(Copy("x/y.txt"), "ten bytes!");
  PutFile(Copy("four.bin"), std::string(kMaxPutSize, 'f'));
  PutFile(Copy("big.bin"), std::string(5 << 20, 'b'));
  fs::create_symlink("/etc/hostname", Copy("link"));
  ::chmod(root.c_str(), 0700);

  LogCapture log(logger::kInfo);
  ASSERT_FALSE(Start());
  EXPECT_TRUE(log.Logged("local cache init find big file " + Copy("big.bin") + " size=5242880"));
  EXPECT_TRUE(log.Logged("Init add file x/y.txt to put"));

  ASSERT_TRUE(WaitUntil([&] { return cache->queued().empty(); }));
  EXPECT_THAT(stepper.pauses(), IsEmpty()) << "a copy that goes up waits for nothing";
  EXPECT_EQ(Stored("x/y.txt"), "ten bytes!");
  EXPECT_EQ(Stored("four.bin"), std::string(kMaxPutSize, 'f'));
  EXPECT_FALSE(mem.Contains("big.bin"));
  EXPECT_FALSE(mem.Contains("link"));
  EXPECT_FALSE(fs::exists(Copy("x/y.txt"))) << "deleted once uploaded";
  EXPECT_TRUE(fs::exists(Copy("big.bin")));
  EXPECT_THAT(cache->queued(), IsEmpty());
}

TEST_F(FsCacheTest, WriteStoresExactlyTheFileBytesPrivately) {
  ASSERT_FALSE(Start());
  FakeFile f(10, "a/b/c.txt");
  BlobSet& bset = cacher->getBlobSet(f);
  bset.init_put_buffer();
  bset.put_buffer->write(0, Bytes("0123456789"));
  ASSERT_FALSE(cache->write("a/b/c.txt", bset));
  EXPECT_EQ(ReadFile(Copy("a/b/c.txt")), "0123456789");
  EXPECT_EQ(Mode(Copy("a/b/c.txt")), 0600u);
  EXPECT_EQ(Mode(Copy("a/b")), 0700u);

  f.set_size(2);
  bset.clear_put_buffer();
  bset.init_put_buffer();
  bset.put_buffer->write(0, Bytes("xy"));
  ASSERT_FALSE(cache->write("a/b/c.txt", bset));
  EXPECT_EQ(ReadFile(Copy("a/b/c.txt")), "xy") << "an older copy is replaced, not overlaid";

  EXPECT_EQ(cache->write("../escape", bset), SysError(EINVAL));
  EXPECT_FALSE(fs::exists(base + "/escape"));
}

// The flush returns once the copy is on disk; the copy stays until the upload succeeds.
TEST_F(FsCacheTest, StagedFlushKeepsTheCopyUntilUploaded) {
  ASSERT_FALSE(Start());
  mem.SetHook(AlOp::putBlob, [&] { gate.Pass(); });
  auto file = std::make_shared<FakeFile>(0, "a/b/c.txt");
  FakeFile& f = *file;
  ASSERT_FALSE(wb->write(f, 0, Bytes("ten bytes!")));
  ASSERT_FALSE(wb->flush(f));  // the upload is blocked: this returned at once
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_EQ(ReadFile(Copy("a/b/c.txt")), "ten bytes!");

  gate.Open();
  wb->wait_for_write_finish(f);
  EXPECT_FALSE(fs::exists(Copy("a/b/c.txt")));
  EXPECT_EQ(Stored("a/b/c.txt"), "ten bytes!");
  EXPECT_THAT(cache->queued(), IsEmpty());
  EXPECT_FALSE(f.fileData().need_retry);
}

TEST_F(FsCacheTest, FailedUploadIsRetriedEveryTwoSeconds) {
  ASSERT_FALSE(Start());
  auto f = std::make_shared<FakeFile>(0, "a/b/c.txt");
  QueueFailedCopy(f, "ten bytes!");
  EXPECT_EQ(ReadFile(Copy("a/b/c.txt")), "ten bytes!");
  auto gets = [&] {
    FreeList::Stats st = cacher->pools().put_pool().stats();
    return st.hits + st.misses;
  };
  uint64_t gets1 = 0;  // after the first attempt, which starts at once

  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(stepper.WaitPauses(attempt));
    if (attempt == 1) gets1 = gets();
    EXPECT_EQ(mem.Calls(AlOp::putBlob), 1 + attempt) << "the upload from memory, then retries";
    EXPECT_TRUE(fs::exists(Copy("a/b/c.txt")));
    if (attempt == 2) mem.ClearFailures();  // the store answers the next attempt
    stepper.Step();
  }
  ASSERT_TRUE(WaitUntil([&] { return cache->queued().empty(); }));
  EXPECT_EQ(stepper.pauses().size(), 2u) << "a pause after each failed attempt only";
  EXPECT_EQ(Stored("a/b/c.txt"), "ten bytes!");
  EXPECT_FALSE(fs::exists(Copy("a/b/c.txt")));
  EXPECT_THAT(cache->queued(), IsEmpty());
  for (auto d : stepper.pauses()) EXPECT_EQ(d, std::chrono::seconds(2));
  EXPECT_EQ(gets() - gets1, 2u) << "every attempt reads the copy into a buffer of the cacher";
}

// A file whose uploads carry metadata headers, as the inode's do.
class MetaFile : public FakeFile {
 public:
  MetaFile(std::string path, std::string mtime) : FakeFile(0, std::move(path)) {
    meta_ = {{"X-Zorb-Meta-Fsperm", "33184"}, {"X-Zorb-Meta-Fsmtime", std::move(mtime)}};
  }
  std::map<std::string, std::string> uploadMetadata() const override { return meta_; }
  void chmod(std::string perm) { meta_["X-Zorb-Meta-Fsperm"] = std::move(perm); }

 private:
  std::map<std::string, std::string> meta_;
};

// An upload from disk stores the metadata the upload from memory would have: retried in the
// same run, and after a rename and a restart.
TEST_F(FsCacheTest, UploadsFromDiskCarryTheFilesMetadata) {
  using Meta = std::map<std::string, std::string>;
  ASSERT_FALSE(Start());
  auto first = std::make_shared<MetaFile>("a", "1766651532.000000001");
  QueueFailedCopy(first, "retried");
  EXPECT_EQ(Mode(cache->recordPath("a")), 0600u);
  ASSERT_TRUE(stepper.WaitPauses(1));
  // A change of attributes meanwhile goes into the record; a file without a queued copy
  // has none to change.
  EXPECT_TRUE(wb->setQueuedAttributes(*first, [&] { first->chmod("33152"); }));
  MetaFile unqueued("b", "1");
  EXPECT_FALSE(wb->setQueuedAttributes(unqueued, [&] { ADD_FAILURE() << "applied"; }));
  mem.ClearFailures();
  stepper.Step();
  ASSERT_TRUE(WaitUntil([&] { return cache->queued().empty(); }));
  EXPECT_EQ(Stored("a"), "retried");
  EXPECT_EQ(mem.Get("a")->meta, (Meta{{"fsmtime", "1766651532.000000001"}, {"fsperm", "33152"}}));
  EXPECT_FALSE(fs::exists(cache->recordPath("a"))) << "the record goes with its copy";

  auto second = std::make_shared<MetaFile>("d/f", "1766651532.000000002");
  QueueFailedCopy(second, "drained");
  ASSERT_TRUE(stepper.WaitPauses(2));
  ASSERT_FALSE(wb->renameLocal("d/", "e/", [] { return Error(); }));
  stepper.Close();
  wb.reset();
  cache.reset();  // the volume stops with the copy queued
  mem.ClearFailures();
  ASSERT_FALSE(Start());
  ASSERT_TRUE(WaitUntil([&] { return cache->queued().empty(); }));
  EXPECT_EQ(Stored("e/f"), "drained");
  EXPECT_EQ(mem.Get("e/f")->meta, (Meta{{"fsmtime", "1766651532.000000002"}, {"fsperm", "33184"}}));
  EXPECT_FALSE(mem.Contains("d/f"));
  EXPECT_FALSE(fs::exists(cache->recordPath("e/f")));

  // A copy of an older version has no record: it goes up without metadata.
  PutFile(Copy("old"), "bytes only");
  PutFile(cache->recordPath("bad"), "Authorization: x\n");
  PutFile(Copy("bad"), "bad record");
  const std::string partial = VolumeDir(root, kVolume) + "record.Ab12Cd";  // cut off by a crash
  PutFile(partial, "X-Zorb-Meta-Fsperm: 33");
  wb.reset();
  cache.reset();
  ASSERT_FALSE(Start());
  EXPECT_FALSE(fs::exists(partial));
  ASSERT_TRUE(WaitUntil([&] { return cache->queued().empty(); }));
  EXPECT_EQ(Stored("old"), "bytes only");
  EXPECT_TRUE(mem.Get("old")->meta.empty());
  EXPECT_EQ(Stored("bad"), "bad record");
  EXPECT_TRUE(mem.Get("bad")->meta.empty()) << "a record of anything but metadata is not sent";
}

// New data supersedes a queued copy; a refused write must not drop it.
TEST_F(FsCacheTest, AcceptedWriteWithdrawsTheQueuedCopy) {
  ASSERT_FALSE(Start());
  auto file = std::make_shared<FakeFile>(0, "d/f");
  FakeFile& f = *file;
  QueueFailedCopy(file, "old");

  EXPECT_EQ(wb->write(f, 1, Bytes("x")), SysError(ENOTSUP)) << "the file is not empty";
  EXPECT_THAT(cache->queued(), ElementsAre("d/f")) << "a refused write keeps the copy";
  EXPECT_TRUE(f.fileData().need_retry);

  f.set_size(0);  // emptied, as by a truncation
  ASSERT_FALSE(wb->write(f, 0, Bytes("new!")));
  EXPECT_THAT(cache->queued(), IsEmpty());
  EXPECT_FALSE(fs::exists(Copy("d/f")));
  EXPECT_FALSE(f.fileData().need_retry);

  mem.ClearFailures();
  ASSERT_FALSE(wb->flush(f));
  wb->wait_for_write_finish(f);
  EXPECT_EQ(Stored("d/f"), "new!");
}

// A removed or renamed file never comes back under its old name.
TEST_F(FsCacheTest, RemoveAndRenameTakeTheQueuedCopyAlong) {
  ASSERT_FALSE(Start());
  auto goneFile = std::make_shared<FakeFile>(0, "d/gone");
  auto movedFile = std::make_shared<FakeFile>(0, "d/moved");
  auto inDirFile = std::make_shared<FakeFile>(0, "src/sub/f");
  FakeFile &gone = *goneFile, &moved = *movedFile, &inDir = *inDirFile;
  QueueFailedCopy(goneFile, "1");  // the store keeps failing until the end
  ASSERT_FALSE(wb->write(moved, 0, Bytes("2")));
  ASSERT_FALSE(wb->flush(moved));
  wb->wait_for_write_finish(moved);
  ASSERT_FALSE(wb->write(inDir, 0, Bytes("3")));
  ASSERT_FALSE(wb->flush(inDir));
  wb->wait_for_write_finish(inDir);
  ASSERT_THAT(cache->queued(), ElementsAre("d/gone", "d/moved", "src/sub/f"));

  // A failing store operation leaves everything where it was.
  EXPECT_TRUE(
      wb->unlinkFile(&gone, "d/gone", /*forget=*/true, [] { return Error::New("delete failed"); }));
  EXPECT_THAT(cache->queued(), ElementsAre("d/gone", "d/moved", "src/sub/f"));

  int ops = 0;
  auto op = [&] {
    ++ops;
    return Error();
  };
  EXPECT_FALSE(wb->unlinkFile(&gone, "d/gone", /*forget=*/true, op));
  EXPECT_FALSE(wb->renameLocal("d/moved", "e/renamed", op));
  EXPECT_FALSE(wb->renameLocal("src/", "dst/", op));
  EXPECT_EQ(ops, 3);
  EXPECT_THAT(cache->queued(), ElementsAre("dst/sub/f", "e/renamed"));
  EXPECT_FALSE(fs::exists(Copy("d/gone")));
  EXPECT_FALSE(fs::exists(Copy("d/moved")));
  EXPECT_EQ(ReadFile(Copy("e/renamed")), "2");
  EXPECT_EQ(ReadFile(Copy("dst/sub/f")), "3");
  EXPECT_FALSE(gone.fileData().need_retry);

  // The retry task now uploads under the new names only.
  mem.ClearFailures();
  stepper.Close();  // no more pauses
  ASSERT_TRUE(WaitUntil([&] { return cache->queued().empty(); }));
  EXPECT_EQ(Stored("e/renamed"), "2");
  EXPECT_EQ(Stored("dst/sub/f"), "3");
  for (const char* old : {"d/gone", "d/moved", "src/sub/f"}) EXPECT_FALSE(mem.Contains(old));
}

// A small file removed while open stages no copy at its flush: nothing is left in the
// cache for the retry task to bring back.
TEST_F(FsCacheTest, RemovedWhileOpenLeavesNoCopy) {
  ASSERT_FALSE(Start());
  auto f = std::make_shared<FakeFile>(0, "d/f");
  mem.Put("d/f", "");
  ASSERT_FALSE(wb->write(*f, 0, Bytes("data")));
  ASSERT_FALSE(wb->unlinkFile(f.get(), "d/f", /*forget=*/true, [&] {
    mem.Remove("d/f");
    return Error();
  }));
  ASSERT_FALSE(wb->flush(*f));
  wb->wait_for_write_finish(*f);
  EXPECT_THAT(cache->queued(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(Copy("")));
  EXPECT_EQ(mem.Calls(AlOp::putBlob), 0u);
  EXPECT_FALSE(mem.Contains("d/f"));
}

// A rename while the retry task is uploading the copy waits for that attempt, so the store
// rename finds the object it just wrote.
TEST_F(FsCacheTest, RenameWaitsForTheAttemptInProgress) {
  ASSERT_FALSE(Start());
  auto f = std::make_shared<FakeFile>(0, "d/f");
  QueueFailedCopy(f, "data");
  ASSERT_TRUE(stepper.WaitPauses(1));  // the first retry failed
  mem.SetHook(AlOp::putBlob, [&] { gate.Pass(); });
  mem.ClearFailures();
  stepper.Step();
  ASSERT_TRUE(gate.WaitEntered(1));  // the second one is under way

  std::thread renamer([&] {
    EXPECT_FALSE(wb->renameLocal("d/f", "d/g", [&] {
      EXPECT_TRUE(mem.Contains("d/f")) << "renamed while the old name was being uploaded";
      RenameRequest req{"d/f", "d/g"};
      return mem.rename(req).err;
    }));
  });
  gate.Open();
  renamer.join();
  EXPECT_EQ(Stored("d/g"), "data");
  EXPECT_FALSE(mem.Contains("d/f"));
  EXPECT_THAT(cache->queued(), IsEmpty());
}

// Volumes of other buckets, prefixes or endpoints on the same cache directory keep their
// copies apart: each uploads only its own, and neither touches the other's.
TEST_F(FsCacheTest, VolumesOnOneDirectoryKeepTheirCopiesApart) {
  const LocalVolume others[] = {{"store.example", "bkt2", ""},
                                {"store.example", "bkt", "pre/"},
                                {"other.example", "bkt", ""}};
  PutFile(Copy("mine.txt"), "mine");
  ::chmod(root.c_str(), 0700);
  for (const LocalVolume& v : others) {
    SCOPED_TRACE(v.endpoint + " " + v.bucket + " " + v.prefix);
    MemAl theirs;
    Cacher theirCacher(&theirs, CacherOptions{});
    FsCache other(&theirCacher, root, v, 4);
    ASSERT_FALSE(other.init());
    EXPECT_NE(VolumeDir(root, v), VolumeDir(root, kVolume));
    EXPECT_THAT(other.queued(), IsEmpty());
    EXPECT_FALSE(other.copySize("mine.txt"));
    EXPECT_EQ(ReadFile(Copy("mine.txt")), "mine") << "another volume's copy is left alone";
    EXPECT_EQ(theirs.Calls(AlOp::putBlob), 0u);
  }
  ASSERT_FALSE(Start());
  ASSERT_TRUE(WaitUntil([&] { return cache->queued().empty(); }));
  EXPECT_EQ(Stored("mine.txt"), "mine");
  EXPECT_EQ(ReadFile(VolumeDir(root, kVolume) + "volume"),
            "endpoint store.example\nbucket bkt\nprefix \n");
}

// Two live volumes never share a queue: the second on the same directory is refused until
// the first has gone, and a directory whose record names another volume is refused too.
TEST_F(FsCacheTest, ALiveVolumeLocksItsDirectory) {
  ASSERT_FALSE(Start());
  {
    FsCache second(Up(), root, kVolume);
    EXPECT_EQ(second.init(), SysError(EBUSY));
  }
  wb.reset();
  cache.reset();
  cacher.reset();
  std::string dir;
  {
    FsCache again(Up(), root, kVolume);
    ASSERT_FALSE(again.init()) << "the lock went with the first volume";
    dir = VolumeDir(root, kVolume);
  }
  PutFile(dir + "volume", "endpoint elsewhere\nbucket bkt\nprefix \n");
  FsCache tampered(Up(), root, kVolume);
  EXPECT_EQ(tampered.init(), SysError(EEXIST)) << "its copies are not this volume's";
}

// After a restart the queue drains at the pool's width, not one copy per pause; a copy
// that vanished from disk is dropped once, not retried.
TEST_F(FsCacheTest, LeftCopiesGoUpInParallelAndVanishedOnesAreDropped) {
  for (int i = 0; i < 12; ++i) PutFile(Copy("d/f" + std::to_string(i)), "data");
  ::chmod(root.c_str(), 0700);
  cache = std::make_unique<FsCache>(Up(), root, kVolume, 4, stepper.fn());
  mem.SetHook(AlOp::putBlob, [&] { gate.Pass(); });
  ASSERT_FALSE(cache->init());
  ASSERT_TRUE(gate.WaitEntered(4)) << "four uploads at once";
  EXPECT_EQ(cache->copySize("d/f7"), 4u) << "a queued copy stands for the file";
  std::vector<char> buf(8);
  Result<int64_t> got = cache->readCopy("d/f7", 1, buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(got.value)), "ata");
  fs::remove(Copy("d/f9"));  // gone behind the cache's back
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return cache->queued().empty(); }));
  EXPECT_THAT(stepper.pauses(), IsEmpty());
  EXPECT_EQ(mem.Calls(AlOp::putBlob), 11u);
  EXPECT_FALSE(mem.Contains("d/f9"));
  EXPECT_FALSE(cache->copySize("d/f7")) << "uploaded: the store has it now";
  EXPECT_EQ(cache->readCopy("d/f7", 0, buf).err, ErrENOENT);
  EXPECT_TRUE(fs::is_empty(Copy("d")));
}

}  // namespace
}  // namespace veskfs

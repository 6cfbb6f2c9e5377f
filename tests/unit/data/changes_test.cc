// Changes of existing files through WriteBack against the in-memory store: truncation,
// holes in write-back cycles, and staged copies for changes in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/cacher.h"
#include "data/sizes.h"
#include "data/staging.h"
#include "data/write_back.h"
#include "storage/mem_al.h"
#include "unit/data/fake_file.h"
#include "unit/data/test_bytes.h"

namespace veskfs {
namespace {

using testing::Bytes;
using testing::FakeFile;
using testing::Pattern;

constexpr uint64_t kMiB = 1 << 20;

class ChangesTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void TearDown() override {
    wb.reset();
    cacher.reset();
    staging.reset();
    std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  void Make(uint64_t limit = 64 * kMiB, int parallel = 4) {
    wb.reset();
    cacher.reset();
    mem = std::make_unique<MemAl>();
    CacherOptions co;
    co.parallel = parallel;
    co.etag = 100;
    cacher = std::make_unique<Cacher>(mem.get(), co);
    if (root.empty()) {
      std::string t = ::testing::TempDir() + "changesXXXXXX";
      ASSERT_NE(::mkdtemp(t.data()), nullptr);
      root = t;
    }
    staging = std::make_unique<StagingArea>(root + "/local/staging/vol", limit);
    ASSERT_FALSE(staging->init());
    wb = std::make_unique<WriteBack>(*cacher, nullptr, staging.get());
    file = std::make_shared<FakeFile>(0, "dir/file");
  }

  // An existing object, seen by an open write handle.
  void Existing(const std::string& data) {
    mem->Put("dir/file", data);
    file->set_size(data.size());
    file->set_wref(1);
    file->set_ref(1);
  }

  Error Write(uint64_t off, const std::string& data) {
    return wb->write(*file, static_cast<int64_t>(off), Bytes(data));
  }
  std::string Stored() const {
    auto o = mem->Get("dir/file");
    return o ? o->data : "<absent>";
  }
  bool Staged() {
    std::lock_guard<std::mutex> lock(file->fileData().blobMutex);
    return file->fileData().staged != nullptr;
  }

  std::string root;
  std::unique_ptr<MemAl> mem;
  std::unique_ptr<Cacher> cacher;
  std::unique_ptr<StagingArea> staging;
  std::unique_ptr<WriteBack> wb;
  std::shared_ptr<FakeFile> file;
};

TEST_F(ChangesTest, HolesGoUpAsZeros) {
  struct Piece {
    uint64_t off;
    uint64_t len;
  };
  struct Case {
    const char* what;
    std::vector<Piece> writes;
    uint64_t truncateTo;  // after the writes; 0: none
    uint64_t size;
  } cases[] = {
      {"parts never written", {{9 * kMiB + 1, kMiB}}, 0, 10 * kMiB + 1},
      {"a part written in part", {{0, 4 * kMiB}, {6 * kMiB, 10}, {9 * kMiB, 5}}, 0, 9 * kMiB + 5},
      {"grown past one request by truncate", {{0, kMiB}}, 10 * kMiB, 10 * kMiB},
      {"grown within a part by truncate", {{0, 5 * kMiB}}, 6 * kMiB, 6 * kMiB},
      {"small file grown by truncate", {{1000, 10}}, 3000, 3000},
  };
  for (const Case& c : cases) {
    for (int parallel : {1, 4}) {
      Make(64 * kMiB, parallel);
      file->set_wref(1);
      std::string want(c.size, '\0');
      int seed = 1;
      for (const Piece& w : c.writes) {
        const std::string d = Pattern(w.len, seed++);
        want.replace(w.off, w.len, d);
        ASSERT_FALSE(Write(w.off, d)) << c.what;
      }
      if (c.truncateTo) {
        ASSERT_FALSE(wb->truncate(*file, c.truncateTo)) << c.what;
      }
      ASSERT_FALSE(wb->flush(*file)) << c.what;
      EXPECT_EQ(Stored().size(), c.size) << c.what;
      EXPECT_TRUE(Stored() == want) << c.what << " parallel " << parallel;
      EXPECT_EQ(mem->OpenUploads(), 0u) << c.what;
      EXPECT_EQ(cacher->qos().in_use(), 0) << c.what;
    }
  }
}

TEST_F(ChangesTest, TruncationToZeroReplacesAtTheLastCloseOrAtOnce) {
  const std::string old = Pattern(9 * kMiB);
  Existing(old);
  ASSERT_FALSE(wb->truncate(*file, 0));
  EXPECT_EQ(file->size(), 0u);
  ASSERT_FALSE(Write(0, "new content"));
  EXPECT_TRUE(Stored() == old) << "the old object stays until the upload";
  ASSERT_FALSE(wb->flush(*file));
  EXPECT_EQ(Stored(), "new content");

  // Nothing written after the truncation: the flush stores the empty object.
  ASSERT_FALSE(wb->truncate(*file, 0));
  ASSERT_FALSE(wb->flush(*file));
  EXPECT_EQ(Stored(), "");

  // No write handle: replaced at once.
  Existing("old");
  file->set_wref(0);
  ASSERT_FALSE(wb->truncate(*file, 0));
  EXPECT_EQ(Stored(), "");
}

TEST_F(ChangesTest, TruncationToZeroDropsACycleUnderWay) {
  file->set_wref(1);
  ASSERT_FALSE(Write(0, Pattern(9 * kMiB)));  // parts already going up
  EXPECT_EQ(mem->OpenUploads(), 1u);
  ASSERT_FALSE(wb->truncate(*file, 0));
  EXPECT_EQ(mem->OpenUploads(), 0u) << "the started upload is aborted";
  ASSERT_FALSE(Write(0, "short"));
  ASSERT_FALSE(wb->flush(*file));
  EXPECT_EQ(Stored(), "short");
}

TEST_F(ChangesTest, ChangesInPlaceStageTheFileAndTheFlushUploadsIt) {
  const std::string old = Pattern(9 * kMiB + 3);
  struct Case {
    const char* what;
    std::function<Error()> change;
    std::string want;
  } cases[] = {
      {"overwrite", [&] { return Write(5, "XYZ"); }, std::string(old).replace(5, 3, "XYZ")},
      {"append", [&] { return Write(old.size(), "tail"); }, old + "tail"},
      {"extend past the end", [&] { return Write(old.size() + 10, "t"); },
       old + std::string(10, '\0') + "t"},
      {"cut", [&] { return wb->truncate(*file, 3); }, old.substr(0, 3)},
      {"grow", [&] { return wb->truncate(*file, old.size() + 2); }, old + std::string(2, '\0')},
  };
  for (const Case& c : cases) {
    Make();
    Existing(old);
    ASSERT_FALSE(c.change()) << c.what;
    EXPECT_TRUE(Staged()) << c.what;
    EXPECT_GE(mem->Calls(AlOp::getBlob), 3u) << c.what << ": ranged GETs of 4 MiB";
    EXPECT_TRUE(Stored() == old) << c.what << ": nothing uploaded before the flush";
    EXPECT_EQ(file->size(), c.want.size()) << c.what;
    ASSERT_FALSE(wb->flush(*file)) << c.what;
    EXPECT_TRUE(Stored() == c.want) << c.what;
    EXPECT_EQ(cacher->qos().in_use(), 0) << c.what;
    wb->release(*file);
    EXPECT_FALSE(Staged()) << c.what;
  }
}

TEST_F(ChangesTest, StagingRefusesWhatItMayNotTakeAndAFailedUploadKeepsTheObject) {
  Make(kMiB);  // limit below the file
  const std::string old = Pattern(2 * kMiB);
  Existing(old);
  EXPECT_EQ(Write(0, "x"), SysError(ENOTSUP));
  EXPECT_EQ(wb->truncate(*file, 5), SysError(ENOTSUP));
  EXPECT_FALSE(Staged());

  Make();
  Existing(old);
  ASSERT_FALSE(Write(0, "x"));
  mem->FailCall(AlOp::putBlob, mem->Calls(AlOp::putBlob) + 1, Error::New("store down"), 0);
  EXPECT_TRUE(wb->flush(*file));
  EXPECT_TRUE(Stored() == old);
  EXPECT_FALSE(Staged()) << "the failed changes are dropped";
  EXPECT_EQ(file->lost(), 1) << "the size comes from the store again";
  mem->ClearFailures();
  EXPECT_FALSE(wb->flush(*file)) << "nothing left to upload";
  EXPECT_TRUE(Stored() == old);
}

TEST_F(ChangesTest, AnObjectChangedWhileItIsStagedFailsTheChange) {
  const std::string old = Pattern(9 * kMiB);
  Existing(old);
  std::atomic<bool> once{false};  // the download's threads call the hook
  mem->SetHook(AlOp::getBlob, [&] {
    if (!once.exchange(true)) mem->Put("dir/file", Pattern(9 * kMiB, 2));
  });
  EXPECT_EQ(Write(0, "x"), SysError(ESTALE));
  EXPECT_FALSE(Staged());
  mem->SetHook(AlOp::getBlob, nullptr);
  ASSERT_FALSE(Write(0, "x")) << "the next change stages the new version";
  ASSERT_FALSE(wb->flush(*file));
  EXPECT_TRUE(Stored() == "x" + Pattern(9 * kMiB, 2).substr(1));
}

TEST_F(ChangesTest, AFileRemovedWhileOpenKeepsItsBytesLocally) {
  const std::string old = Pattern(5 * kMiB);
  Existing(old);
  ASSERT_FALSE(wb->unlinkFile(file.get(), "dir/file", true, [&] {
    mem->Remove("dir/file");
    return Error();
  }));
  EXPECT_TRUE(Staged()) << "downloaded before the object went";
  ASSERT_FALSE(Write(0, "new"));
  ASSERT_FALSE(wb->flush(*file));
  EXPECT_EQ(Stored(), "<absent>") << "a removed file is not uploaded";
  EXPECT_TRUE(file->fileData().unlinked.load());
}

TEST(StagedCopyTest, AFullDiskFailsTheWriteWithENOSPC) {
  int fd = ::open("/dev/full", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  StagedCopy copy(fd);  // owns fd
  EXPECT_EQ(copy.write(0, Bytes("data")), SysError(ENOSPC));
}

TEST(StagingAreaTest, RefusesADirectoryOthersCanWrite) {
  std::string t = ::testing::TempDir() + "stagingXXXXXX";
  ASSERT_NE(::mkdtemp(t.data()), nullptr);
  const std::string dir = t + "/open";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_EQ(StagingArea(dir, 1).init(), SysError(EPERM));
  EXPECT_FALSE(StagingArea(dir, 0).init()) << "staging off needs no directory";
  const std::string mine = t + "/a/b";
  ASSERT_FALSE(StagingArea(mine, 1).init());
  struct stat st;
  ASSERT_EQ(::stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string cmd = "rm -rf '" + t + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace veskfs

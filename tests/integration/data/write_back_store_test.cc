// The write-back cache against vesk-store through ZorbAL: the store checks what a multipart
// upload must satisfy (parts numbered from 0 without gaps, every part but the last exactly
// its part size, the ETag lists in order at completion), so these runs show that the uploads
// the write path makes are the ones the store accepts, and that its faults end as the write
// path promises. Retry waits of the backend and of the local cache are recorded, not slept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/perf_counter.h"
#include "data/cacher.h"
#include "data/fs_cache.h"
#include "data/handler_manager.h"
#include "data/write_back.h"
#include "storage/byte_stream.h"
#include "storage/zorb_al.h"
#include "support/store_process.h"
#include "unit/data/fake_file.h"
#include "unit/data/stepper.h"

namespace veskfs {
namespace {

namespace fs = std::filesystem;
using testing::FakeFile;
using testing::Stepper;

constexpr size_t kMiB = size_t{1} << 20;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 29 + i / 8191) & 0xff);
  return s;
}

std::span<const char> Bytes(const std::string& s) { return {s.data(), s.size()}; }

class WriteBackStoreTest : public ::testing::Test {
 protected:
  WriteBackStoreTest() = default;
  explicit WriteBackStoreTest(testing::StoreProcess::Options o) : store_(std::move(o)) {}

  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    ASSERT_TRUE(store_.ok()) << store_.error().message();
    StorageConfig sc;
    sc.access_key = store_.access_key();
    sc.secret_key = store_.secret_key();
    sc.endpoint = store_.endpoint();
    sc.retry = 1;
    sc.version = "test";
    ZorbAL::Options o;
    o.sleep = [](Nanos) {};
    al_ = std::make_unique<ZorbAL>(store_.bucket(), perf_, o);
    ASSERT_TRUE(al_->init(sc).ok());
    ASSERT_TRUE(store_.ResetStats().ok());
  }
  void TearDown() override {
    stepper_.Close();
    wb_.reset();
    cacher_.reset();
    local_.reset();
    if (!cacheDir_.empty()) fs::remove_all(cacheDir_);
  }

  // The write path, optionally with the local cache in a fresh directory.
  void Make(bool local = false) {
    wb_.reset();
    local_.reset();  // its uploads use the cacher
    CacherOptions co;
    co.etag = 100;  // check every part
    co.perf = &perf_;
    cacher_ = std::make_unique<Cacher>(al_.get(), co);
    if (local) {
      char tmpl[] = "/tmp/veskfs_wb_store_test.XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      cacheDir_ = tmpl;
      local_ = std::make_unique<FsCache>(cacher_.get(), cacheDir_, LocalVolume{"store", "bkt", ""},
                                         1, stepper_.fn());
      ASSERT_FALSE(local_->init());
    }
    wb_ = std::make_unique<WriteBack>(*cacher_, local_.get());
  }

  Error WriteAll(FakeFile& f, const std::string& data) {
    Error first;
    for (size_t off = 0; off < data.size(); off += kMiB) {
      Error e = wb_->write(f, static_cast<int64_t>(off),
                           Bytes(data).subspan(off, std::min(kMiB, data.size() - off)));
      if (e && !first) first = e;
    }
    return first;
  }

  void Put(const std::string& key, const std::string& data) {
    BytesReader body(data);
    PutBlobRequest req;
    req.buf = &body;
    req.key = key;
    ASSERT_TRUE(al_->putBlob(req).ok());
  }
  std::string Stored(const std::string& key) {
    GetBlobRequest req{0, 64 << 20, key};
    Result<GetBlobReply> r = al_->getBlob(req);
    if (!r.ok()) return "<" + r.err.message() + ">";
    Result<std::string> all = ReadAll(*r.value.body);
    r.value.body->Close();
    return all.ok() ? all.value : "<" + all.err.message() + ">";
  }
  // The object's size as the store reports it, or -1 when it is absent.
  int64_t Size(const std::string& key) {
    HeadFileRequest req{key};
    Result<HeadFileReply> r = al_->headFile(req);
    return r.ok() ? static_cast<int64_t>(r.value.info.size) : -1;
  }
  int64_t Count(const std::string& op, int status = 0) {
    Result<int64_t> n = store_.Count(op, status);
    EXPECT_TRUE(n.ok()) << n.err.message();
    return n.value;
  }

  testing::StoreProcess store_;
  Perf perf_;
  std::unique_ptr<ZorbAL> al_;
  Stepper stepper_;
  std::string cacheDir_;
  std::unique_ptr<Cacher> cacher_;
  std::unique_ptr<FsCache> local_;  // uses the cacher
  std::unique_ptr<WriteBack> wb_;
};

TEST_F(WriteBackStoreTest, SmallFileIsOnePut) {
  Make();
  FakeFile f(0, "dir/small");
  const std::string data = Pattern(3 * kMiB);
  ASSERT_FALSE(WriteAll(f, data));
  ASSERT_FALSE(wb_->flush(f)) << "the store's ETag matches the bytes sent";
  EXPECT_EQ(Count("put"), 1);
  EXPECT_EQ(Count("mpinit"), 0);
  EXPECT_TRUE(Stored("dir/small") == data);
}

TEST_F(WriteBackStoreTest, LargeFilesInAnyOrderAreAcceptedByTheStore) {
  Make();
  struct Case {
    const char* name;
    std::vector<size_t> order;  // 1 MiB pieces by index
  };
  std::vector<size_t> forward(10), backward(12);
  for (size_t i = 0; i < forward.size(); ++i) forward[i] = i;
  for (size_t i = 0; i < backward.size(); ++i) backward[i] = backward.size() - 1 - i;
  const Case cases[] = {{"10 MiB in order", forward}, {"12 MiB from the end", backward}};
  int files = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++files;
    FakeFile f(0, "dir/large" + std::to_string(files));
    const std::string data = Pattern(c.order.size() * kMiB);
    for (size_t k : c.order) {
      ASSERT_FALSE(
          wb_->write(f, static_cast<int64_t>(k * kMiB), Bytes(data).subspan(k * kMiB, kMiB)));
    }
    ASSERT_FALSE(wb_->flush(f));
    EXPECT_TRUE(Stored(f.keyPath()) == data);
  }
  EXPECT_EQ(Count("mpinit"), 2);
  EXPECT_EQ(Count("mppart", 200), 3 + 3);
  EXPECT_EQ(Count("mpfinish", 200), 2);
  EXPECT_EQ(perf_.data(kPerfWriteWait).avgcount.load(), 2u);
  EXPECT_EQ(perf_.data(kPerfUploadFinish).avgcount.load(), 2u);
}

// A part the store keeps refusing fails the flush; the upload is aborted and the key keeps
// the empty object it had, so nothing half-written is ever visible.
TEST_F(WriteBackStoreTest, RefusedPartAbortsTheUpload) {
  Make();
  Put("dir/file", "");
  ASSERT_TRUE(store_.AddFault("mppart:status=500").ok());  // every attempt of every part
  FakeFile f(0, "dir/file");
  WriteAll(f, Pattern(10 * kMiB));
  Error e = wb_->flush(f);
  EXPECT_TRUE(e);
  EXPECT_EQ(Count("mpabort", 204), 1);
  EXPECT_EQ(Count("mpfinish"), 0);
  EXPECT_EQ(Size("dir/file"), 0) << "still the empty object of the create";
}

// With the local cache: the store is down, so the staged copy stays on disk and is tried
// again after each 2 s pause until the store answers; then it is uploaded and deleted.
TEST_F(WriteBackStoreTest, StagedCopyWaitsOnDiskUntilTheStoreAnswers) {
  Make(/*local=*/true);
  ASSERT_TRUE(store_.AddFault("put:status=503").ok());
  auto f = std::make_shared<FakeFile>(0, "a/b/c.txt");
  ASSERT_FALSE(wb_->write(*f, 0, Bytes("ten bytes!")));
  ASSERT_FALSE(wb_->flush(*f));
  wb_->wait_for_write_finish(*f);
  const std::string copy = local_->copyPath("a/b/c.txt");
  EXPECT_TRUE(fs::exists(copy));

  ASSERT_TRUE(stepper_.WaitPauses(1));  // one retry failed
  EXPECT_TRUE(fs::exists(copy));
  ASSERT_TRUE(store_.ClearFaults().ok());
  stepper_.Step();
  ASSERT_TRUE(testing::WaitUntil([&] { return local_->queued().empty(); }));
  EXPECT_EQ(Stored("a/b/c.txt"), "ten bytes!");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(local_->queued().empty());
}

// A store that announces a part size no buffer should have (1 TiB): both writers fail the
// upload at the first write past 4 MiB instead of allocating a part, abort the upload the
// store started, and the flush reports it; the key keeps the empty object of the create.
class HugeBlkSizeStoreTest : public WriteBackStoreTest {
 protected:
  static constexpr int64_t kBlk = int64_t{1} << 40;
  HugeBlkSizeStoreTest() : WriteBackStoreTest({{"--blk-size", std::to_string(kBlk)}}) {}
};

TEST_F(HugeBlkSizeStoreTest, UploadsFailWithoutTakingAPartOfThatSize) {
  const std::string want = fmt::format("Wrong blksize {} dir/file", kBlk);
  const std::string data = Pattern(6 * kMiB);
  auto expectNothingStored = [&] {
    EXPECT_EQ(Count("mpinit", 200), 1);
    EXPECT_EQ(Count("mpabort", 204), 1);
    EXPECT_EQ(Count("mppart"), 0);
    EXPECT_EQ(Count("put"), 0);
    EXPECT_EQ(Size("dir/file"), 0);
    ASSERT_TRUE(store_.ResetStats().ok());
  };
  for (bool writeback : {true, false}) {
    SCOPED_TRACE(writeback ? "write-back cache" : "sequential cycle");
    CacherOptions co;
    co.writeback = writeback;
    cacher_ = std::make_unique<Cacher>(al_.get(), co);
    wb_ = std::make_unique<WriteBack>(*cacher_, nullptr);
    Put("dir/file", "");
    ASSERT_TRUE(store_.ResetStats().ok());
    FakeFile f(0, "dir/file");
    EXPECT_EQ(WriteAll(f, data).message(), want);
    EXPECT_EQ(wb_->flush(f).message(), want);
    expectNothingStored();
  }

  SCOPED_TRACE("per-handle sequential writer");
  HandlerManager hm(*cacher_, EtagChecks{});
  std::shared_ptr<Handler> h = hm.NewHandler(1, "dir/file");
  EXPECT_TRUE(h->write(0, std::string_view(data).substr(0, kMiB)).ok());
  EXPECT_EQ(h->write(kMiB, std::string_view(data).substr(kMiB)).err.message(), want);
  EXPECT_EQ(h->flush().message(), want);
  hm.Free(1);
  expectNothingStored();
}

}  // namespace
}  // namespace veskfs

#include "data/read_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/readahead.h"
#include "data/blob.h"
#include "data/blob_set.h"
#include "data/buffer_head.h"
#include "data/cacher.h"
#include "data/pending_read.h"
#include "data/sizes.h"
#include "storage/mem_al.h"
#include "unit/common/capture_sink.h"
#include "unit/data/body_filter_al.h"
#include "unit/data/fake_readable.h"
#include "unit/data/read_collector.h"

namespace veskfs {
namespace {

using testing::FakeReadable;
using testing::ReadCollector;
using testing::ReadInto;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;
const std::string kKey = "dir/file";

std::string Pattern(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class ReadPathTest : public ::testing::Test {
 protected:
  explicit ReadPathTest(bool direct = false)
      : al_(store_,
            [this](const GetBlobRequest& req, std::unique_ptr<ReadCloser> body) {
              const size_t extra = req.offset >= long_from_ ? 1 : extra_bytes_.load();
              return extra ? std::make_unique<LongerBody>(std::move(body), extra) : std::move(body);
            }),
        cacher_(&al_, CacherOptions{.direct_read = direct}) {}
  ~ReadPathTest() override { cacher_.tasks().Wait(); }

  void Store(size_t size) {
    content_ = Pattern(size);
    store_.Put(kKey, content_);
  }
  std::shared_ptr<FakeReadable> Open(uint64_t size) {
    return std::make_shared<FakeReadable>(size, kKey);
  }

  // A read through a handle; the bytes read, or a failed expectation.
  std::string Read(const std::shared_ptr<FakeReadable>& f, uint64_t off, size_t len,
                   Readahead* ra = nullptr) {
    Readahead none;
    none.Init(0);
    std::string out(len, '\0');
    Result<int64_t> r = ReadInto(cacher_, f, ra ? *ra : none, static_cast<int64_t>(off), out);
    EXPECT_TRUE(r.ok()) << r.err.message();
    out.resize(static_cast<size_t>(std::max<int64_t>(r.value, 0)));
    return out;
  }
  Error ReadError(const std::shared_ptr<FakeReadable>& f, uint64_t off, size_t len) {
    Readahead none;
    none.Init(0);
    std::string out(len, '\0');
    Result<int64_t> r = ReadInto(cacher_, f, none, static_cast<int64_t>(off), out);
    return r.err;
  }
  std::string Want(uint64_t off, size_t len) const { return content_.substr(off, len); }

  uint64_t Calls(AlOp op) const { return store_.Calls(op); }
  void Drain() { cacher_.tasks().Wait(); }

  // Heads of the file that still hold a buffer.
  size_t HeldHeads(FakeReadable& f) {
    std::lock_guard<std::mutex> lock(f.fileData().blobMutex);
    size_t n = 0;
    if (!f.fileData().bset) return 0;
    for (const auto& [i, blob] : f.fileData().bset->blobs) {
      for (const auto& [off, bh] : blob->data) n += bh->data ? 1 : 0;
    }
    return n;
  }
  // Waiters on the first head of the file: reads waiting to be answered, and fetches.
  size_t FirstHeadWaiters(FakeReadable& f) {
    std::lock_guard<std::mutex> lock(f.fileData().blobMutex);
    if (!f.fileData().bset) return 0;
    auto& blobs = f.fileData().bset->blobs;
    if (blobs.empty() || blobs.begin()->second->data.empty()) return 0;
    const BufferHead& bh = *blobs.begin()->second->data.begin()->second;
    size_t n = bh.waitfor_read.size();
    for (const PendingRead* r = bh.requests; r != nullptr; r = r->next) ++n;
    return n;
  }

  // A body with `extra` bytes after the range, as from a server that ignored the range.
  class LongerBody final : public ReadCloser {
   public:
    LongerBody(std::unique_ptr<ReadCloser> inner, size_t extra)
        : inner_(std::move(inner)), extra_(extra) {}
    Result<size_t> Read(char* dst, size_t n) override {
      Result<size_t> r = inner_->Read(dst, n);
      if (r.value > 0 || !r.ok() || extra_ == 0 || n == 0) return r;
      size_t k = std::min(n, extra_);
      extra_ -= k;
      std::memset(dst, '+', k);
      return {k, {}};
    }
    void Close() override { inner_->Close(); }

   private:
    std::unique_ptr<ReadCloser> inner_;
    size_t extra_;
  };

  // A body with the byte at object offset `at` flipped, if the range holds it.
  class FlipBody final : public ReadCloser {
   public:
    FlipBody(std::unique_ptr<ReadCloser> inner, uint64_t start, uint64_t at)
        : inner_(std::move(inner)), pos_(start), at_(at) {}
    Result<size_t> Read(char* dst, size_t n) override {
      Result<size_t> r = inner_->Read(dst, n);
      if (r.ok() && at_ >= pos_ && at_ < pos_ + r.value) dst[at_ - pos_] ^= 0x20;
      pos_ += r.value;
      return r;
    }
    void Close() override { inner_->Close(); }

   private:
    std::unique_ptr<ReadCloser> inner_;
    uint64_t pos_;
    const uint64_t at_;
  };

  MemAl store_;
  std::atomic<size_t> extra_bytes_{0};
  // Downloads from this offset on get one byte too many (and fail).
  std::atomic<uint64_t> long_from_{UINT64_MAX};
  testing::BodyFilterAl al_;
  Cacher cacher_;
  std::string content_;
};

TEST_F(ReadPathTest, ReadsAcrossSpanBoundariesAndReleasesConsumedHeads) {
  Store(9 * kMiB + 100);
  struct Case {
    uint64_t off;
    size_t len;
    uint64_t downloads;  // one per read span touched: its whole block
    size_t got;
    size_t held;  // blocks not yet consumed whole
  };
  const Case cases[] = {
      {4194300, 10, 2, 10, 2},
      {4 * kMiB - 64 * kKiB, 128 * kKiB, 2, 128 * kKiB, 2},
      {0, 9 * kMiB + 100, 3, 9 * kMiB + 100, 0},
      {9 * kMiB + 90, 100, 1, 10, 1},  // cut at the end of the file
      {9 * kMiB + 100, 100, 0, 0, 0},  // at the end: nothing asked for
  };
  for (const Case& c : cases) {
    auto f = Open(content_.size());
    const uint64_t before = Calls(AlOp::getBlob);
    EXPECT_EQ(Read(f, c.off, c.len), Want(c.off, c.got)) << c.off;
    EXPECT_EQ(Calls(AlOp::getBlob) - before, c.downloads) << c.off;
    EXPECT_EQ(HeldHeads(*f), c.held) << "a block consumed whole is released " << c.off;
    EXPECT_EQ(f->ref.load(), 0);
  }
  EXPECT_EQ(Calls(AlOp::headFile), 0u) << "a known size needs no check";
  EXPECT_EQ(store_.OpenBodies(), 0);
}

// A block is downloaded whole and kept until each of its bytes was read once; read again
// after that, it is downloaded again, whole.
TEST_F(ReadPathTest, ConsumedRangeIsDownloadedAgain) {
  Store(2 * kMiB);
  auto f = Open(content_.size());
  EXPECT_EQ(Read(f, 0, kMiB), Want(0, kMiB));
  EXPECT_EQ(Read(f, 0, 512 * kKiB), Want(0, 512 * kKiB));
  EXPECT_EQ(Read(f, 512 * kKiB, kMiB), Want(512 * kKiB, kMiB));
  EXPECT_EQ(Calls(AlOp::getBlob), 1u) << "all from the one download of the block";
  EXPECT_EQ(HeldHeads(*f), 1u) << "its last half MiB is still ahead of the reader";
  EXPECT_EQ(Read(f, 1536 * kKiB, 512 * kKiB), Want(1536 * kKiB, 512 * kKiB));
  EXPECT_EQ(HeldHeads(*f), 0u);
  EXPECT_EQ(Read(f, 0, 512 * kKiB), Want(0, 512 * kKiB));
  EXPECT_EQ(Calls(AlOp::getBlob), 2u);
}

// A second reader of the same range waits on the download in progress and is served from
// it, also when the first reader consumes every byte before the second one wakes up.
TEST_F(ReadPathTest, ConcurrentReadersShareOneDownload) {
  Store(10 * kMiB);
  struct Case {
    size_t len;
    uint64_t downloads;
    size_t held;
  };
  for (const Case c : {Case{kMiB, 1, 1}, Case{8 * kMiB, 2, 0}}) {
    auto f = Open(content_.size());
    std::promise<void> entered;
    std::once_flag once;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    store_.SetHook(AlOp::getBlob, [&] {
      std::call_once(once, [&] { entered.set_value(); });
      open.wait();
    });
    const uint64_t before = Calls(AlOp::getBlob);
    std::string a, b;
    std::thread first([&] { a = Read(f, 0, c.len); });
    entered.get_future().wait();
    std::thread second([&] { b = Read(f, 0, c.len); });
    while (FirstHeadWaiters(*f) < 2) std::this_thread::yield();
    gate.set_value();
    first.join();
    second.join();
    store_.SetHook(AlOp::getBlob, nullptr);
    EXPECT_EQ(a, Want(0, c.len));
    EXPECT_EQ(b, Want(0, c.len));
    EXPECT_EQ(Calls(AlOp::getBlob) - before, c.downloads) << c.len;
    EXPECT_EQ(HeldHeads(*f), c.held) << "the last reader releases what both consumed whole";
  }
}

// A failed download fails only the readers that waited for it; the head is missing again
// and the next read downloads it.
TEST_F(ReadPathTest, FailedDownloadFailsTheReadAndALaterReadSucceeds) {
  Store(kMiB);
  const Error store_down = Error::New("Remote response code is 503 - Service Unavailable");
  struct Case {
    const char* name;
    std::function<void()> fault;
    Error want;
  };
  const Case cases[] = {
      {"short body", [&] { store_.SetBodyLimit(100); }, ErrEIO},
      {"longer body", [&] { extra_bytes_ = 1; }, ErrEIO},
      {"request", [&] { store_.FailCall(AlOp::getBlob, Calls(AlOp::getBlob) + 1, store_down); },
       store_down},
  };
  for (const Case& c : cases) {
    auto f = Open(content_.size());
    c.fault();
    EXPECT_EQ(ReadError(f, 0, 4096), c.want) << c.name;
    store_.SetBodyLimit(std::nullopt);
    store_.ClearFailures();
    extra_bytes_ = 0;
    EXPECT_EQ(Read(f, 0, 4096), Want(0, 4096)) << c.name;
    EXPECT_EQ(f->ref.load(), 0);
  }
  EXPECT_EQ(store_.OpenBodies(), 0);
}

TEST_F(ReadPathTest, ZeroSizeIsCheckedWithTheStore) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nullopt: the check fails
    size_t want;
  };
  const Case cases[] = {
      {"grown", std::string(5000, 'x'), 1000},
      {"still empty", std::string(), 0},
      {"check fails", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    store_.ClearFailures();
    store_.Put(kKey, c.stored.value_or(""));
    if (!c.stored) store_.FailCall(AlOp::headFile, Calls(AlOp::headFile) + 1, ErrEIO);
    content_ = c.stored.value_or("");
    auto f = Open(0);
    const uint64_t heads = Calls(AlOp::headFile);
    EXPECT_EQ(Read(f, 0, 1000), Want(0, c.want)) << c.name;
    EXPECT_EQ(Calls(AlOp::headFile) - heads, 1u) << c.name;
    EXPECT_EQ(f->size(), c.want ? 5000u : 0u) << c.name;
  }
  // A known size is trusted: at its end nothing is asked of the store.
  auto f = Open(10);
  const uint64_t heads = Calls(AlOp::headFile), gets = Calls(AlOp::getBlob);
  EXPECT_EQ(Read(f, 10, 100), "");
  EXPECT_EQ(Calls(AlOp::headFile), heads);
  EXPECT_EQ(Calls(AlOp::getBlob), gets);
}

TEST_F(ReadPathTest, ArchivedObjectIsRestoredBeforeItsFirstRead) {
  Store(64 * kKiB);
  std::vector<std::string> order;
  store_.SetHook(AlOp::restore, [&] { order.push_back("restore"); });
  store_.SetHook(AlOp::getBlob, [&] { order.push_back("get"); });
  auto f = Open(content_.size());
  f->storage_class = kStorageClassArchive;
  EXPECT_EQ(Read(f, 0, 100), Want(0, 100));
  EXPECT_EQ(Read(f, 100, 100), Want(100, 100));
  EXPECT_EQ(order, (std::vector<std::string>{"restore", "get"})) << "one download, whole";
  EXPECT_TRUE(store_.Get(kKey)->restored);

  // A failed restore fails the read unread; it is sent again on the next read.
  order.clear();
  f->clearRestored();
  store_.FailCall(AlOp::restore, Calls(AlOp::restore) + 1, SysError(EPERM));
  EXPECT_EQ(ReadError(f, 200, 100), ErrEIO);
  EXPECT_EQ(Read(f, 200, 100), Want(200, 100));
  EXPECT_EQ(order, (std::vector<std::string>{"restore", "restore"}));
}

// A larger one is refused: its parts are in flight or gone, and the store holds the object
// it replaces.
TEST_F(ReadPathTest, SmallUnflushedFileIsReadFromTheWriteBuffer) {
  Store(8 * kMiB);  // what the store holds before the writes are uploaded
  struct Case {
    uint64_t size;
    bool from_buffer;
  };
  for (const Case c : {Case{3000, true}, Case{5 * kMiB, false}}) {
    auto f = Open(c.size);
    {
      std::lock_guard<std::mutex> lock(f->fileData().blobMutex);
      BlobSet& bset = cacher_.getBlobSet(*f);
      bset.init_put_buffer();
      bset.put_buffer->buffer.append(std::string(2000, 'w'));  // the rest was never written
      bset.state = BlobSet::State::kDirty;
    }
    const uint64_t gets = Calls(AlOp::getBlob);
    if (c.from_buffer) {
      EXPECT_EQ(Read(f, 1000, 2000), std::string(1000, 'w') + std::string(1000, '\0'));
    } else {
      EXPECT_EQ(ReadError(f, 1000, 2000), ErrEIO);
    }
    EXPECT_EQ(Calls(AlOp::getBlob) - gets, 0u) << c.size;
    std::lock_guard<std::mutex> lock(f->fileData().blobMutex);
    f->fileData().bset->clear();
  }
}

// 64 KiB reads from offset 0 with an 8 MiB window: the first read downloads the first
// block, the window [64 KiB, 8 MiB + 64 KiB) the other two; the second window, once the
// reader passes 4 MiB + 64 KiB, finds them there. Everything is served from memory, and
// nothing stays held.
TEST_F(ReadPathTest, ReadaheadFetchesWindowsAheadOfTheReader) {
  Store(10 * kMiB);
  auto f = Open(content_.size());
  Readahead ra;
  ra.Init(8 * kMiB);
  const uint64_t piece = 64 * kKiB;
  std::string got;
  for (uint64_t off = 0; off < content_.size(); off += piece) {
    got += Read(f, off, piece, &ra);
    if (off == 0) {
      Drain();
      EXPECT_EQ(Calls(AlOp::getBlob), 3u) << "the first read's block and the window's two";
    }
    if (off == 4 * kMiB) {
      Drain();
      EXPECT_EQ(Calls(AlOp::getBlob), 3u) << "the second window is already there";
    }
  }
  Drain();
  EXPECT_EQ(got, content_);
  EXPECT_EQ(Calls(AlOp::getBlob), 3u);
  EXPECT_EQ(HeldHeads(*f), 0u);
  EXPECT_EQ(f->ref.load(), 0) << "read-ahead tasks hold the inode until they end";
}

TEST_F(ReadPathTest, ReadaheadFailureIsLoggedAndTheReaderDownloadsItself) {
  auto sink = std::make_shared<testing::CaptureSink>();
  ResetDlogForTesting(logger::kInfo, sink);
  Store(6 * kMiB);
  auto f = Open(content_.size());
  Readahead ra;
  ra.Init(4 * kMiB);
  long_from_ = 4 * kMiB;  // the read-ahead's block fails, also when tried again
  EXPECT_EQ(Read(f, 0, 4096, &ra), Want(0, 4096));
  Drain();
  long_from_ = UINT64_MAX;
  const uint64_t before = Calls(AlOp::getBlob);
  EXPECT_EQ(Read(f, 4 * kMiB, 4096), Want(4 * kMiB, 4096));
  EXPECT_EQ(Calls(AlOp::getBlob), before + 1) << "the reader's own download of the second block";
  Drain();
  ResetDlogForTesting(logger::kInfo, nullptr);
  bool logged = false;
  for (const auto& line : sink->lines()) {
    logged |= line.find("readahead inode:7 4096~4194304, input/output error") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(f->ref.load(), 0);
}

// Steady reading takes every buffer from the free-list: over many passes (each after the
// release that drops the read cache) the buffers made stay at the peak in use at once, a
// few windows' worth, however much is read; nothing else allocates a buffer.
TEST_F(ReadPathTest, SteadyReadsReuseBuffers) {
  Store(24 * kMiB);
  const uint64_t allocations = Buffer::TotalAllocations();
  constexpr int kPasses = 4;
  for (int pass = 0; pass < kPasses; ++pass) {
    auto f = Open(content_.size());
    Readahead ra;
    ra.Init(8 * kMiB);
    for (uint64_t off = 0; off < content_.size(); off += 128 * kKiB) {
      ASSERT_EQ(Read(f, off, 128 * kKiB, &ra), Want(off, 128 * kKiB)) << off;
    }
    Drain();
    EXPECT_EQ(HeldHeads(*f), 0u);
  }
  const FreeList::Stats s = cacher_.pools().data_pool().stats();
  EXPECT_EQ(s.hits + s.misses, Calls(AlOp::getBlob)) << "one pooled buffer per download";
  EXPECT_GE(Calls(AlOp::getBlob), uint64_t{kPasses * 6});
  EXPECT_LE(s.misses, 8u) << "the peak in use, not one per request";
  EXPECT_EQ(Buffer::TotalAllocations() - allocations, s.misses);
}

// A handle reads the version it opened on: a reply of another one (another ETag, or another
// length) fails the read with ESTALE and refreshes the inode; bytes of two versions never
// meet in one handle's reads. A handle opened on the new version drops the old one's data.
TEST_F(ReadPathTest, AHandleReadsOneVersionOrFailsWithEstale) {
  const std::string v1 = Pattern(6 * kMiB);
  struct Case {
    const char* name;
    std::string v2;
  };
  const Case cases[] = {
      {"shorter", std::string(100, 's')},
      {"same size", std::string(6 * kMiB, 'x')},
      {"longer", std::string(9 * kMiB, 'l')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.Put(kKey, v1);
    HeadFileRequest head{kKey};
    auto old = Open(v1.size());
    old->openOn(store_.headFile(head).value.info.etag, v1.size());
    content_ = v1;
    EXPECT_EQ(Read(old, 0, kMiB), Want(0, kMiB));  // block 0 is now in memory

    store_.Put(kKey, c.v2);  // another client replaces the object
    EXPECT_EQ(Read(old, kMiB, kMiB), Want(kMiB, kMiB)) << "block 0 is the old version's";
    EXPECT_EQ(ReadError(old, 5 * kMiB, 4096), SysError(ESTALE)) << "block 1 is not";
    EXPECT_EQ(old->refreshes.load(), 1) << "the inode learns the new version";
    EXPECT_EQ(old->size(), c.v2.size());

    // The next open reads the new version whole, nothing of the old one.
    auto fresh = old;  // the same inode, a new handle: version taken from the inode
    fresh->adoptVersion({fresh->currentEtag(), fresh->size()});
    content_ = c.v2;
    EXPECT_EQ(Read(fresh, 0, c.v2.size()), content_);
    Drain();  // the read-ahead the reads started may still be answering on a task thread
    old->fileData().bset.reset();
  }
}

// A byte flipped on the way (the framing intact) fails the read that completes the object,
// names the key, and drops what was read, so that the next read downloads it again.
TEST_F(ReadPathTest, AFlippedByteFailsTheReadWithEio) {
  std::atomic<uint64_t> flipAt{UINT64_MAX};
  testing::BodyFilterAl flipping(
      store_, [&](const GetBlobRequest& req, std::unique_ptr<ReadCloser> body) {
        return std::make_unique<FlipBody>(std::move(body), req.offset, flipAt.load());
      });
  Cacher cacher(&flipping, CacherOptions{});
  auto read = [&](const std::shared_ptr<FakeReadable>& f, uint64_t off, size_t len) {
    Readahead none;
    none.Init(0);
    std::string out(len, '\0');
    Result<int64_t> r = ReadInto(cacher, f, none, static_cast<int64_t>(off), out);
    out.resize(static_cast<size_t>(std::max<int64_t>(r.value, 0)));
    return std::make_pair(r.err, out);
  };
  for (uint64_t size : {uint64_t{300'000}, 9 * kMiB + 5}) {
    SCOPED_TRACE(size);
    Store(size);
    auto f = Open(size);
    auto sink = std::make_shared<testing::CaptureSink>();
    ResetDlogForTesting(logger::kInfo, sink);
    flipAt = size - 7;  // in the last block
    auto [err, got] = read(f, 0, size);
    cacher.tasks().Wait();
    ResetDlogForTesting(logger::kInfo, nullptr);
    EXPECT_EQ(err, ErrEIO);
    bool named = false;
    for (const auto& line : sink->lines()) {
      named |=
          line.find(kKey + ": the bytes read do not match the store's ETag") != std::string::npos;
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(HeldHeads(*f), 0u) << "the cached data is dropped";

    flipAt = UINT64_MAX;
    const uint64_t gets = Calls(AlOp::getBlob);
    EXPECT_EQ(read(f, 0, size).second, content_);
    EXPECT_EQ(Calls(AlOp::getBlob) - gets, (size - 1) / (4 * kMiB) + 1) << "all downloaded again";
    cacher.tasks().Wait();
  }
}

TEST_F(ReadPathTest, NegativeOffsetIsInvalid) {
  Store(100);
  EXPECT_EQ(ReadError(Open(100), -1, 10), ErrEINVAL);
}

// An answer reads the heads' buffers themselves while they are pinned: whatever clears or
// drops the head meanwhile (the read consuming it whole, a version change, the file's close),
// its buffer must not go back to the pool before the answer returned. The answer takes every
// idle buffer from the pool and overwrites it: a buffer given back too early is among them.
TEST_F(ReadPathTest, AnAnswerReadsBuffersThatNothingReusesUntilItReturns) {
  Store(8 * kMiB);
  struct Case {
    const char* name;
    bool warm;  // the block is in memory already (the asking thread answers), or not
    std::function<void(BlobSet&)> meanwhile;  // under blobMutex, during the answer
  };
  const Case cases[] = {
      {"consumed whole, miss", false, [](BlobSet&) {}},
      {"consumed whole, hit", true, [](BlobSet&) {}},
      {"dropped for another version", false, [&](BlobSet& b) { cacher_.dropReadHeads(b); }},
      {"dropped for another version, hit", true, [&](BlobSet& b) { cacher_.dropReadHeads(b); }},
      {"the file's data cleared", false, [](BlobSet& b) { b.clear(); }},
  };
  for (const Case& c : cases) {
    auto f = Open(content_.size());
    Readahead none;
    none.Init(0);
    if (c.warm) {
      EXPECT_EQ(Read(f, 0, 4096), Want(0, 4096)) << c.name;
    }
    const uint64_t off = c.warm ? 4096 : 0;
    std::string out(4 * kMiB - off, '\0');
    ReadCollector answer(out);
    answer.during = [&] {
      {
        std::lock_guard<std::mutex> lock(f->fileData().blobMutex);
        c.meanwhile(*f->fileData().bset);
      }
      std::vector<Buffer> idle;
      while (cacher_.pools().data_pool().stats().idle > 0)
        idle.push_back(cacher_.pools().get_data());
      for (Buffer& b : idle) {
        std::memset(b.data(), '#', b.capacity());
        cacher_.pools().put_data(std::move(b));
      }
    };
    const uint64_t puts = cacher_.pools().data_pool().stats().puts;
    handleRead(cacher_, f, none, static_cast<int64_t>(off), static_cast<int64_t>(out.size()),
               answer.answer());
    Result<int64_t> r = answer.wait();
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_TRUE(out == Want(off, out.size())) << c.name << ": bytes of a reused buffer";
    Drain();
    EXPECT_EQ(answer.answers(), 1) << c.name;
    EXPECT_EQ(HeldHeads(*f), 0u) << c.name;
    EXPECT_GT(cacher_.pools().data_pool().stats().puts, puts) << c.name << ": the buffer came back";
    EXPECT_EQ(f->ref.load(), 0) << c.name;
  }
}

// Reads that wait for a download do not hold their thread: each is answered once by the
// download's thread, with the bytes or with the download's error, and waitAnswers (unmount)
// returns only after the last of them.
TEST_F(ReadPathTest, WaitingReadsAreAnsweredByTheirDownloadAndUnmountWaitsForThem) {
  Store(6 * kMiB);
  for (const bool fail : {false, true}) {
    auto f = Open(content_.size());
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    store_.SetHook(AlOp::getBlob, [open] { open.wait(); });
    if (fail) store_.FailCall(AlOp::getBlob, Calls(AlOp::getBlob) + 1, ErrEIO, 100);
    Readahead none;
    none.Init(0);
    // Three reads of block 0 and one across both blocks, all asked from this one thread.
    struct Ask {
      uint64_t off;
      size_t len;
    };
    const Ask asks[] = {{0, 4096}, {4096, 8192}, {0, 4096}, {4 * kMiB - 10, 20}};
    std::vector<std::string> outs;
    std::vector<std::unique_ptr<ReadCollector>> answers;
    for (const Ask& a : asks) {
      outs.emplace_back(a.len, '\0');
      answers.push_back(std::make_unique<ReadCollector>(outs.back()));
      handleRead(cacher_, f, none, static_cast<int64_t>(a.off), static_cast<int64_t>(a.len),
                 answers.back()->answer());
    }
    std::atomic<bool> unmounted{false};
    std::thread unmount([&] {
      cacher_.waitAnswers();
      unmounted = true;
    });
    for (const auto& a : answers) EXPECT_FALSE(a->answered()) << "before any download ended";
    EXPECT_FALSE(unmounted.load());
    gate.set_value();
    unmount.join();
    store_.SetHook(AlOp::getBlob, nullptr);
    store_.ClearFailures();
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i]->answers(), 1) << fail << " read " << i;
      Result<int64_t> r = answers[i]->wait();
      if (fail) {
        EXPECT_EQ(r.err, ErrEIO) << i;
      } else {
        ASSERT_TRUE(r.ok()) << i;
        EXPECT_EQ(outs[i], Want(asks[i].off, asks[i].len)) << i;
      }
    }
    Drain();
    EXPECT_EQ(f->ref.load(), 0);
  }
}

class DirectReadTest : public ReadPathTest {
 protected:
  DirectReadTest() : ReadPathTest(/*direct=*/true) {}
};

TEST_F(DirectReadTest, EveryReadIsOneRangedDownloadWithoutCacheOrReadahead) {
  Store(10 * kMiB);
  auto f = Open(content_.size());
  Readahead ra;
  ra.Init(8 * kMiB);
  EXPECT_EQ(Read(f, 0, 64 * kKiB, &ra), Want(0, 64 * kKiB));
  EXPECT_EQ(Read(f, 64 * kKiB, 64 * kKiB, &ra), Want(64 * kKiB, 64 * kKiB));
  EXPECT_EQ(Read(f, 4194300, 10, &ra), Want(4194300, 10)) << "no read spans";
  EXPECT_EQ(Read(f, 10 * kMiB - 5, 10, &ra), Want(10 * kMiB - 5, 5));
  EXPECT_EQ(Calls(AlOp::getBlob), 4u);
  EXPECT_EQ(Read(f, 10 * kMiB, 10, &ra), "");
  EXPECT_EQ(Read(f, 20 * kMiB, 10, &ra), "");
  EXPECT_EQ(Calls(AlOp::getBlob), 4u) << "at or past the end nothing is asked for";
  EXPECT_EQ(f->fileData().bset, nullptr) << "nothing cached";
  EXPECT_EQ(cacher_.tasks().stats().tasks, 0u) << "no read-ahead";
  EXPECT_EQ(store_.OpenBodies(), 0);
}

}  // namespace
}  // namespace veskfs

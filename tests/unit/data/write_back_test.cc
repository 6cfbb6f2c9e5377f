#include "data/write_back.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/blob.h"
#include "data/blob_set.h"
#include "data/cacher.h"
#include "data/sizes.h"
#include "storage/mem_al.h"
#include "unit/data/fake_file.h"
#include "unit/data/recording_al.h"
#include "unit/data/stepper.h"
#include "unit/data/test_bytes.h"
#include "unit/storage/log_capture.h"

namespace veskfs {
namespace {

using testing::Bytes;
using ::testing::ElementsAre;
using testing::FakeFile;
using testing::Gate;
using testing::LogCapture;
using testing::Pattern;
using testing::RecordingAl;

constexpr size_t kMiB = 1 << 20;

struct Options {
  bool writeback = true;
  int parallel = 4;
  int etag = 100;
  int64_t storePartSize = kMaxPutSize;
};

class WriteBackTest : public ::testing::Test {
 protected:
  void Make(Options s = {}) {
    wb.reset();
    cacher.reset();
    MemAl::Options mo;
    mo.partSize = s.storePartSize;
    mem = std::make_unique<MemAl>(mo);
    al = std::make_unique<RecordingAl>(*mem);
    CacherOptions co;
    co.writeback = s.writeback;
    co.parallel = s.parallel;
    co.etag = s.etag;
    cacher = std::make_unique<Cacher>(al.get(), co);
    wb = std::make_unique<WriteBack>(*cacher, nullptr);
    file = std::make_unique<FakeFile>(0, "dir/file");
  }

  // Writes `data` from offset 0 in pieces of `chunk`, as the host does; the first error.
  Error WriteAll(FakeFile& f, const std::string& data, size_t chunk = kMiB) {
    Error first;
    for (size_t off = 0; off < data.size(); off += chunk) {
      Error e = wb->write(f, static_cast<int64_t>(off),
                          Bytes(data).subspan(off, std::min(chunk, data.size() - off)));
      if (e && !first) first = e;
    }
    return first;
  }
  Error WriteAll(const std::string& data, size_t chunk = kMiB) {
    return WriteAll(*file, data, chunk);
  }

  // Waits until `n` flushes of `f` are held back by a removal or another flush.
  static bool WaitParkedFlushes(FakeFile& f, int n) {
    return testing::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(f.fileData().blobMutex);
      return f.fileData().parkedFlushes == n;
    });
  }

  std::string Stored(const std::string& key = "dir/file") const {
    auto o = mem->Get(key);
    return o ? o->data : "<absent>";
  }

  void ExpectCycleReset(FakeFile& f) {
    FileData& fd = f.fileData();
    std::lock_guard<std::mutex> lock(fd.blobMutex);
    EXPECT_FALSE(fd.mputID);
    EXPECT_FALSE(fd.writeErr);
    EXPECT_EQ(fd.nextOffset, 0);
    EXPECT_FALSE(fd.async_write_valid);
    EXPECT_FALSE(fd.flushing);
    EXPECT_EQ(fd.writeInit, FileData::InitState::kNone);
    EXPECT_EQ(fd.waitFor.count(), 0);
    if (fd.bset) {
      EXPECT_EQ(fd.bset->state, BlobSet::State::kClean);
      EXPECT_FALSE(fd.bset->put_buffer);
      for (const auto& [i, b] : fd.bset->blobs) EXPECT_FALSE(b->buffer) << "part " << i;
    }
    EXPECT_EQ(cacher->qos().in_use(), 0) << "every pool slot is back";
  }

  // Declared in destruction order: the cacher waits for its uploads before the store goes.
  std::unique_ptr<MemAl> mem;
  std::unique_ptr<RecordingAl> al;
  std::unique_ptr<FakeFile> file;
  std::unique_ptr<Cacher> cacher;
  std::unique_ptr<WriteBack> wb;
};

// Both write modes: write-back (any order) and sequential.
class WriteModesTest : public WriteBackTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { Make({.writeback = GetParam()}); }
};
INSTANTIATE_TEST_SUITE_P(Modes, WriteModesTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WriteBack" : "Sequential"; });

TEST_P(WriteModesTest, SmallFileGoesUpInOneRequestAtFlush) {
  const std::string data = Pattern(3 * kMiB);
  ASSERT_FALSE(WriteAll(data));
  EXPECT_EQ(mem->Calls(AlOp::putBlob), 0u) << "nothing goes up before the flush";

  EXPECT_FALSE(wb->flush(*file));
  EXPECT_EQ(mem->Calls(AlOp::putBlob), 1u);
  EXPECT_EQ(mem->Calls(AlOp::initMPut), 0u);
  EXPECT_EQ(Stored(), data);
  ExpectCycleReset(*file);
}

TEST_P(WriteModesTest, LargeFilePartsGoUpAsTheyComplete) {
  const std::string data = Pattern(10 * kMiB);
  for (size_t k = 0; k < 10; ++k) {
    ASSERT_FALSE(
        wb->write(*file, static_cast<int64_t>(k * kMiB), Bytes(data).subspan(k * kMiB, kMiB)));
    if (k == 4) {  // the first write past 4 MiB starts the upload and sends part 0
      EXPECT_EQ(mem->Calls(AlOp::initMPut), 1u);
      ASSERT_TRUE(al->WaitParts(1));
    }
    if (k == 7) {
      ASSERT_TRUE(al->WaitParts(2));  // the write that completes 8 MiB sends part 1
    }
  }
  EXPECT_THAT(al->parts(), ElementsAre(RecordingAl::PartCall{0, 4 * kMiB, false},
                                       RecordingAl::PartCall{1, 4 * kMiB, false}))
      << "part 2 waits for the flush";

  ASSERT_FALSE(wb->flush(*file));
  EXPECT_THAT(al->parts(), ElementsAre(RecordingAl::PartCall{0, 4 * kMiB, false},
                                       RecordingAl::PartCall{1, 4 * kMiB, false},
                                       RecordingAl::PartCall{2, 2 * kMiB, true}));
  EXPECT_EQ(mem->Calls(AlOp::mputFinish), 1u);
  EXPECT_EQ(mem->Calls(AlOp::putBlob), 0u);
  EXPECT_EQ(mem->OpenUploads(), 0u);
  EXPECT_EQ(Stored(), data);
  ExpectCycleReset(*file);
}

// A failed part: the flush reports it, the upload is aborted and the key keeps what it
// held (the empty object of the create), so nothing half-written becomes visible.
TEST_P(WriteModesTest, FailedPartFailsFlushAndAbortsTheUpload) {
  mem->Put("dir/file", "");
  const Error boom = Error::New("injected part failure");
  mem->FailCall(AlOp::mputUpload, 2, boom);
  WriteAll(Pattern(10 * kMiB));  // a write after the failure may already report it

  EXPECT_EQ(wb->flush(*file), boom);
  EXPECT_EQ(mem->Calls(AlOp::mputAbort), 1u);
  EXPECT_EQ(mem->Calls(AlOp::mputFinish), 0u);
  EXPECT_EQ(mem->OpenUploads(), 0u);
  EXPECT_EQ(Stored(), "");
  ExpectCycleReset(*file);

  // The next cycle follows the mode's rules: write-back needs an empty file again,
  // sequential mode a start at offset 0.
  if (GetParam()) {
    EXPECT_EQ(wb->write(*file, 0, Bytes("x")), SysError(ENOTSUP));
  } else {
    EXPECT_EQ(wb->write(*file, 5, Bytes("x")), SysError(ENOTSUP));
    EXPECT_FALSE(wb->write(*file, 0, Bytes("x")));
  }
}

// A part-size refusal fails the cycle (the completion would lack the part), and the pool
// slot and the wait group come back on that way out too.
TEST_P(WriteModesTest, PartSizeRefusalFailsTheCycle) {
  al->tamperPart = [](const MPutUploadRequest& req, MPutUploadReply& r) {
    if (req.partNo == 1) r.partSizeErr = true;
  };
  WriteAll(Pattern(10 * kMiB));
  EXPECT_EQ(wb->flush(*file), ErrPartSize);
  EXPECT_EQ(mem->Calls(AlOp::mputAbort), 1u);
  EXPECT_EQ(mem->OpenUploads(), 0u);
  ExpectCycleReset(*file);
}

// A part size the store should never answer (none, or more than a part buffer may hold)
// fails the cycle like a failed start: no part of that size is filled or sent, the upload
// is aborted and the key keeps what it held.
TEST_P(WriteModesTest, UnusableStorePartSizeFailsTheCycle) {
  for (int64_t partSize : {int64_t{0}, int64_t{-1}, kMaxPartSize + 1, int64_t{1} << 40}) {
    SCOPED_TRACE(partSize);
    Make({.writeback = GetParam(), .storePartSize = partSize});
    mem->Put("dir/file", "");
    const std::string want = fmt::format("Wrong blksize {} dir/file", partSize);
    EXPECT_EQ(WriteAll(Pattern(10 * kMiB)).message(), want);
    EXPECT_EQ(wb->write(*file, static_cast<int64_t>(10 * kMiB), Bytes("x")).message(), want)
        << "every later write";
    EXPECT_EQ(wb->flush(*file).message(), want);
    EXPECT_EQ(mem->Calls(AlOp::initMPut), 1u);
    EXPECT_EQ(mem->Calls(AlOp::mputUpload), 0u);
    EXPECT_EQ(mem->Calls(AlOp::mputAbort), 1u);
    EXPECT_EQ(mem->OpenUploads(), 0u);
    EXPECT_EQ(Stored(), "");
    EXPECT_EQ(cacher->pools().mput_stats().count(partSize), 0u) << "no buffer of that size";
    ExpectCycleReset(*file);
  }
}

// A file removed while open (the namespace forgets it) uploads nothing at its flush: the
// cycle is dropped, a started upload aborted, the buffers given back, and the flush
// succeeds. A failed removal leaves the file as it was, so its flush uploads.
TEST_P(WriteModesTest, FlushOfARemovedFileDropsTheCycle) {
  struct Case {
    size_t size;
    bool removed;
    uint64_t puts, finishes, aborts;
  };
  const Case cases[] = {
      {3 * kMiB, true, 0, 0, 0}, {10 * kMiB, true, 0, 0, 1}, {10 * kMiB, false, 0, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.removed ? " removed" : " kept"));
    Make({.writeback = GetParam()});
    mem->Put("dir/file", "");
    const std::string data = Pattern(c.size);
    ASSERT_FALSE(WriteAll(data));
    Error removal = wb->unlinkFile(file.get(), "dir/file", /*forget=*/true, [&]() -> Error {
      if (!c.removed) return ErrEIO;
      mem->Remove("dir/file");
      return {};
    });
    EXPECT_EQ(removal, c.removed ? Error() : ErrEIO);
    EXPECT_FALSE(wb->flush(*file));
    EXPECT_EQ(Stored(), c.removed ? "<absent>" : data);
    EXPECT_EQ(mem->Calls(AlOp::putBlob), c.puts);
    EXPECT_EQ(mem->Calls(AlOp::mputFinish), c.finishes);
    EXPECT_EQ(mem->Calls(AlOp::mputAbort), c.aborts);
    EXPECT_EQ(mem->OpenUploads(), 0u);
    ExpectCycleReset(*file);
  }
}

// A flush that comes while the removal is in the store waits for its outcome: it neither
// uploads behind a removal that succeeds nor drops the data of one that fails.
TEST_P(WriteModesTest, FlushDuringTheRemovalWaitsForItsOutcome) {
  for (bool removed : {true, false}) {
    SCOPED_TRACE(removed);
    Make({.writeback = GetParam()});
    mem->Put("dir/file", "");
    ASSERT_FALSE(WriteAll("abc"));
    std::thread flusher;
    Error removal = wb->unlinkFile(file.get(), "dir/file", /*forget=*/true, [&]() -> Error {
      flusher = std::thread([&] { EXPECT_FALSE(wb->flush(*file)); });
      EXPECT_TRUE(WaitParkedFlushes(*file, 1));
      if (!removed) return ErrEIO;
      mem->Remove("dir/file");
      return {};
    });
    flusher.join();
    EXPECT_EQ(removal, removed ? Error() : ErrEIO);
    EXPECT_EQ(Stored(), removed ? "<absent>" : "abc");
  }
}

// Both modes: a sequential small-file buffer that is full must take an empty write too.
TEST_P(WriteModesTest, SizesAroundTheSingleUploadLimit) {
  using Part = RecordingAl::PartCall;
  struct Case {
    size_t size;
    uint64_t puts;
    std::vector<Part> parts;
  };
  const Case cases[] = {
      {kMaxPutSize, 1, {}},
      {kMaxPutSize + 1, 0, {Part{0, kMaxPutSize, false}, Part{1, 1, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Make({.writeback = GetParam()});
    const std::string data = Pattern(c.size);
    ASSERT_FALSE(WriteAll(data));
    ASSERT_FALSE(wb->write(*file, static_cast<int64_t>(c.size), {})) << "an empty write at the end";
    ASSERT_FALSE(wb->flush(*file));
    EXPECT_EQ(mem->Calls(AlOp::putBlob), c.puts);
    std::vector<Part> sent = al->parts();  // part 0 may still be going up as part 1 does
    std::sort(sent.begin(), sent.end(), [](auto& a, auto& b) { return a.no < b.no; });
    EXPECT_EQ(sent, c.parts);
    EXPECT_EQ(Stored(), data);
  }
}

TEST_F(WriteBackTest, PiecesWrittenOutOfOrderGoUpAsEachCompletes) {
  Make();
  const std::string data = Pattern(12 * kMiB);
  const std::pair<size_t, int64_t> pieces[] = {{8 * kMiB, 2}, {0, 0}, {4 * kMiB, 1}};
  size_t sent = 0;
  for (const auto& [off, part] : pieces) {
    ASSERT_FALSE(wb->write(*file, static_cast<int64_t>(off), Bytes(data).subspan(off, 4 * kMiB)));
    ASSERT_TRUE(al->WaitParts(++sent));
    EXPECT_EQ(al->partNumbers().back(), part);
  }
  ASSERT_FALSE(wb->flush(*file));
  EXPECT_THAT(al->partNumbers(), ElementsAre(2, 0, 1)) << "the full last part is not sent again";
  EXPECT_EQ(Stored(), data);
}

TEST_F(WriteBackTest, WriteBackRefusesAFileThatWasNotEmpty) {
  Make();
  LogCapture log(logger::kInfo);
  file->set_size(10);
  EXPECT_EQ(wb->write(*file, 0, Bytes("abc")), SysError(ENOTSUP));
  EXPECT_TRUE(log.Logged("[7 dir/file] writeback only support create-write size:10, off:0 len:3"));
  EXPECT_FALSE(file->fileData().bset) << "nothing buffered";

  // After its upload a file is not empty any more: a later write starts a new cycle and is
  // refused under the same rule.
  FakeFile fresh(0, "dir/new");
  ASSERT_FALSE(wb->write(fresh, 0, Bytes("abc")));
  ASSERT_FALSE(wb->flush(fresh));
  EXPECT_EQ(wb->write(fresh, 3, Bytes("more")), SysError(ENOTSUP));
  EXPECT_EQ(Stored("dir/new"), "abc");
}

TEST_F(WriteBackTest, SequentialModeRefusesOffsetJumps) {
  Make({.writeback = false});
  LogCapture log(logger::kInfo);
  ASSERT_FALSE(wb->write(*file, 0, Bytes("abc")));
  EXPECT_EQ(wb->write(*file, 5, Bytes("x")), SysError(ENOTSUP));
  EXPECT_TRUE(log.Logged("only support sequential write, 5->3 len=1"));
  ASSERT_FALSE(wb->write(*file, 3, Bytes("de")));
  ASSERT_FALSE(wb->flush(*file));
  EXPECT_EQ(Stored(), "abcde");
}

TEST_F(WriteBackTest, ChecksumMismatchFailsTheUpload) {
  struct Case {
    const char* name;
    size_t size;
    int etag;
    const char* error;  // prefix; empty: the upload succeeds
  };
  const Case cases[] = {
      {"small checked", 1000, 100, "put etag error key=dir/file local="},
      {"small with etag 0", 1000, 0, ""},
      {"part checked", 6 * kMiB, 100, "mput etag error mputid=mem-upload-1 no="},
      {"part with etag 0", 6 * kMiB, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make({.etag = c.etag});
    al->tamperPut = [](PutBlobReply& r) { r.etag = "bogus"; };
    al->tamperPart = [](const MPutUploadRequest&, MPutUploadReply& r) { r.etags = {"bogus"}; };
    const std::string data = Pattern(c.size);
    WriteAll(data);
    Error e = wb->flush(*file);
    if (*c.error == '\0') {
      EXPECT_FALSE(e);
      EXPECT_EQ(Stored(), data);
    } else {
      EXPECT_THAT(e.message(), ::testing::StartsWith(c.error));
      EXPECT_THAT(e.message(), ::testing::HasSubstr("remote="));
      EXPECT_EQ(mem->OpenUploads(), 0u);
    }
  }
}

TEST_F(WriteBackTest, StorePartSizes) {
  struct Case {
    const char* name;
    bool writeback;
    int64_t partSize;
    std::vector<int64_t> parts;  // part numbers in the order sent
  };
  const Case cases[] = {
      {"1 MiB parts, sequential", false, 1 << 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"8 MiB parts, write-back", true, 8 << 20, {0, 1}},
      {"8 MiB parts, sequential", false, 8 << 20, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make({.writeback = c.writeback, .storePartSize = c.partSize});
    const std::string data = Pattern(10 * kMiB);
    ASSERT_FALSE(WriteAll(data));
    ASSERT_FALSE(wb->flush(*file));
    std::vector<RecordingAl::PartCall> sent = al->parts();
    std::sort(sent.begin(), sent.end(), [](auto& a, auto& b) { return a.no < b.no; });
    std::vector<int64_t> numbers;
    for (const auto& p : sent) {
      numbers.push_back(p.no);
      // Only a short last part is marked; a full one went up during the writes.
      EXPECT_EQ(p.isLast, c.partSize == (8 << 20) && p.no == 1) << p.no;
    }
    EXPECT_EQ(numbers, c.parts);
    EXPECT_EQ(Stored(), data);
  }
}

// Write-back moves the whole small-file buffer into part 0, so parts below 4 MiB fail the
// cycle with "Wrong blksize".
TEST_F(WriteBackTest, WriteBackNeedsPartsOfAtLeastFourMiB) {
  Make({.storePartSize = 1 << 20});
  const std::string data = Pattern(5 * kMiB);
  Error e = WriteAll(data);
  EXPECT_EQ(e.message(), "Wrong blksize 1048576 dir/file");
  EXPECT_EQ(wb->flush(*file).message(), "Wrong blksize 1048576 dir/file");
  EXPECT_EQ(mem->Calls(AlOp::mputAbort), 1u);
  EXPECT_EQ(mem->OpenUploads(), 0u);
  ExpectCycleReset(*file);
}

// At most `parallel` part uploads run at once, and one write that completes more parts than
// the pool holds takes the slots one by one instead of waiting for itself.
TEST_F(WriteBackTest, PoolBoundsPartUploads) {
  for (int parallel : {1, 2}) {
    SCOPED_TRACE(parallel);
    Make({.parallel = parallel});
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    if (parallel == 2) {
      // Uploads meet in pairs, so two do overlap; a third would show an unbounded pool.
      al->duringPart = [&](const MPutUploadRequest&) {
        std::unique_lock<std::mutex> lock(mu);
        const int pair = arrived++ / 2;
        cv.notify_all();
        cv.wait(lock, [&] { return arrived >= (pair + 1) * 2; });
      };
    }
    const std::string data = Pattern(16 * kMiB);
    ASSERT_FALSE(wb->write(*file, 0, Bytes(data)));  // one write, four parts
    ASSERT_FALSE(wb->flush(*file));
    EXPECT_EQ(al->maxInFlight(), parallel);
    EXPECT_EQ(al->parts().size(), 4u);
    EXPECT_EQ(Stored(), data);
  }
}

TEST_F(WriteBackTest, HolesAreUploadedAsZeros) {
  Make();
  // Dirty the pooled buffers first: they come back uncleared.
  FakeFile dirty(0, "dir/dirty");
  ASSERT_FALSE(WriteAll(dirty, std::string(6 * kMiB, '\xff')));
  ASSERT_FALSE(wb->flush(dirty));

  FakeFile small(0, "dir/small");
  ASSERT_FALSE(wb->write(small, 0, Bytes("aaaaaaaaaa")));
  ASSERT_FALSE(wb->write(small, 20, Bytes("bbbbbbbbbb")));
  ASSERT_FALSE(wb->flush(small));
  EXPECT_EQ(Stored("dir/small"), "aaaaaaaaaa" + std::string(10, '\0') + "bbbbbbbbbb");

  // A hole in the last part: it is still sent, marked last, with zeros in the hole.
  const std::string data = Pattern(6 * kMiB);
  FakeFile large(0, "dir/large");
  ASSERT_FALSE(wb->write(large, 0, Bytes(data).first(4 * kMiB)));
  ASSERT_FALSE(wb->write(large, 5 * kMiB, Bytes(data).subspan(5 * kMiB)));
  ASSERT_FALSE(wb->flush(large));
  std::string want = data;
  std::fill(want.begin() + 4 * kMiB, want.begin() + 5 * kMiB, '\0');
  EXPECT_EQ(Stored("dir/large"), want);
}

// Large buffers come from the free-lists: once they hold the peak of one file, more files
// allocate nothing.
TEST_F(WriteBackTest, NoBufferIsAllocatedPerRequest) {
  Make();
  auto round = [&](int r) {
    for (size_t size : {10 * kMiB, 3 * kMiB, 9 * kMiB}) {
      FakeFile f(0, "r" + std::to_string(r) + "/" + std::to_string(size));
      ASSERT_FALSE(WriteAll(f, Pattern(size)));
      ASSERT_FALSE(wb->flush(f));
    }
  };
  // First round: part uploads wait for the flush, so every buffer of a file is out at once.
  Gate gate;
  al->duringPart = [&](const MPutUploadRequest& req) {
    if (req.data->isLast) {
      gate.Open();
    } else {
      gate.Pass();
    }
  };
  round(0);
  al->duringPart = nullptr;
  const uint64_t before = Buffer::TotalAllocations();
  const auto parts = cacher->pools().mput_stats()[kMaxPutSize];
  const auto smalls = cacher->pools().put_pool().stats();
  round(1);
  round(2);
  EXPECT_EQ(Buffer::TotalAllocations(), before);
  EXPECT_EQ(cacher->pools().mput_stats()[kMaxPutSize].misses, parts.misses);
  EXPECT_EQ(cacher->pools().put_pool().stats().misses, smalls.misses);
  EXPECT_GT(cacher->pools().mput_stats()[kMaxPutSize].hits, parts.hits);
}

// Several host threads write one file at once (the kernel's write-back does); run under
// TSan in CI.
TEST_F(WriteBackTest, ConcurrentWritersOfOneFile) {
  Make();
  const std::string data = Pattern(16 * kMiB);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t k = 15 - t; k < 16; k -= 4) {  // from the end, so the file grows first
        EXPECT_FALSE(
            wb->write(*file, static_cast<int64_t>(k * kMiB), Bytes(data).subspan(k * kMiB, kMiB)));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_FALSE(wb->flush(*file));
  EXPECT_EQ(Stored(), data);
}

TEST_F(WriteBackTest, SecondFlushWaitsForTheRunningOne) {
  Make();
  Gate finish;
  mem->SetHook(AlOp::mputFinish, [&] { finish.Pass(); });
  const std::string data = Pattern(6 * kMiB);
  ASSERT_FALSE(WriteAll(data));

  std::thread first([&] { EXPECT_FALSE(wb->flush(*file)); });
  ASSERT_TRUE(finish.WaitEntered(1));
  std::thread second([&] {
    EXPECT_FALSE(wb->flush(*file));
    EXPECT_EQ(Stored(), data) << "returned before the running flush had uploaded";
  });
  ASSERT_TRUE(WaitParkedFlushes(*file, 1));
  finish.Open();
  first.join();
  second.join();
  EXPECT_EQ(mem->Calls(AlOp::mputFinish), 1u);
}

TEST_F(WriteBackTest, FlushWithOnlyReadDataDropsTheBlobSetWhenUnused) {
  Make();
  struct Case {
    int32_t ref, wref;
    bool dropped;
  };
  for (const Case& c : {Case{0, 0, true}, Case{1, 0, false}, Case{0, 1, false}}) {
    FakeFile f(100, "dir/read");
    {
      std::lock_guard<std::mutex> lock(f.fileData().blobMutex);
      cacher->getBlobSet(f);  // read data only: the set stays clean
    }
    f.set_ref(c.ref);
    f.set_wref(c.wref);
    EXPECT_FALSE(wb->flush(f));
    EXPECT_EQ(f.fileData().bset == nullptr, c.dropped) << c.ref << " " << c.wref;
  }
  EXPECT_EQ(mem->Calls(AlOp::putBlob), 0u);
}

TEST_F(WriteBackTest, UnlinkWaitsForThePendingUpload) {
  Make();
  FileData& fd = file->fileData();
  fd.setWaitUpload();
  bool removed = false;
  std::thread t([&] {
    EXPECT_FALSE(wb->unlinkFile(file.get(), "dir/file", /*forget=*/true, [&] {
      EXPECT_FALSE(fd.needWaitUpload()) << "removed while an upload was pending";
      removed = true;
      return Error();
    }));
  });
  fd.clearWaitUpload();
  t.join();
  EXPECT_TRUE(removed);
}

}  // namespace
}  // namespace veskfs

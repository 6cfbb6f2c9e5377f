/*
 * Drives file write handlers over an in-memory store and checks which requests reach it, how the
 * bytes are cut into parts, and what state is left when a step fails. Each test builds an Env,
 * gets a handler from its manager, writes in order at nwo() and then flushes, discards or frees
 * it. Content up to kMaxPutSize goes up as a single blob at the flush; one more byte starts a
 * multipart upload during the write. Full parts are uploaded in the background under a shared slot
 * limit, so tests wait on qos() before they read the recorded parts or the pool counts.
 */
#include "data/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "data/cacher.h"
#include "data/handler_manager.h"
#include "data/sizes.h"
#include "storage/mem_al.h"
#include "unit/common/capture_sink.h"

namespace veskfs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using namespace std::string_view_literals;  // a char array would also pass its NUL

constexpr int64_t kMiB = 1 << 20;
const std::string kKey = "dir/file.bin";

std::string_view View(std::span<const char> s) { return {s.data(), s.size()}; }

// Bytes that differ from one 4 MiB block to the next, so a part in the wrong place shows.
std::string Content(size_t n) {
  // The seed is fixed, so equal lengths give equal strings, and a shorter result is a prefix of a
  // longer one.
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    // The top byte is taken because the low byte of this generator repeats every 256 steps; that
    // period divides 4 MiB, so every block would look the same.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

CacherOptions Options(int parallel) {
  CacherOptions co;
  co.parallel = parallel;
  co.trim_period = std::chrono::milliseconds(0);
  return co;
}

// A MemAl, a cacher and a manager over them. The ETag checks compare with the store's own
// forms and record every checked part (number, size), so tests see what went up and in which
// piece.
struct Env {
  explicit Env(int parallel = 4, int64_t partSize = kMaxPutSize)
      : al(MemAl::Options{.partSize = partSize}),
        cacher(&al, Options(parallel)),
        hm(cacher, Checks()) {
    // Takes the pool counts before any handler exists, so ExpectPartsBack compares with this start
    // instead of assuming zero. The range test skips sizes such as 0, -1 or kMaxPartSize + 1,
    // which some tests give the store on purpose. With the default partSize the same size is
    // recorded twice, which does no harm.
    for (int64_t size : {kMaxPutSize, partSize}) {
      if (size > 0 && size <= kMaxPartSize) partsOut0.emplace_back(size, PartsOut(size));
    }
  }

  // Both lambdas capture this, so the Env must stay where it was built for as long as hm may call
  // them. It is called while hm is being initialised, which works because the fields the lambdas
  // use are declared before hm.
  EtagChecks Checks() {
    return {
        .put = [this](std::string_view, std::span<const char> sent,
                      std::string_view remote) -> Error {
          // The exchange clears the planted error as it returns it, so one check fails and the
          // next goes on to the real comparison.
          if (putErr) return std::exchange(putErr, Error());
          return WholeObjectEtag(View(sent)) == remote ? Error() : Error::New("put etag");
        },
        .part = [this](std::string_view, int64_t no, std::span<const char> sent,
                       const std::vector<std::string>& remote) -> Error {
          // Part checks can run on several upload threads at once, hence the lock.
          std::lock_guard<std::mutex> lock(mu);
          // Recorded before the verdict, so a part whose check fails is listed as well.
          parts.emplace_back(no, static_cast<int64_t>(sent.size()));
          if (no == failPart) return partErr;
          return PartEtags(View(sent)) == remote ? Error() : Error::New("mput etag");
        },
    };
  }

  // Every part that went up so far, by number.
  std::vector<std::pair<int64_t, int64_t>> Parts() {
    // Uploads still running would add entries later, so they have to end before the copy is taken.
    // Parallel parts finish in no fixed order; sorting makes the list comparable.
    hm.qos().Wait();
    std::lock_guard<std::mutex> lock(mu);
    auto out = parts;
    std::sort(out.begin(), out.end());
    return out;
  }

  // Writes `content` from nwo on in pieces of `piece` bytes.
  void Write(Handler& h, std::string_view content, size_t piece) {
    // The last piece may be shorter, as substr clamps it: 4 MiB in pieces of 65537 bytes is 63
    // full pieces and one of 65473. A failed ASSERT here leaves only this helper, and the calling
    // test carries on.
    for (size_t off = 0; off < content.size(); off += piece) {
      std::string_view d = content.substr(off, piece);
      Result<size_t> r = h.write(h.nwo(), d);
      ASSERT_TRUE(r.ok()) << r.err.message() << " at " << off;
      ASSERT_EQ(r.value, d.size());
    }
  }

  // Parts of `size` taken from the cacher's free-list and not given back.
  int64_t PartsOut(int64_t size) {
    // Taking a part counts as a hit or a miss and giving it back as a put, so 1 hit, 2 misses and
    // 1 put mean 2 parts are out. Both sides are made signed first, so surplus puts show as a
    // negative number instead of wrapping.
    FreeList::Stats s = cacher.pools().mput_pool(size).stats();
    return static_cast<int64_t>(s.hits + s.misses) - static_cast<int64_t>(s.puts);
  }

  std::string Stored() {
    // The marker text keeps a missing object distinct from one that is stored but empty.
    std::optional<MemAl::Object> o = al.Get(kKey);
    return o ? o->data : "<absent>";
  }

  // Every part the writer took is back in the pool.
  void ExpectPartsBack() {
    // Waits so that uploads in flight have ended before the counts are read.
    hm.qos().Wait();
    for (auto [size, out] : partsOut0) EXPECT_EQ(PartsOut(size), out) << "part size " << size;
  }

  // Declared before cacher, which keeps a pointer to it, so it is destroyed after it.
  MemAl al;
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> parts;  // guarded by mu
  // Parts are numbered from 0, so -1 matches none. Set it before the first write, since upload
  // threads read it without the lock.
  int64_t failPart = -1;
  Error partErr;
  Error putErr;  // fails the next whole-object check
  std::vector<std::pair<int64_t, int64_t>> partsOut0;
  Cacher cacher;
  HandlerManager hm;  // last: goes first, after its uploads ended
};

// Blocks mputUpload calls until opened.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    // The one condition variable serves both those waiting for the gate to open and those waiting
    // for arrivals. A notify_one could wake the wrong kind, so all are woken and test their own
    // condition again.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void AwaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    // Stays set, so calls that arrive later pass straight through and a second Open changes
    // nothing.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

TEST(HandlerTest, ExactlyMaxPutSizeIsOneRequestInAnyPieces) {
  const std::string content = Content(kMaxPutSize);
  // 65537 and 4095 do not divide 4 MiB, so the last piece is a short one and the buffer fills at
  // uneven offsets.
  for (size_t piece : {size_t{kMaxPutSize}, size_t{kMiB}, size_t{65537}, size_t{4095}}) {
    SCOPED_TRACE(piece);
    Env env;
    auto h = env.hm.NewHandler(7, kKey);
    env.Write(*h, content, piece);
    EXPECT_EQ(h->nwo(), kMaxPutSize);
    EXPECT_EQ(env.al.Calls(AlOp::putBlob), 0u) << "nothing goes up before the flush";

    ASSERT_TRUE(h->flush().ok());
    EXPECT_EQ(env.al.Calls(AlOp::putBlob), 1u);
    EXPECT_EQ(env.al.Calls(AlOp::initMPut), 0u);
    EXPECT_EQ(env.al.Calls(AlOp::mputUpload), 0u);
    // Compared through EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(env.Stored() == content);
    EXPECT_FALSE(h->writeable());
    env.ExpectPartsBack();
  }
}

TEST(HandlerTest, OneByteMoreSendsPartZeroDuringTheCrossingWrite) {
  const std::string content = Content(kMaxPutSize + 1);
  // Pieces that cross 4 MiB at a write's start, inside one, and in the only write.
  const std::vector<std::vector<size_t>> splits = {
      {kMaxPutSize, 1}, {kMaxPutSize - 1, 2}, {kMaxPutSize + 1}};
  for (const auto& split : splits) {
    SCOPED_TRACE(split.size());
    Env env;
    auto h = env.hm.NewHandler(1, kKey);
    size_t off = 0;
    for (size_t n : split) {
      ASSERT_TRUE(h->write(off, std::string_view(content).substr(off, n)).ok());
      off += n;
    }
    EXPECT_EQ(env.al.Calls(AlOp::initMPut), 1u);
    // Part 0 is sent as soon as a byte beyond it arrives. That byte stays buffered and becomes
    // part 1 at the flush. In the second split, the 2-byte write puts one byte into each part.
    EXPECT_THAT(env.Parts(), ElementsAre(Pair(0, kMaxPutSize))) << "before any flush";
    EXPECT_EQ(env.al.Calls(AlOp::mputFinish), 0u);

    ASSERT_TRUE(h->flush().ok());
    EXPECT_THAT(env.Parts(), ElementsAre(Pair(0, kMaxPutSize), Pair(1, 1)));
    EXPECT_EQ(env.al.Calls(AlOp::mputFinish), 1u);
    EXPECT_EQ(env.al.Calls(AlOp::putBlob), 0u);
    EXPECT_EQ(env.al.OpenUploads(), 0u);
    EXPECT_TRUE(env.Stored() == content);
    env.ExpectPartsBack();
  }
}

TEST(HandlerTest, StorePartSizesOtherThanMaxPut) {
  const std::string content = Content(9 * kMiB + 123);
  struct Case {
    int64_t partSize;
    std::vector<std::pair<int64_t, int64_t>> parts;
  };
  // The handler has already collected up to kMaxPutSize bytes when it learns the store's part
  // size, so these bytes must be recut. With 1 MiB parts the first 4 MiB become parts 0 to 3; with
  // 6 MiB parts they are the start of part 0, leaving 9 MiB + 123 - 6 MiB = 3 MiB + 123 for part
  // 1.
  const std::vector<Case> cases = {
      {kMiB,
       {{0, kMiB},
        {1, kMiB},
        {2, kMiB},
        {3, kMiB},
        {4, kMiB},
        {5, kMiB},
        {6, kMiB},
        {7, kMiB},
        {8, kMiB},
        {9, 123}}},
      {6 * kMiB, {{0, 6 * kMiB}, {1, 3 * kMiB + 123}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partSize);
    Env env(4, c.partSize);
    auto h = env.hm.NewHandler(1, kKey);
    // Pieces of 1 MiB + 3 end beside the part boundaries, so writes have to be split between two
    // parts.
    env.Write(*h, content, kMiB + 3);
    ASSERT_TRUE(h->flush().ok());
    EXPECT_EQ(env.Parts(), c.parts);
    EXPECT_TRUE(env.Stored() == content);
    env.ExpectPartsBack();
  }
}

TEST(HandlerTest, OutOfOrderWriteIsRefusedAndChangesNothing) {
  auto sink = std::make_shared<testing::CaptureSink>();
  ResetDlogForTesting(logger::kInfo, sink);
  Env env;
  auto h = env.hm.NewHandler(1, "f");
  ASSERT_TRUE(h->write(0, "abc"sv).ok());
  // With 3 bytes written, 5 would leave a gap, 0 would rewrite the start and 2 would overlap the
  // last byte.
  for (int64_t off : {5, 0, 2}) {
    Result<size_t> r = h->write(off, "de"sv);
    EXPECT_EQ(r.err, SysError(ENOTSUP)) << off;
    EXPECT_EQ(r.value, 0u);
    EXPECT_EQ(h->nwo(), 3);
  }
  ASSERT_TRUE(h->write(3, "de"sv).ok());
  ASSERT_TRUE(h->flush().ok());
  ResetDlogForTesting(logger::kInfo, nullptr);
  EXPECT_EQ(env.al.Get("f")->data, "abcde");
  ASSERT_FALSE(sink->lines().empty());
  // The first logged line comes from offset 5: it shows nwo, then the requested offset, then the
  // size of the write.
  EXPECT_THAT(sink->lines()[0], HasSubstr("ERROR only support sequential write f, 3 != 5, size:2"));
}

// An empty flush leaves the handle open for writing. The first successful flush with data closes
// it: later flushes succeed without a request, and later writes get ErrEIO.
TEST(HandlerTest, UploadsOncePerHandleAtTheFirstFlushWithData) {
  Env env;
  auto h = env.hm.NewHandler(1, kKey);
  ASSERT_TRUE(h->flush().ok());
  EXPECT_EQ(env.al.Calls(AlOp::putBlob), 0u) << "nothing written, nothing uploaded";
  EXPECT_TRUE(h->writeable());

  ASSERT_TRUE(h->write(0, "x"sv).ok());
  ASSERT_TRUE(h->flush().ok());
  EXPECT_EQ(env.al.Calls(AlOp::putBlob), 1u);
  EXPECT_FALSE(h->writeable());

  ASSERT_TRUE(h->flush().ok());
  EXPECT_EQ(env.al.Calls(AlOp::putBlob), 1u) << "a second flush uploads nothing";
  EXPECT_EQ(h->write(1, "y"sv).err, ErrEIO);
  EXPECT_EQ(env.Stored(), "x");
}

TEST(HandlerTest, FailedSingleUploadKeepsTheDataForTheNextFlush) {
  const Error boom = Error::New("boom");
  for (bool etagMismatch : {false, true}) {
    SCOPED_TRACE(etagMismatch);
    Env env;
    if (etagMismatch) {
      env.putErr = boom;
    } else {
      // The number says which call fails, counted from 1. This refuses the request itself, while
      // putErr fails the ETag check after the store has answered. Both attempts are counted, so
      // Calls gives 2 in either case.
      env.al.FailCall(AlOp::putBlob, 1, boom);
    }
    auto h = env.hm.NewHandler(1, kKey);
    ASSERT_TRUE(h->write(0, "hello"sv).ok());
    EXPECT_EQ(h->flush(), boom);
    EXPECT_TRUE(h->writeable());
    ASSERT_TRUE(h->flush().ok()) << "the second flush sends the same bytes";
    EXPECT_EQ(env.al.Calls(AlOp::putBlob), 2u);
    EXPECT_EQ(env.Stored(), "hello");
    env.ExpectPartsBack();
  }
}

TEST(HandlerTest, FailedMultipartStartLeavesTheWriteWithoutEffect) {
  const Error boom = Error::New("init refused");
  const std::string content = Content(kMaxPutSize + 10);
  Env env;
  env.al.FailCall(AlOp::initMPut, 1, boom);
  auto h = env.hm.NewHandler(1, kKey);
  std::string_view all(content);
  ASSERT_TRUE(h->write(0, all.substr(0, kMaxPutSize - 10)).ok());

  // The small part has room for 10 of these 20 bytes. If the write kept those 10 before the
  // refused start, nwo would move, or the repeated write would store them twice.
  Result<size_t> r = h->write(kMaxPutSize - 10, all.substr(kMaxPutSize - 10));
  EXPECT_EQ(r.err, boom);
  EXPECT_EQ(h->nwo(), kMaxPutSize - 10);
  ASSERT_TRUE(h->write(kMaxPutSize - 10, all.substr(kMaxPutSize - 10)).ok()) << "repeated";
  ASSERT_TRUE(h->flush().ok());
  EXPECT_EQ(env.al.Calls(AlOp::initMPut), 2u);
  EXPECT_TRUE(env.Stored() == content) << "no byte stored twice";
  env.ExpectPartsBack();
}

// A part size the store should never answer fails the crossing write without taking a
// part of that size; the upload is aborted, and no later write or flush stores the start of
// the file that the small part holds.
TEST(HandlerTest, UnusableStorePartSizePoisonsTheWriter) {
  const std::string content = Content(kMaxPutSize + 10);
  std::string_view all(content);
  // Zero, negative, just above the limit, and a value that would turn into 0 if it were narrowed
  // to 32 bits.
  for (int64_t partSize : {int64_t{0}, int64_t{-1}, kMaxPartSize + 1, int64_t{1} << 40}) {
    SCOPED_TRACE(partSize);
    Env env(4, partSize);
    env.al.Put(kKey, "");
    auto h = env.hm.NewHandler(1, kKey);
    ASSERT_TRUE(h->write(0, all.substr(0, kMaxPutSize - 10)).ok());
    const std::string want = fmt::format("Wrong blksize {} {}", partSize, kKey);
    for (int attempt = 0; attempt < 2; ++attempt) {
      Result<size_t> r = h->write(kMaxPutSize - 10, all.substr(kMaxPutSize - 10));
      EXPECT_EQ(r.err.message(), want) << attempt;
      EXPECT_EQ(h->nwo(), kMaxPutSize - 10);
      EXPECT_EQ(h->flush().message(), want) << attempt;
    }
    // The error sticks after the store has answered with a bad size. A refused initMPut differs:
    // there the next write asks again.
    EXPECT_EQ(env.al.Calls(AlOp::initMPut), 1u) << "not asked again";
    EXPECT_EQ(env.al.Calls(AlOp::mputAbort), 1u);
    EXPECT_EQ(env.al.Calls(AlOp::mputUpload), 0u);
    EXPECT_EQ(env.al.Calls(AlOp::putBlob), 0u);
    EXPECT_EQ(env.al.OpenUploads(), 0u);
    EXPECT_EQ(env.Stored(), "");
    // Freed before the count, because parts the handler still holds would show as taken.
    env.hm.Free(1);
    env.ExpectPartsBack();
  }
}

// The file was removed while open: discard drops what the handle wrote, aborting a
// started upload after its parts, and the handler uploads nothing afterwards.
TEST(HandlerTest, DiscardDropsTheWrittenDataAndAbortsTheUpload) {
  // 1000 bytes never start an upload, so there is nothing to abort. The larger size has sent two
  // full parts and still holds 5 bytes when discard is called.
  for (int64_t size : {int64_t{1000}, 2 * kMaxPutSize + 5}) {
    SCOPED_TRACE(size);
    Env env;
    auto h = env.hm.NewHandler(1, kKey);
    env.Write(*h, Content(size), kMiB);
    h->discard();
    EXPECT_FALSE(h->writeable());
    // After a discard the flush reports success, because dropping the data was intended. After
    // Free it returns ErrEIO.
    EXPECT_TRUE(h->flush().ok());
    EXPECT_EQ(h->write(h->nwo(), "x"sv).err, ErrEIO);
    EXPECT_EQ(env.al.Calls(AlOp::putBlob), 0u);
    EXPECT_EQ(env.al.Calls(AlOp::mputFinish), 0u);
    EXPECT_EQ(env.al.Calls(AlOp::mputAbort), size > kMaxPutSize ? 1u : 0u);
    EXPECT_EQ(env.al.OpenUploads(), 0u);
    EXPECT_FALSE(env.al.Contains(kKey));
    env.ExpectPartsBack();
  }
}

TEST(HandlerTest, FailedPartPoisonsTheWriterAndTheCommitAborts) {
  const Error boom = Error::New("part refused");
  struct Case {
    std::string name;
    int64_t size;
    // A plain function pointer, so the lambdas cannot capture; the Env and the error come in as
    // arguments.
    void (*fail)(Env&, const Error&);
    uint64_t partsSent;  // the last partial part of a poisoned upload is not sent
  };
  const std::vector<Case> cases = {
      {"part 0 fails, one byte left", kMaxPutSize + 1,
       [](Env& env, const Error& e) { env.al.FailCall(AlOp::mputUpload, 1, e); }, 1},
      {"the last full part fails after the final write", 2 * kMaxPutSize,
       [](Env& env, const Error& e) { env.al.FailCall(AlOp::mputUpload, 2, e); }, 2},
      {"a part's ETag differs", 2 * kMaxPutSize,
       [](Env& env, const Error& e) {
         // This is a part number counted from 0, so 1 is the second part, whereas FailCall counts
         // calls from 1.
         env.failPart = 1;
         env.partErr = e;
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.fail(env, boom);
    auto h = env.hm.NewHandler(1, kKey);
    env.Write(*h, Content(c.size), kMaxPutSize);
    // The upload fails in the background. Without this wait the next write could be accepted
    // before the error is known.
    env.hm.qos().Wait();
    EXPECT_EQ(h->write(h->nwo(), "more"sv).err, boom) << "every later write fails";

    EXPECT_EQ(h->flush(), boom);
    EXPECT_EQ(env.al.Calls(AlOp::mputUpload), c.partsSent);
    EXPECT_EQ(env.al.Calls(AlOp::mputAbort), 1u);
    EXPECT_EQ(env.al.Calls(AlOp::mputFinish), 0u);
    EXPECT_EQ(env.al.OpenUploads(), 0u);
    EXPECT_FALSE(env.al.Contains(kKey));
    // A failed flush leaves the handle writeable, so the next flush tries to clean up again
    // instead of returning early with success.
    EXPECT_TRUE(h->writeable());

    EXPECT_EQ(h->flush(), boom) << "a repeated flush aborts again, never completes";
    EXPECT_EQ(env.al.Calls(AlOp::mputFinish), 0u);
    EXPECT_EQ(env.al.Calls(AlOp::mputAbort), 2u);
    EXPECT_FALSE(env.al.Contains(kKey));
    env.ExpectPartsBack();
  }
}

TEST(HandlerTest, FailedCompletionAbortsAndPoisonsTheWriter) {
  const Error finish = Error::New("finish refused");
  Env env;
  env.al.FailCall(AlOp::mputFinish, 1, finish);
  // Refusing the first abort too leaves the upload open after the first flush, which lets the
  // second flush show that it retries the abort.
  env.al.FailCall(AlOp::mputAbort, 1, Error::New("abort refused"));
  auto h = env.hm.NewHandler(1, kKey);
  env.Write(*h, Content(kMaxPutSize + 5), kMiB);

  EXPECT_EQ(h->flush(), finish) << "the abort's own failure is only logged";
  EXPECT_EQ(env.al.Calls(AlOp::mputAbort), 1u);
  EXPECT_EQ(env.al.OpenUploads(), 1u);
  EXPECT_EQ(h->write(h->nwo(), "x"sv).err, finish) << "no part goes to an abandoned upload";

  EXPECT_EQ(h->flush(), finish) << "a repeated flush retries the abort, not the completion";
  EXPECT_EQ(env.al.Calls(AlOp::mputFinish), 1u);
  EXPECT_EQ(env.al.Calls(AlOp::mputAbort), 2u);
  EXPECT_EQ(env.al.OpenUploads(), 0u);
  EXPECT_FALSE(env.al.Contains(kKey));
  env.ExpectPartsBack();
}

TEST(HandlerTest, ParallelOneBlocksTheSecondFullPartUntilTheFirstIsSent) {
  const std::string content = Content(2 * kMaxPutSize);
  std::string_view all(content);
  Gate gate;  // outlives env: upload tasks wait in it
  Env env(1);
  env.al.SetHook(AlOp::mputUpload, [&] { gate.Enter(); });
  auto h = env.hm.NewHandler(1, kKey);

  // Returns while the upload of part 0 is held in the gate, so the sending does not run on the
  // writing thread.
  ASSERT_TRUE(h->write(0, all.substr(0, kMaxPutSize + 1)).ok()) << "part 0 took the slot";
  gate.AwaitEntered(1);
  std::atomic<bool> wrote{false};
  std::jthread writer([&] {
    // The remaining kMaxPutSize - 1 bytes fill part 1 exactly, so this write has to send it and
    // needs the slot part 0 still holds.
    EXPECT_TRUE(h->write(kMaxPutSize + 1, all.substr(kMaxPutSize + 1)).ok());
    wrote = true;
  });
  struct OpenOnExit {
    Gate& g;
    ~OpenOnExit() { g.Open(); }
  } opener{gate};  // last: an early failure must not leave the writer blocked

  while (env.hm.qos().waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(wrote) << "the full part 1 waits for a slot";
  EXPECT_EQ(env.al.Calls(AlOp::mputUpload), 1u);

  gate.Open();
  // Joined before the flush so that the handler is used by one thread at a time.
  writer.join();
  EXPECT_TRUE(wrote);
  ASSERT_TRUE(h->flush().ok());
  EXPECT_THAT(env.Parts(), ElementsAre(Pair(0, kMaxPutSize), Pair(1, kMaxPutSize)));
  EXPECT_TRUE(env.Stored() == content);
  env.ExpectPartsBack();
}

TEST(HandlerTest, WritersShareTheCachersSlotsAndBuffers) {
  Env env(1);
  // Takes the slot straight from the cacher, not through a handler, so the writer can only block
  // if both draw on the same limit.
  env.cacher.qos().getWrite(1);  // a write-back part upload holds the only slot
  auto h = env.hm.NewHandler(1, kKey);
  std::atomic<bool> wrote{false};
  std::jthread writer([&] {
    // The temporary string lives until the whole statement ends, so the bytes stay valid while
    // write is blocked.
    EXPECT_TRUE(h->write(0, Content(kMaxPutSize + 1)).ok());
    wrote = true;
  });
  while (env.cacher.qos().waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(wrote) << "the full part 0 waits for the cacher's slot";
  EXPECT_GT(env.PartsOut(kMaxPutSize), 0) << "its buffers are the cacher's";
  env.cacher.qos().putWrite();
  writer.join();
  ASSERT_TRUE(h->flush().ok());
  EXPECT_THAT(env.Parts(), ElementsAre(Pair(0, kMaxPutSize), Pair(1, 1)));
  env.ExpectPartsBack();
}

TEST(HandlerManagerTest, FreeDropsTheHandlerAndItsParts) {
  Env env;
  EXPECT_EQ(env.hm.Handler(1), nullptr);
  auto h = env.hm.NewHandler(1, kKey);
  auto other = env.hm.NewHandler(2, "other");
  EXPECT_EQ(env.hm.Handler(1), h);
  env.Write(*h, Content(kMaxPutSize + 5), kMiB);
  ASSERT_TRUE(other->write(0, "o"sv).ok());

  env.hm.Free(1);
  env.hm.Free(1);  // nothing left to free
  EXPECT_EQ(env.hm.Handler(1), nullptr);
  EXPECT_EQ(env.hm.Handler(2), other);
  // The test's own pointer keeps the handler alive after Free has removed it from the manager, so
  // calls on it must still give a definite error.
  EXPECT_EQ(h->write(h->nwo(), "x"sv).err, ErrEIO);
  EXPECT_EQ(h->flush(), ErrEIO) << "its data is gone; a flush must not report success";
  EXPECT_EQ(env.al.OpenUploads(), 1u) << "an uncommitted upload is left to the store";
  EXPECT_EQ(env.al.Calls(AlOp::mputAbort), 0u);

  // Freeing handler 1 leaves the other handler and its buffered byte untouched.
  ASSERT_TRUE(other->flush().ok());
  EXPECT_EQ(env.al.Get("other")->data, "o");
  env.ExpectPartsBack();
}

}  // namespace
}  // namespace veskfs

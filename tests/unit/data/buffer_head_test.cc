#include "data/buffer_head.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "data/blob.h"
#include "data/blob_set.h"
#include "data/cacher.h"
#include "data/sizes.h"
#include "unit/data/fake_file.h"
#include "unit/data/stderr_log.h"

namespace veskfs {
namespace {

using testing::FakeFile;

class BufferHeadTest : public ::testing::Test {
 protected:
  BufferHeadTest() : cacher_(nullptr, CacherOptions{}), file_(64 << 20) {}

  Blob& span(int64_t i) { return cacher_.getBlob(cacher_.getBlobSet(file_), i); }

  // A head as a finished download leaves it.
  BufferHead& ready(Blob& blob, uint64_t off, int64_t len) {
    BufferHead& bh = blob.makeAddBh(off, len);
    bh.data = cacher_.pools().get_data();
    bh.data.resize(static_cast<size_t>(len));
    bh.state = BufferHead::kReady;
    return bh;
  }

  Cacher cacher_;
  FakeFile file_;
};

TEST_F(BufferHeadTest, RangeAcrossReadSpansNeedsOneHeadPerSpan) {
  const uint64_t off = 4194300;
  const int64_t len = 10;
  Cacher::Extent e = Cacher::getExtent(off, len);
  EXPECT_EQ(e.first, 0u);
  EXPECT_EQ(e.last, 1u);
  const uint64_t first = ReadSpanPiece(off, len);
  EXPECT_EQ(first, 4u);
  BufferHead& a = span(0).makeAddBh(off, static_cast<int64_t>(first));
  BufferHead& b = span(1).makeAddBh(off + first, len - static_cast<int64_t>(first));
  EXPECT_EQ(a.end(), 4194304u);
  EXPECT_EQ(b.offset, 4194304u);
  EXPECT_EQ(b.end(), 4194310u);
  EXPECT_EQ(a.state, BufferHead::kMissing);
  EXPECT_EQ(Cacher::getExtent(4194303, 1).last, 0u);
  EXPECT_EQ(Cacher::getExtent(4194304, 1).first, 1u);
}

TEST(BufferHeadDeathTest, MakeAddBhRefusesHeadAcrossSpans) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Cacher cacher(nullptr, CacherOptions{});
  FakeFile file(64 << 20);
  Blob& blob = cacher.getBlob(cacher.getBlobSet(file), 0);
  EXPECT_DEATH((testing::LogToStderr(), blob.makeAddBh(4194300, 10)), "crosses a read span");
}

TEST_F(BufferHeadTest, LowerBoundFindsContainingOrNextHead) {
  Blob& blob = span(0);
  blob.makeAddBh(300, 100);  // added out of order
  blob.makeAddBh(100, 100);
  const struct {
    uint64_t off;
    int64_t want;  // start of the head found, -1 for none
  } cases[] = {{0, 100},   {100, 100}, {150, 100}, {199, 100}, {200, 300},
               {250, 300}, {399, 300}, {400, -1},  {5000, -1}};
  for (const auto& c : cases) {
    BufferHead* bh = blob.dataLowerBound(c.off);
    EXPECT_EQ(bh ? static_cast<int64_t>(bh->offset) : -1, c.want) << c.off;
  }
  EXPECT_EQ(blob.getNextBh(100)->offset, 300u);
  EXPECT_EQ(blob.getNextBh(300), nullptr);
  EXPECT_EQ(span(1).dataLowerBound(0), nullptr);
}

TEST_F(BufferHeadTest, TryClearReleasesOnceEveryByteWasConsumed) {
  const struct {
    const char* name;
    std::vector<std::pair<uint64_t, int64_t>> reads;  // entry offset, bytes consumed
    int64_t read_len;
    bool cleared;
  } cases[] = {
      {"two pieces in order", {{1000, 60}, {1060, 40}}, 100, true},
      {"same piece twice", {{1000, 60}, {1000, 60}}, 60, false},
      {"longer read from the same entry", {{1000, 20}, {1000, 60}}, 60, false},
      {"overlapping entries", {{1000, 60}, {1030, 70}}, 100, true},
      {"tail first", {{1050, 50}, {1000, 50}}, 100, true},
  };
  for (const auto& c : cases) {
    Blob& blob = span(0);
    BufferHead& bh = ready(blob, 1000, 100);
    const uint64_t idle = cacher_.pools().data_pool().stats().idle;
    for (size_t i = 0; i < c.reads.size() && bh.state == BufferHead::kReady; ++i) {
      bh.tryClear(c.reads[i].first, c.reads[i].second);
    }
    EXPECT_EQ(bh.state == BufferHead::kCleared, c.cleared) << c.name;
    if (c.cleared) {
      EXPECT_FALSE(bh.data) << c.name;
      EXPECT_EQ(cacher_.pools().data_pool().stats().idle, idle + 1)
          << c.name << ": buffer not returned";
      EXPECT_EQ(bh.read_len, 0) << c.name << ": a new download counts afresh";
    } else {
      EXPECT_EQ(bh.read_len, c.read_len) << c.name;
      EXPECT_TRUE(bh.data) << c.name;
    }
    blob.clear();
  }
}

TEST_F(BufferHeadTest, WakeAllReachesEveryWaiterOnce) {
  BufferHead& bh = span(0).makeAddBh(0, 10);
  bh.state = BufferHead::kReading;
  auto first = bh.addWaiter();
  auto second = bh.addWaiter();
  Error got;
  std::thread reader([&] { got = first->Wait(); });  // a reader blocked on the download
  const Error failure = Error::New("download failed");
  bh.wakeAll(failure);
  bh.wakeAll(Error());  // no waiter left to see it
  reader.join();
  EXPECT_EQ(got, failure);
  EXPECT_EQ(second->Wait(), failure);
  EXPECT_TRUE(bh.waitfor_read.empty());
}

}  // namespace
}  // namespace veskfs

#include "data/cacher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "data/blob.h"
#include "data/blob_set.h"
#include "data/sizes.h"
#include "unit/data/fake_file.h"

namespace veskfs {
namespace {

using testing::FakeFile;

TEST(CacherTest, BlobSetAndBlobsAreMadeOnce) {
  Cacher cacher(nullptr, CacherOptions{});
  FakeFile file(123);
  BlobSet& bset = cacher.getBlobSet(file);
  EXPECT_EQ(&cacher.getBlobSet(file), &bset);
  EXPECT_EQ(file.fileData().bset.get(), &bset) << "the inode owns its set";
  EXPECT_EQ(bset.state, BlobSet::State::kClean);
  EXPECT_EQ(bset.partsize, kMaxPutSize);
  EXPECT_EQ(bset.size(), 123u);
  EXPECT_EQ(bset.cacher, &cacher);

  Blob& blob = cacher.getBlob(bset, 7);
  EXPECT_EQ(&cacher.getBlob(bset, 7), &blob);
  EXPECT_EQ(blob.index, 7);
  EXPECT_EQ(blob.state, Blob::State::kClean);
  EXPECT_FALSE(blob.buffer);
  EXPECT_EQ(blob.bset, &bset);
}

// After a burst the idle buffers of every list go back on their own, and the allocator is
// told to hand its free pages to the system.
TEST(CacherTest, IdleBuffersGoBackAfterABurst) {
  std::atomic<int> releases{0};
  CacherOptions co;
  co.trim_period = std::chrono::milliseconds(5);
  co.release_memory = [&] { ++releases; };
  Cacher c(nullptr, co);
  std::vector<Buffer> burst;
  for (int i = 0; i < 3; ++i) burst.push_back(c.pools().get_data());
  burst.push_back(c.pools().get(8 << 20));
  for (auto& b : burst)
    b.capacity() == kReadSpan ? c.pools().put_data(std::move(b)) : c.pools().put(std::move(b));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((c.pools().data_pool().stats().idle > 0 || c.pools().mput_stats()[8 << 20].idle > 0 ||
          releases == 0) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(c.pools().data_pool().stats().idle, 0u);
  EXPECT_EQ(c.pools().mput_stats()[8 << 20].idle, 0u);
  EXPECT_GE(releases.load(), 1);
}

TEST(CacherTest, PartBuffersGoBackToTheListOfTheirSize) {
  Cacher cacher(nullptr, CacherOptions{});
  Buffer a = cacher.pools().get(5 << 20);
  Buffer b = cacher.pools().get(kMaxPutSize);
  EXPECT_EQ(a.capacity(), size_t{5 << 20});
  EXPECT_EQ(a.size(), 0u);
  cacher.pools().put(std::move(a));
  cacher.pools().put(std::move(b));
  auto stats = cacher.pools().mput_stats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[5 << 20].idle, 1u);
  EXPECT_EQ(stats[kMaxPutSize].idle, 1u);
  EXPECT_EQ(cacher.pools().put_pool().stats().idle, 0u) << "small-file buffers have their own list";

  Buffer d = cacher.pools().get_data();
  EXPECT_EQ(d.capacity(), kReadSpan);
  cacher.pools().put_data(std::move(d));
  EXPECT_EQ(cacher.pools().data_pool().stats().puts, 1u);
}

// Many files' writers ask for part lists of several sizes at once (run under TSan in CI).
TEST(CacherTest, PartListsServeConcurrentWriters) {
  Cacher cacher(nullptr, CacherOptions{});
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cacher, t] {
      for (int i = 0; i < kRounds; ++i) {
        int64_t size = int64_t{4096} * (1 + (t + i) % 3);
        Buffer buf = cacher.pools().get(size);
        buf.resize(1);
        cacher.pools().put(std::move(buf));
      }
    });
  }
  for (auto& th : threads) th.join();
  uint64_t served = 0;
  for (const auto& [size, s] : cacher.pools().mput_stats()) {
    served += s.hits + s.misses;
    EXPECT_LE(s.misses, uint64_t{kThreads}) << size;
  }
  EXPECT_EQ(served, uint64_t{kThreads * kRounds});
  EXPECT_EQ(cacher.pools().mput_stats().size(), 3u);
}

}  // namespace
}  // namespace veskfs

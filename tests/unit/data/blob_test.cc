#include "data/blob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/logger.h"
#include "data/blob_set.h"
#include "data/cacher.h"
#include "data/sizes.h"
#include "unit/common/capture_sink.h"
#include "unit/data/fake_file.h"
#include "unit/data/stderr_log.h"
#include "unit/data/test_bytes.h"

namespace veskfs {
namespace {

using testing::Bytes;
using testing::FakeFile;
using ::testing::HasSubstr;

constexpr int64_t kMiB = 1 << 20;

// One file's data path: a cacher in the given write mode, a file of the given size, its set.
struct Env {
  Env(bool writeback, uint64_t size)
      : cacher(nullptr, Options(writeback)), file(size), bset(cacher.getBlobSet(file)) {}

  static CacherOptions Options(bool writeback) {
    CacherOptions o;
    o.writeback = writeback;
    o.parallel = 2;
    return o;
  }

  // Part i with a part buffer, as the write path prepares it.
  Blob& part(int64_t i) {
    Blob& b = cacher.getBlob(bset, i);
    if (!b.buffer) b.buffer = cacher.pools().get(bset.partsize);
    return b;
  }

  Cacher cacher;
  FakeFile file;
  BlobSet& bset;
};

std::string Held(const Blob& b, size_t off, size_t n) {
  return std::string(b.buffer.data() + off, n);
}

TEST(BlobTest, WriteBackAcceptsAnyOrderInsidePart) {
  Env env(true, 10 * kMiB);
  Blob& b = env.part(0);
  const std::string tail(3 * kMiB, 'b'), head(kMiB, 'a');

  Blob::WriteResult r = b.write(kMiB, Bytes(tail));
  EXPECT_EQ(r.n, 3 * kMiB);
  EXPECT_TRUE(r.full) << "the buffer reaches the part end";
  EXPECT_FALSE(b.is_full_for_writeback()) << "but the first MiB was never written";
  EXPECT_TRUE(b.is_dirty());

  r = b.write(0, Bytes(head));
  EXPECT_EQ(r.n, kMiB);
  EXPECT_TRUE(b.is_full_for_writeback());
  EXPECT_EQ(Held(b, kMiB - 1, 2), "ab");
  EXPECT_EQ(b.xmap.sum(), 4 * kMiB);
}

TEST(BlobTest, WriteStopsAtPartEndInBothModes) {
  for (bool writeback : {true, false}) {
    Env env(writeback, 10 * kMiB);
    Blob& b = env.part(1);
    const std::string fill(kMaxPutSize - 3, 'f');
    ASSERT_EQ(b.write(0, Bytes(fill)).n, kMaxPutSize - 3);
    Blob::WriteResult r = b.write(kMaxPutSize - 3, Bytes("0123456789"));
    EXPECT_EQ(r.n, 3) << writeback;
    EXPECT_TRUE(r.full) << writeback;
    EXPECT_EQ(Held(b, kMaxPutSize - 3, 3), "012") << writeback;
    EXPECT_EQ(b.buffer.size(), static_cast<size_t>(kMaxPutSize)) << writeback;
  }
}

TEST(BlobTest, WriteBackDiscardsRewriteOfWrittenPart) {
  auto sink = std::make_shared<testing::CaptureSink>();
  ResetDlogForTesting(logger::kInfo, sink);
  Env env(true, 10 * kMiB);
  Blob& b = env.part(0);
  b.write(0, Bytes(std::string(kMaxPutSize, 'a')));
  b.state = Blob::State::kFull;  // handed to upload

  Blob::WriteResult r = b.write(0, Bytes("zzzz"));
  EXPECT_EQ(r.n, 4) << "reported as accepted";
  EXPECT_EQ(b.state, Blob::State::kFull);
  EXPECT_EQ(Held(b, 0, 4), "aaaa") << "the part being uploaded is not changed";
  ResetDlogForTesting(logger::kInfo, nullptr);
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_THAT(sink->lines()[0],
              HasSubstr("WARNING write duplicate data offset:0 data'len:4 inode size:10485760, "
                        "discard"));
}

// Pooled buffers come back with old bytes; a write past the held length must not expose them.
TEST(BlobTest, HolesReadAsZerosInPartAndSmallFileBuffer) {
  for (bool small : {false, true}) {
    Env env(true, small ? 200 : 10 * kMiB);
    FreeList& list =
        small ? env.cacher.pools().put_pool() : env.cacher.pools().mput_pool(kMaxPutSize);
    Buffer dirty = list.get();
    dirty.resize(dirty.capacity());
    std::memset(dirty.data(), 'x', dirty.size());
    list.put(std::move(dirty));

    Blob* b;
    if (small) {
      env.bset.init_put_buffer();
      b = env.bset.put_buffer.get();
    } else {
      b = &env.part(0);
    }
    ASSERT_EQ(list.stats().hits, 1u) << "the dirtied buffer was reused";
    b->write(100, Bytes("abc"));
    b->write(50, Bytes("zz"));
    ASSERT_EQ(b->buffer.size(), 103u);
    std::string want(103, '\0');
    want.replace(50, 2, "zz");
    want.replace(100, 3, "abc");
    EXPECT_EQ(Held(*b, 0, 103), want) << (small ? "small" : "part");
  }
}

TEST(BlobTest, SequentialModeAppends) {
  Env env(false, 10 * kMiB);
  Blob& b = env.part(0);
  EXPECT_EQ(b.write(0, Bytes("abc")).n, 3);
  EXPECT_EQ(b.write(3, Bytes("def")).n, 3);
  EXPECT_EQ(Held(b, 0, b.buffer.size()), "abcdef");
  EXPECT_TRUE(b.is_dirty());
  EXPECT_EQ(b.xmap.sum(), 0) << "sequential writes keep no interval record";
}

TEST(BlobDeathTest, SequentialModeRefusesOtherOffset) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Env env(false, 10 * kMiB);
  Blob& b = env.part(0);
  b.write(0, Bytes("abcdef"));
  EXPECT_DEATH((testing::LogToStderr(), b.write(5, Bytes("x"))), "not sequential write, 6!=5");
}

TEST(BlobTest, PartsizeFollowsFileSize) {
  const struct {
    uint64_t size;
    int64_t want;
  } cases[] = {{0, kMaxPutSize}, {4194304, kMaxPutSize}, {4194305, 8 * kMiB}};
  for (const auto& c : cases) {
    Env env(true, c.size);
    env.bset.partsize = 8 * kMiB;
    EXPECT_EQ(env.cacher.getBlob(env.bset, 0).partsize(), c.want) << c.size;
  }
}

TEST(BlobTest, ReadServesBufferAsUploadBody) {
  Env env(false, 10);
  env.bset.init_put_buffer();
  Blob& b = *env.bset.put_buffer;
  b.write(0, Bytes("0123456789"));
  char dst[4];
  std::string got;
  const bool want_eof[] = {false, false, true};
  const size_t want_n[] = {4, 4, 2};
  for (int i = 0; i < 3; ++i) {
    Blob::ReadResult r = b.Read(dst);
    EXPECT_EQ(r.n, want_n[i]) << i;
    EXPECT_EQ(r.eof, want_eof[i]) << i;
    got.append(dst, r.n);
  }
  EXPECT_EQ(got, "0123456789");
  Blob::ReadResult r = b.Read(dst);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.eof);

  b.rewind();
  EXPECT_EQ(b.Read(dst).n, 4u) << "a resent body starts over";
}

TEST(BlobSetTest, EraseAllBufferKeepsHeadsAndResetsPartSize) {
  Env env(true, 10 * kMiB);
  env.bset.partsize = 8 * kMiB;
  Blob& b = env.part(1);
  b.write(0, Bytes("abc"));
  b.makeAddBh(4 * kMiB, 100);
  env.bset.init_put_buffer();

  env.bset.erase_all_buffer();
  EXPECT_FALSE(b.buffer);
  EXPECT_EQ(b.state, Blob::State::kClean);
  EXPECT_EQ(b.data.size(), 1u) << "read heads stay";
  EXPECT_EQ(env.bset.put_buffer, nullptr);
  EXPECT_EQ(env.bset.partsize, kMaxPutSize);
  EXPECT_EQ(env.cacher.pools().mput_pool(8 * kMiB).stats().idle, 1u)
      << "part buffer back in its list";
  EXPECT_EQ(env.cacher.pools().put_pool().stats().idle, 1u);
}

TEST(BlobSetTest, ClearDropsBlobsAndDetachesHeads) {
  Env env(true, 10 * kMiB);
  Blob& b = env.part(0);
  b.write(0, Bytes("abc"));
  BufferHead& bh = b.makeAddBh(0, 100);
  bh.data = env.cacher.pools().get_data();
  bh.data.resize(100);
  bh.state = BufferHead::kReady;
  std::shared_ptr<BufferHead> held = b.data.at(0);  // as a download task would
  env.bset.state = BlobSet::State::kDirty;

  env.bset.clear();
  EXPECT_TRUE(env.bset.blobs.empty());
  EXPECT_EQ(env.bset.state, BlobSet::State::kClean);
  EXPECT_EQ(held->state, BufferHead::kCleared);
  EXPECT_FALSE(held->attached());
  EXPECT_EQ(env.cacher.pools().data_pool().stats().idle, 1u);
  EXPECT_EQ(env.cacher.pools().mput_pool(kMaxPutSize).stats().idle, 1u);
}

// A write cycle followed by a read cycle, repeated: after the first round every buffer comes
// from a free-list.
TEST(BlobSetTest, SteadyCyclesDoNotAllocate) {
  Env env(true, 0);
  uint64_t after_first = 0;
  for (int round = 0; round < 10; ++round) {
    env.file.set_size(100);
    env.bset.init_put_buffer();
    env.bset.put_buffer->write(0, Bytes(std::string(100, 'a')));
    env.bset.erase_all_buffer();

    env.file.set_size(10 * kMiB);
    for (int64_t i = 0; i < 3; ++i) env.part(i).write(0, Bytes("part"));
    Blob& span = env.cacher.getBlob(env.bset, 0);
    for (uint64_t off : {uint64_t{0}, uint64_t{kMiB}}) {
      BufferHead& bh = span.makeAddBh(off, kMiB);
      bh.data = env.cacher.pools().get_data();
    }
    env.bset.clear();
    if (round == 0) after_first = Buffer::TotalAllocations();
  }
  EXPECT_EQ(Buffer::TotalAllocations(), after_first);
  EXPECT_EQ(env.cacher.pools().data_pool().stats().misses, 2u);
  EXPECT_EQ(env.cacher.pools().mput_pool(kMaxPutSize).stats().misses, 3u);
  EXPECT_EQ(env.cacher.pools().put_pool().stats().misses, 1u);
}

}  // namespace
}  // namespace veskfs

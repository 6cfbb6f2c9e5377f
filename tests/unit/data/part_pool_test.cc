#include "data/part_pool.h"

#include <gtest/gtest.h>

#include <string>

#include "data/sizes.h"
#include "unit/data/stderr_log.h"

namespace veskfs {
namespace {

std::span<const char> Bytes(const char* s) { return {s, std::char_traits<char>::length(s)}; }
std::string Written(const Part& p) { return std::string(p.bytes().data(), p.bytes().size()); }

TEST(PartTest, WriteFillsUpToThePartSize) {
  Pool pool;
  pool.RegisterSpec(8);
  Part p = pool.Malloc(8);
  EXPECT_EQ(p.Len(), 0u);
  EXPECT_EQ(p.Cap(), 8u);
  EXPECT_EQ(p.Write(Bytes("abcdef")), 6u);
  EXPECT_FALSE(p.Full());
  EXPECT_EQ(p.Write(Bytes("xyz")), 2u);
  EXPECT_TRUE(p.Full());
  EXPECT_EQ(p.Cap(), 0u);
  EXPECT_EQ(p.Write(Bytes("q")), 0u);
  EXPECT_EQ(Written(p), "abcdefxy");
}

TEST(PartTest, CopyMovesSourceBytesFromOffset) {
  Pool pool;
  pool.RegisterSpec(16);
  pool.RegisterSpec(4);
  Part src = pool.Malloc(16);
  src.Write(Bytes("0123456789"));
  Part dst = pool.Malloc(4);
  EXPECT_EQ(dst.Copy(src, 3), 4u) << "as much as fits";
  EXPECT_EQ(Written(dst), "3456");
  Part rest = pool.Malloc(16);
  EXPECT_EQ(rest.Copy(src, 7), 3u) << "up to the source's written bytes";
  EXPECT_EQ(Written(rest), "789");
  EXPECT_EQ(rest.Copy(src, 10), 0u);
  EXPECT_EQ(rest.Copy(src, 12), 0u);
}

TEST(PoolTest, FreeReturnsPartsForReuse) {
  Pool pool;
  pool.RegisterSpec(4096);
  Part p = pool.Malloc(4096);
  p.Write(Bytes("data"));
  pool.Free(std::move(p));
  pool.RegisterSpec(4096);  // registering again keeps the list

  Part again = pool.Malloc(4096);
  EXPECT_EQ(again.Len(), 0u) << "a freed part starts empty";
  EXPECT_EQ(again.size(), 4096u);
  FreeList::Stats s = pool.stats(4096);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.hits, 1u);
}

TEST(PoolTest, SeqWritePoolHasTheSmallPartSize) {
  Part p = SeqWritePool().Malloc(kMaxPutSize);
  EXPECT_EQ(p.size(), static_cast<size_t>(kMaxPutSize));
  SeqWritePool().Free(std::move(p));
}

TEST(PoolDeathTest, UnregisteredSizeIsAFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Pool pool;
  EXPECT_DEATH((testing::LogToStderr(), pool.Malloc(12345)), "part size 12345 not registered");
}

}  // namespace
}  // namespace veskfs

#include "data/part_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "data/cacher.h"
#include "data/free_list.h"

namespace veskfs {
namespace {

std::span<const char> Bytes(const char* s) { return {s, std::char_traits<char>::length(s)}; }
std::string Written(const Part& p) { return std::string(p.bytes().data(), p.bytes().size()); }

TEST(PartTest, WriteFillsUpToThePartSize) {
  FreeList list(8);
  Part p(list.get());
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
  FreeList big(16);
  FreeList small(4);
  Part src(big.get());
  src.Write(Bytes("0123456789"));
  Part dst(small.get());
  EXPECT_EQ(dst.Copy(src, 3), 4u) << "as much as fits";
  EXPECT_EQ(Written(dst), "3456");
  Part rest(big.get());
  EXPECT_EQ(rest.Copy(src, 7), 3u) << "up to the source's written bytes";
  EXPECT_EQ(Written(rest), "789");
  EXPECT_EQ(rest.Copy(src, 10), 0u);
  EXPECT_EQ(rest.Copy(src, 12), 0u);
}

TEST(PartTest, ReleasedPartsGoBackToTheCachersListForReuse) {
  CacherOptions co;
  co.trim_period = std::chrono::milliseconds(0);
  Cacher cacher(nullptr, co);
  Part p(cacher.pools().get(4096));
  p.Write(Bytes("data"));
  Buffer buf = p.release();
  EXPECT_FALSE(p) << "a released part holds nothing";
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_EQ(buf.capacity(), 4096u);
  cacher.pools().put(std::move(buf));

  Part again(cacher.pools().get(4096));
  EXPECT_EQ(again.Len(), 0u) << "a reused part starts empty";
  EXPECT_EQ(again.size(), 4096u);
  FreeList::Stats s = cacher.pools().mput_pool(4096).stats();
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.hits, 1u);
  cacher.pools().put(again.release());
}

}  // namespace
}  // namespace veskfs

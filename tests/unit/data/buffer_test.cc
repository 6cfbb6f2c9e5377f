#include "data/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "data/free_list.h"

namespace veskfs {
namespace {

TEST(BufferTest, PageAlignedWithRequestedCapacity) {
  for (size_t cap : {size_t{1}, size_t{4096}, size_t{5000}, size_t{4194304}}) {
    Buffer b = Buffer::Allocate(cap);
    ASSERT_TRUE(b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % Buffer::kAlignment, 0u) << cap;
    EXPECT_EQ(b.capacity(), cap);
    EXPECT_EQ(b.size(), 0u);
  }
  EXPECT_FALSE(Buffer());
}

TEST(BufferTest, AppendAndReceiveInPlace) {
  Buffer b = Buffer::Allocate(8);
  EXPECT_EQ(b.append(std::span<const char>("abcde", 5)), 5u);
  EXPECT_EQ(b.append(std::span<const char>("fghij", 5)), 3u);  // only what fits
  EXPECT_EQ(std::string(b.data(), b.size()), "abcdefgh");
  EXPECT_TRUE(b.room().empty());

  b.resize(2);
  std::span<char> room = b.room();  // a download writes here, then the length grows
  ASSERT_EQ(room.size(), 6u);
  room[0] = 'X';
  b.resize(3);
  EXPECT_EQ(std::string(b.data(), b.size()), "abX");

  Buffer moved = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(moved.size(), 3u);
}

TEST(FreeListTest, ReusesBuffersAndCounts) {
  FreeList list(4096, 2);
  const uint64_t allocs = Buffer::TotalAllocations();
  Buffer a = list.get();
  Buffer b = list.get();
  Buffer c = list.get();
  EXPECT_EQ(Buffer::TotalAllocations() - allocs, 3u);
  a.resize(100);
  list.put(std::move(a));
  list.put(std::move(b));
  list.put(std::move(c));  // beyond max_idle: freed

  Buffer again = list.get();
  EXPECT_EQ(again.size(), 0u) << "buffers come back with length 0";
  EXPECT_EQ(again.capacity(), 4096u);
  EXPECT_EQ(Buffer::TotalAllocations() - allocs, 3u) << "served from the list";

  FreeList::Stats s = list.stats();
  EXPECT_EQ(s.misses, 3u);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.puts, 3u);
  EXPECT_EQ(s.drops, 1u);
  EXPECT_EQ(s.idle, 1u);

  list.trim();
  EXPECT_EQ(list.stats().idle, 0u);
  EXPECT_EQ(list.stats().drops, 2u);
}

// Idle trimming gives back what a burst left behind and keeps what steady use needs: a
// buffer no get() took since the last trim goes at the next one.
TEST(FreeListTest, TrimIdleFreesWhatNoOneNeededSinceTheLastTrim) {
  FreeList list(4096, 8);
  std::vector<Buffer> burst;
  for (int i = 0; i < 6; ++i) burst.push_back(list.get());
  for (auto& b : burst) list.put(std::move(b));
  EXPECT_EQ(list.trimIdle(), 0u) << "the burst took every buffer since the last trim";
  // Steady use of two at a time between trims.
  for (int round = 0; round < 3; ++round) {
    Buffer x = list.get(), y = list.get();
    list.put(std::move(x));
    list.put(std::move(y));
    EXPECT_EQ(list.trimIdle(), round == 0 ? 4u : 0u) << round;
  }
  EXPECT_EQ(list.stats().idle, 2u);
  EXPECT_EQ(list.trimIdle(), 2u) << "idle since the last trim";
  EXPECT_EQ(list.stats().idle, 0u);
}

TEST(FreeListTest, ConcurrentGetAndPut) {
  FreeList list(4096, 8);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&list, t] {
      for (int i = 0; i < kRounds; ++i) {
        Buffer b = list.get();
        b.resize(1);
        b.data()[0] = static_cast<char>(t);
        list.put(std::move(b));
      }
    });
  }
  for (auto& th : threads) th.join();
  FreeList::Stats s = list.stats();
  EXPECT_EQ(s.hits + s.misses, uint64_t{kThreads * kRounds});
  EXPECT_EQ(s.puts, uint64_t{kThreads * kRounds});
  EXPECT_LE(s.misses, uint64_t{kThreads}) << "at most one buffer per thread is ever out";
}

}  // namespace
}  // namespace veskfs

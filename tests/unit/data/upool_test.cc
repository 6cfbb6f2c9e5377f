#include "data/upool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace veskfs {
namespace {

TEST(UPoolTest, FullPoolBlocksUntilASlotReturns) {
  UPool pool(2);
  pool.getWrite(2);
  EXPECT_EQ(pool.in_use(), 2);

  std::atomic<bool> got{false};
  std::thread uploader([&] {
    pool.getWrite(1);
    got = true;
  });
  while (pool.waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(got);
  EXPECT_EQ(pool.in_use(), 2);

  pool.putWrite();
  uploader.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(pool.in_use(), 2);

  pool.putWrite();
  pool.putWrite();
  pool.Wait();  // nothing in flight: returns at once
  EXPECT_EQ(pool.in_use(), 0);
}

}  // namespace
}  // namespace veskfs

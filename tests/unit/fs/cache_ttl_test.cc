// The cache validity of the settings at the ends of its range: a dcache_timeout as long as
// a duration can hold keeps names and listings cached instead of wrapping into the past,
// and the most negative one never caches.
#include "unit/fs/fs_fixture.h"

namespace veskfs {
namespace {

class CacheTtlTest : public testing::FsTest {
 protected:
  // Looks up and lists a file twice; how many store calls the second round took.
  uint64_t SecondRoundCalls() {
    Start();  // with this cfg
    Capture();
    Put("d/f", "x");
    auto round = [&] {
      std::shared_ptr<Inode> d = Resolve("d");
      if (!d) return;
      EXPECT_EQ(Names(d), std::vector<std::string>{"f"});
      EXPECT_NE(Resolve("d/f"), nullptr);
    };
    round();
    uint64_t before = StoreCalls();
    clock.advance(std::chrono::hours(24 * 365));
    round();
    return StoreCalls() - before;
  }
};

TEST_F(CacheTtlTest, TheLongestTimeoutKeepsEverythingCached) {
  cfg.dcache_ttl = Nanos::max();
  EXPECT_EQ(SecondRoundCalls(), 0u);
}

TEST_F(CacheTtlTest, TheMostNegativeTimeoutCachesNothing) {
  cfg.dcache_ttl = Nanos::min();
  EXPECT_GT(SecondRoundCalls(), 0u);
}

}  // namespace
}  // namespace veskfs

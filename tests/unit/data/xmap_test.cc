#include "data/xmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace veskfs {
namespace {

using Intervals = std::map<int64_t, int64_t>;

struct InsertCase {
  const char* name;
  std::vector<std::pair<int64_t, int64_t>> inserts;  // start, length
  Intervals want;
  int64_t sum;
};

TEST(XMapTest, RecordsOnlyUncoveredBytes) {
  const InsertCase cases[] = {
      {"overlap splits at the old end", {{0, 10}, {5, 15}}, {{0, 10}, {10, 10}}, 20},
      {"rewrite changes nothing", {{0, 10}, {5, 15}, {0, 20}}, {{0, 10}, {10, 10}}, 20},
      {"cover around an interval", {{20, 10}, {0, 40}}, {{0, 20}, {20, 10}, {30, 10}}, 40},
      {"fill several gaps",
       {{10, 10}, {30, 10}, {0, 50}},
       {{0, 10}, {10, 10}, {20, 10}, {30, 10}, {40, 10}},
       50},
      {"inside an interval", {{0, 100}, {10, 20}}, {{0, 100}}, 100},
      {"adjacent stay apart", {{0, 10}, {10, 10}}, {{0, 10}, {10, 10}}, 20},
      {"out of order", {{30, 10}, {10, 10}}, {{10, 10}, {30, 10}}, 20},
      {"from inside to past the end", {{0, 10}, {8, 4}}, {{0, 10}, {10, 2}}, 12},
      {"zero length records nothing", {{5, 0}, {0, 10}}, {{0, 10}}, 10},
  };
  for (const auto& c : cases) {
    XMap m;
    for (auto [off, len] : c.inserts) m.insert(off, len);
    EXPECT_EQ(m.intervals(), c.want) << c.name;
    EXPECT_EQ(m.sum(), c.sum) << c.name;
  }
}

TEST(XMapTest, EndOfRecordedStart) {
  XMap m;
  m.insert(0, 10);
  m.insert(5, 15);
  EXPECT_EQ(m.end(0), 10);
  EXPECT_EQ(m.end(10), 20);
}

// Random writes against a byte map: sum counts each byte once, intervals are disjoint,
// ascending, and cover exactly the written bytes.
TEST(XMapTest, MatchesByteModelUnderRandomWrites) {
  constexpr int64_t kSize = 4096;
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    XMap m;
    std::vector<bool> written(kSize, false);
    for (int i = 0; i < 60; ++i) {
      int64_t off = std::uniform_int_distribution<int64_t>(0, kSize - 1)(rng);
      int64_t len =
          std::uniform_int_distribution<int64_t>(1, std::min<int64_t>(300, kSize - off))(rng);
      m.insert(off, len);
      for (int64_t b = off; b < off + len; ++b) written[b] = true;
    }
    std::vector<bool> covered(kSize, false);
    int64_t last_end = 0;
    for (auto [start, len] : m.intervals()) {
      ASSERT_GE(start, last_end) << "overlap or disorder at " << start;
      ASSERT_GT(len, 0);
      for (int64_t b = start; b < start + len; ++b) covered[b] = true;
      last_end = start + len;
    }
    EXPECT_EQ(covered, written);
    EXPECT_EQ(m.sum(), std::count(written.begin(), written.end(), true));
  }
}

}  // namespace
}  // namespace veskfs

#include "common/readahead.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace veskfs {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;

struct Issued {
  uint64_t after;  // offset of the read that issued it
  uint64_t start;
  int64_t length;
  bool operator==(const Issued&) const = default;
};

// Reads [from, to) in `piece` steps and returns every window the detector issues.
std::vector<Issued> ReadSequentially(Readahead& ra, uint64_t from, uint64_t to, uint64_t piece,
                                     uint64_t limit) {
  std::vector<Issued> out;
  for (uint64_t off = from; off < to; off += piece) {
    Readahead::Window w = ra.Update(off, static_cast<int64_t>(piece), limit);
    if (w.start != 0 || w.length != 0) out.push_back({off, w.start, w.length});
  }
  return out;
}

// 64 KiB reads from offset 0 with an 8 MiB window: the first read issues [64 KiB, 8 MiB +
// 64 KiB); the next window starts where it ends once a read ends past its middle, and is cut
// at the end of the file; the read that reaches the end issues nothing.
TEST(ReadaheadTest, SequentialReaderGetsFullWindowsHalfAWindowAhead) {
  struct Case {
    uint64_t file_size;
    std::vector<Issued> want;
  };
  const uint64_t p = 64 * kKiB;
  const Case cases[] = {
      {12 * kMiB, {{0, p, int64_t{8 * kMiB}}, {4 * kMiB, p + 8 * kMiB, int64_t{4 * kMiB - p}}}},
      {40 * kMiB,
       {{0, p, int64_t{8 * kMiB}},
        {4 * kMiB, p + 8 * kMiB, int64_t{8 * kMiB}},
        {12 * kMiB, p + 16 * kMiB, int64_t{8 * kMiB}},
        {20 * kMiB, p + 24 * kMiB, int64_t{8 * kMiB}},
        {28 * kMiB, p + 32 * kMiB, int64_t{8 * kMiB - p}}}},
  };
  for (const Case& c : cases) {
    Readahead ra;
    ra.Init(8 * kMiB);
    EXPECT_EQ(ReadSequentially(ra, 0, c.file_size, p, c.file_size), c.want) << c.file_size;
  }
}

TEST(ReadaheadTest, ZeroWindowNeverReadsAhead) {
  Readahead ra;
  ra.Init(0);
  for (uint64_t off = 0; off < 4 * kMiB; off += 128 * kKiB) {
    EXPECT_EQ(ra.Update(off, 128 * kKiB, 64 * kMiB).length, 0) << off;
  }
}

TEST(ReadaheadTest, ReadReachingTheEndIssuesNothing) {
  Readahead ra;
  ra.Init(8 * kMiB);
  Readahead::Window w = ra.Update(0, 100, 100);
  EXPECT_EQ(w.start, 0u);
  EXPECT_EQ(w.length, 0);
}

// A jump ends the run without a window; the next read that continues from there starts a
// fresh run with a full window at its own end.
TEST(ReadaheadTest, NonSequentialReadResetsTheRun) {
  Readahead ra;
  ra.Init(kMiB);
  const uint64_t limit = 100 * kMiB;
  EXPECT_EQ(ra.Update(0, 4096, limit).start, 4096u);
  Readahead::Window jump = ra.Update(50 * kMiB, 4096, limit);
  EXPECT_EQ(jump.length, 0);
  Readahead::Window next = ra.Update(50 * kMiB + 4096, 4096, limit);
  EXPECT_EQ(next.start, 50 * kMiB + 8192);
  EXPECT_EQ(next.length, int64_t{kMiB});
}

// A reader whose reads outgrow the windows pulls the next window up to its own position.
TEST(ReadaheadTest, OvertakingReaderMovesTheWindowToItself) {
  Readahead ra;
  ra.Init(kMiB);
  const uint64_t limit = 100 * kMiB;
  EXPECT_EQ(ra.Update(0, 4096, limit).start, 4096u);
  Readahead::Window w = ra.Update(4096, 4 * kMiB, limit);
  EXPECT_EQ(w.start, 4096 + 4 * kMiB);
  EXPECT_EQ(w.length, int64_t{kMiB});
}

// The largest sizes the settings allow ("18446744073709551615", "17592186044415m") still
// give windows cut at the end of the file, never a wrapped or negative length.
TEST(ReadaheadTest, TheLargestWindowSizesAreCutAtTheEndOfTheFile) {
  for (uint64_t max : {UINT64_MAX, 17592186044415 * kMiB, uint64_t{INT64_MAX} + 1}) {
    Readahead ra;
    ra.Init(max);
    Readahead::Window w = ra.Update(0, 4096, 10 * kMiB);
    EXPECT_EQ(w.start, 4096u) << max;
    EXPECT_EQ(w.length, int64_t{10 * kMiB - 4096}) << max;
  }
  Readahead ra;
  ra.Init(UINT64_MAX);
  Readahead::Window w = ra.Update(0, 4096, UINT64_MAX);  // a store's nonsense size
  EXPECT_EQ(w.length, INT64_MAX);
}

}  // namespace
}  // namespace veskfs

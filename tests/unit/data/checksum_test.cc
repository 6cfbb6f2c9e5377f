#include "data/checksum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/handler_checks.h"
#include "storage/mem_al.h"

namespace veskfs {
namespace {

std::span<const char> Bytes(const std::string& s) { return {s.data(), s.size()}; }

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(ChecksumTest, KnownVectors) {
  EXPECT_EQ(getEtag(Bytes("abc")), "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid");
  EXPECT_EQ(getEtag(Bytes("")), "AQAAANo5o-5ea0sNMlW_75VgGJCv2AcJ");
  EXPECT_THAT(get_etag_for_mput(Bytes("abc")),
              ::testing::ElementsAre("qZk-NkcGgWq6PiVxeFDCbJzQ2J0="));
}

TEST(ChecksumTest, PartListHasOneEntryPerBlock) {
  const std::string block = Pattern(kEtagBlock);
  const std::string one = get_etag_for_mput(Bytes(block)).at(0);

  EXPECT_EQ(get_etag_for_mput(Bytes(block)).size(), 1u);

  const std::string plusOne = block + "x";
  EXPECT_THAT(get_etag_for_mput(Bytes(plusOne)),
              ::testing::ElementsAre(one, get_etag_for_mput(Bytes("x")).at(0)))
      << "the second entry covers the one byte past the block";

  EXPECT_THAT(get_etag_for_mput(Bytes(block + block)), ::testing::ElementsAre(one, one));
}

// The store's side is written independently (MemAl); both must agree on every form.
TEST(ChecksumTest, AgreesWithTheStore) {
  const std::string content = Pattern(kEtagBlock + 12345);
  EXPECT_EQ(get_etag_for_mput(Bytes(content)), PartEtags(content));
  const std::string small = Pattern(1000);
  EXPECT_EQ(getEtag(Bytes(small)), WholeObjectEtag(small));
}

TEST(ChecksumTest, WholeObjectCheck) {
  const std::string sent = "abc";
  EXPECT_FALSE(checkPutEtag(50, "a/b", Bytes(sent), "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid"));
  EXPECT_FALSE(checkPutEtag(0, "a/b", Bytes(sent), "whatever")) << "etag 0 checks nothing";
  Error e = checkPutEtag(1, "a/b", Bytes(sent), "bogus");
  EXPECT_EQ(e.message(),
            "put etag error key=a/b local=AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid "
            "remote=bogus");
}

TEST(ChecksumTest, PartCheckComparesEntriesInOrder) {
  const std::string two = Pattern(kEtagBlock) + "x";
  const std::vector<std::string> local = get_etag_for_mput(Bytes(two));
  EXPECT_FALSE(checkPartEtag("up-1", 3, Bytes(two), local));

  const std::vector<std::vector<std::string>> wrong = {
      {local[1], local[0]},            // same entries, other order
      {local[0], local[1], local[1]},  // one entry more
      {local[0]},                      // one entry less
  };
  for (const auto& remote : wrong) {
    Error e = checkPartEtag("up-1", 3, Bytes(two), remote);
    ASSERT_TRUE(e);
    EXPECT_THAT(e.message(), ::testing::StartsWith("mput etag error mputid=up-1 no=3 local=[" +
                                                   local[0] + " " + local[1] + "] remote=["));
  }
}

TEST(ChecksumTest, PartCheckSampling) {
  struct Case {
    int etag;
    uint64_t draw;
    bool due;
  };
  const Case cases[] = {
      {0, 0, false}, {-1, 0, false}, {100, 99, true}, {1, 0, true},
      {1, 1, false}, {50, 49, true}, {50, 50, false},
  };
  for (const Case& c : cases) {
    int draws = 0;
    RandIntn draw = [&](uint64_t n) {
      EXPECT_EQ(n, 100u);
      ++draws;
      return c.draw;
    };
    EXPECT_EQ(partCheckDue(c.etag, draw), c.due) << c.etag << " " << c.draw;
    EXPECT_EQ(draws, c.etag >= 1 && c.etag < 100 ? 1 : 0) << "only sampled percents draw";
  }
}

// The handle writer gets the same rules through its EtagChecks.
TEST(ChecksumTest, HandleWriterChecksFollowTheSetting) {
  const std::string sent = "abc";
  const std::vector<std::string> wrong = {"bogus"};
  uint64_t next = 0;
  RandIntn draw = [&](uint64_t) { return next; };

  EtagChecks off = etagChecks(0, draw);
  EXPECT_FALSE(off.put("k", Bytes(sent), "bogus"));
  EXPECT_FALSE(off.part("up", 0, Bytes(sent), wrong));

  EtagChecks sampled = etagChecks(50, draw);
  EXPECT_TRUE(sampled.put("k", Bytes(sent), "bogus")) << "every single upload is checked";
  next = 49;
  EXPECT_TRUE(sampled.part("up", 0, Bytes(sent), wrong));
  next = 50;
  EXPECT_FALSE(sampled.part("up", 0, Bytes(sent), wrong)) << "not drawn for a check";
  EXPECT_FALSE(sampled.part("up", 0, Bytes(sent), get_etag_for_mput(Bytes(sent))));
}

}  // namespace
}  // namespace veskfs

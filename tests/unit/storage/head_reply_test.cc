#include "storage/head_reply.h"

#include <gtest/gtest.h>

#include "storage/http_date.h"
#include "storage/meta.h"
#include "unit/storage/log_capture.h"

namespace veskfs {
namespace {

using std::chrono::seconds;

class HeadReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.Set("Content-Length", "42");
    h_.Set("Last-Modified", "Fri, 07 May 2021 14:03:59 GMT");
  }
  bool Logged(std::string_view text) { return log_.Logged(text); }
  testing::LogCapture log_;
  zorb::Header h_;
};

const TimePoint kMay7 = TimePoint(seconds(1620396239));

TEST_F(HeadReplyTest, ReadsSizeTimesOwnerModeMetadataAndClass) {
  h_.Set("x-zorb-meta-fsuid", "1000");
  h_.Set("X-Zorb-Meta-Fsgid", "100");
  h_.Set("X-Zorb-Meta-Fsperm", "420");
  h_.Set("X-Zorb-Meta-Color", "red");
  h_.Add("X-Zorb-Meta-Color", "blue");
  h_.Set("X-Zorb-Storage-Class", "ARCHIVE");
  h_.Set("X-Zorb-Create-Time", "Thu, 06 May 2021 00:00:00 GMT");
  auto r = head_reply("a/b.txt", h_);
  ASSERT_TRUE(r.ok());
  const ObjectInfo& i = r.value.info;
  EXPECT_EQ(i.key, "a/b.txt");
  EXPECT_EQ(i.size, 42u);
  EXPECT_EQ(i.mtime, kMay7);
  EXPECT_EQ(i.ctime, TimePoint(seconds(1620259200)));
  EXPECT_EQ(i.uid, 1000u);
  EXPECT_EQ(i.gid, 100u);
  EXPECT_EQ(i.mode, 420u);
  EXPECT_EQ(i.storage_class, "ARCHIVE");
  EXPECT_EQ(i.metadata, (std::map<std::string, std::string>{{"X-Zorb-Meta-Color", "red"},
                                                            {"X-Zorb-Meta-Fsgid", "100"},
                                                            {"X-Zorb-Meta-Fsperm", "420"},
                                                            {"X-Zorb-Meta-Fsuid", "1000"}}));
  EXPECT_FALSE(r.value.isDir);
}

TEST_F(HeadReplyTest, DirectoryByKeyOrModeFlag) {
  EXPECT_TRUE(head_reply("dir/", h_).value.isDir);
  h_.Set("X-Zorb-Meta-Fsperm", "2147484141");
  auto r = head_reply("x", h_);
  EXPECT_TRUE(r.value.isDir);
  EXPECT_EQ(r.value.info.mode, 0x800001EDu);
}

TEST_F(HeadReplyTest, BadOwnerGroupModeAreLeftUnset) {
  struct Case {
    const char* header;
    const char* value;
    const char* log;  // empty: nothing logged
  } cases[] = {
      {"X-Zorb-Meta-Fsuid", "abc",
       "HeadFile parse Uid error: strconv.ParseUint: parsing "
       "\"abc\": invalid syntax"},
      {"X-Zorb-Meta-Fsgid", "4294967296",
       "HeadFile parse Gid error: strconv.ParseUint: "
       "parsing \"4294967296\": value out of range"},
      {"X-Zorb-Meta-Fsperm", "-1", "HeadFile parse Perm error"},
      {"X-Zorb-Meta-Fsuid", "", ""},
  };
  for (const Case& c : cases) {
    zorb::Header h = h_;
    h.Set(c.header, c.value);
    auto r = head_reply("k", h);
    ASSERT_TRUE(r.ok()) << c.value;
    EXPECT_FALSE(r.value.info.uid || r.value.info.gid || r.value.info.mode) << c.value;
    if (*c.log) {
      EXPECT_TRUE(Logged(std::string("ERROR ") + c.log)) << c.log;
    }
  }
  EXPECT_EQ(head_reply("k", h_).value.info.uid, std::nullopt);
  EXPECT_EQ(head_reply("k", h_).value.info.gid, std::nullopt);
}

TEST_F(HeadReplyTest, TimesAndLength) {
  // No creation time: left at the epoch for the inode to use mtime.
  EXPECT_EQ(head_reply("k", h_).value.info.ctime, TimePoint());

  zorb::Header badCreate = h_;
  badCreate.Set("X-Zorb-Create-Time", "yesterday");
  auto r = head_reply("k", badCreate);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.info.ctime, kMay7);
  EXPECT_TRUE(Logged("WARNING HeadFile parse create time, createTime:yesterday error: "));

  zorb::Header badModified = h_;
  badModified.Set("Last-Modified", "2021-05-07");
  auto bad = head_reply("k", badModified);
  EXPECT_EQ(bad.err, ErrEIO);
  EXPECT_TRUE(Logged("ERROR headFile reply error parsing time"));
}

// A size that is not one must never read as 0: a write would then replace the object as if
// it were empty.
TEST_F(HeadReplyTest, ASizeThatDoesNotParseIsAnErrorNeverZero) {
  for (const char* len :
       {"18446744073709551616", "100000000000000000000000", "abc", "-5", "", "1e3", " 7", "0x10"}) {
    SCOPED_TRACE(len);
    zorb::Header h = h_;
    h.Set("Content-Length", len);
    EXPECT_EQ(head_reply("k", h).err, ErrEIO);
  }
  EXPECT_TRUE(Logged("ERROR headFile k reply error: Content-Length \"abc\" is not a size"));
  zorb::Header none;
  none.Set("Last-Modified", h_.Get("Last-Modified"));
  EXPECT_EQ(head_reply("k", none).err, ErrEIO);
  zorb::Header most = h_;
  most.Set("Content-Length", "18446744073709551615");
  EXPECT_EQ(head_reply("k", most).value.info.size, ~uint64_t{0});
}

TEST(HttpDateTest, RoundTripAndStrictForm) {
  EXPECT_EQ(FormatHttpDate(kMay7), "Fri, 07 May 2021 14:03:59 GMT");
  EXPECT_EQ(ParseHttpDate("Fri, 07 May 2021 14:03:59 GMT").value, kMay7);
  for (const char* bad : {"Fri, 7 May 2021 14:03:59 GMT", "Fri, 07 May 2021 14:03:59 UTC",
                          "Fri, 07 Mai 2021 14:03:59 GMT", "Xyz, 07 May 2021 14:03:59 GMT",
                          "Fri, 31 Feb 2021 14:03:59 GMT", ""}) {
    EXPECT_FALSE(ParseHttpDate(bad).ok()) << bad;
  }
}

// The clock holds the years 1677 to 2262; a store's date outside them (the zero time
// "0001", a far "9999") is held at the edge instead of wrapping around.
TEST(HttpDateTest, YearsBeyondTheClockAreHeldAtItsEdges) {
  EXPECT_EQ(ParseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT").value, TimePoint::max());
  EXPECT_EQ(ParseHttpDate("Mon, 01 Jan 0001 00:00:00 GMT").value, TimePoint::min());
  EXPECT_EQ(ParseHttpDate("Fri, 11 Apr 2262 23:47:16 GMT").value, TimePoint(seconds(9223372036)));
  zorb::Header h;
  h.Set("Content-Length", "1");
  h.Set("Last-Modified", "Mon, 02 Jan 2406 15:04:05 GMT");
  h.Set("X-Zorb-Create-Time", "Mon, 01 Jan 0001 00:00:00 GMT");
  auto r = head_reply("k", h);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.info.mtime, TimePoint::max());
  EXPECT_EQ(r.value.info.ctime, TimePoint::min());
}

TEST_F(HeadReplyTest, SetTimeAndDeviceNumber) {
  h_.Set("X-Zorb-Meta-Fsmtime", "1577836800.123456789");
  h_.Set("X-Zorb-Meta-Fsrdev", "2049");
  auto r = head_reply("f", h_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.info.mtime, kMay7);  // the store's time stays beside it
  EXPECT_EQ(r.value.info.fsmtime,
            TimePoint(seconds(1577836800)) + std::chrono::nanoseconds(123456789));
  EXPECT_EQ(r.value.info.rdev, 2049u);

  h_.Set("X-Zorb-Meta-Fsmtime", "yesterday");
  h_.Set("X-Zorb-Meta-Fsrdev", "-1");
  r = head_reply("f", h_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value.info.fsmtime);
  EXPECT_FALSE(r.value.info.rdev);
  EXPECT_TRUE(Logged("HeadFile parse Mtime error"));
  EXPECT_FALSE(r.value.info.noUserMeta);
}

TEST(FsmtimeTest, DecimalSecondsAndNanoseconds) {
  using std::chrono::nanoseconds;
  struct Case {
    TimePoint t;
    const char* text;
  } cases[] = {
      {TimePoint(seconds(1766651532)) + nanoseconds(123456789), "1766651532.123456789"},
      {TimePoint(seconds(0)), "0.000000000"},
      {TimePoint(seconds(1577836800)) + nanoseconds(5), "1577836800.000000005"},
      {TimePoint(seconds(-1)) + nanoseconds(500000000), "-1.500000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFsmtime(c.t), c.text);
    EXPECT_EQ(ParseFsmtime(c.text).value, c.t) << c.text;
  }
  EXPECT_EQ(ParseFsmtime("1577836800").value, TimePoint(seconds(1577836800)));
  EXPECT_EQ(ParseFsmtime("1.5").value, TimePoint(seconds(1)) + nanoseconds(500000000));
  for (const char* bad : {"", ".5", "1.", "1.1234567890", "a.b", "1e9", "+1.0", "1.-5",
                          "99999999999999999999.0", "9000000001.0"}) {
    EXPECT_FALSE(ParseFsmtime(bad).ok()) << bad;
  }
}

TEST(ParseUintTest, DecimalWithinBits) {
  EXPECT_EQ(ParseUint("4294967295", 32).value, 4294967295u);
  EXPECT_EQ(ParseUint("18446744073709551615", 64).value, ~uint64_t{0});
  EXPECT_EQ(ParseUint("18446744073709551616", 64).err.message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  for (const char* bad : {"", "+1", " 1", "0x10", "1.0"}) EXPECT_FALSE(ParseUint(bad, 64).ok());
}

}  // namespace
}  // namespace veskfs

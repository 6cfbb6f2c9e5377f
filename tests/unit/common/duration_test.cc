#include "common/duration.h"

#include <gtest/gtest.h>

namespace veskfs {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, FormatsLikeGo) {
  struct Case {
    Nanos d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {850ns, "850ns"},
      {1500ns, "1.5\u00b5s"},
      {12500us, "12.5ms"},
      {2250ms, "2.25s"},
      {63500ms, "1m3.5s"},
      {1h, "1h0m0s"},
      {5min, "5m0s"},
      {72h, "72h0m0s"},
      {-1500ms, "-1.5s"},
      {1ms, "1ms"},
      {1001ns, "1.001\u00b5s"},
      {Nanos(3723000000001), "1h2m3.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  EXPECT_EQ(fmt::format("took {}", Dur{850ns}), "took 850ns");
}

TEST(DurationTest, Parses) {
  struct Case {
    const char* text;
    Nanos want;
  } cases[] = {
      {"300ms", 300ms},   {"1.5h", 90min}, {"2h45m", 165min}, {"0", 0ns},
      {"-1.5s", -1500ms}, {"+5m", 5min},   {"1us", 1us},      {"1\u00b5s", 1us},
      {".5s", 500ms},     {"1.s", 1s},     {"72h0m0s", 72h},  {"10ns", 10ns},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    EXPECT_TRUE(r.ok()) << c.text << ": " << r.err.message();
    EXPECT_EQ(r.value, c.want) << c.text;
  }
}

TEST(DurationTest, RejectsWithGoMessages) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"x", "time: invalid duration \"x\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    EXPECT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.err.message(), c.message);
  }
}

}  // namespace
}  // namespace veskfs

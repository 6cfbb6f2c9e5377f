#include "app/cli.h"

#include <gtest/gtest.h>

#include <chrono>

namespace veskfs::cli {
namespace {

using namespace std::chrono_literals;

std::vector<Flag> TestFlags() {
  return {
      BoolFlag("help, h", "show help"),
      BoolFlag("f", "foreground"),
      IntFlag("retry", 5, "retries"),
      StringFlag("level", "info", "level"),
      FloatFlag("dir_info_timeout", 5, "seconds"),
      DurationFlag("dcache_timeout", 5min, "ttl"),
      StringSliceFlag("o", "options"),
  };
}

Context MustParse(const std::vector<std::string>& words) {
  auto r = Parse(TestFlags(), words);
  EXPECT_TRUE(r.ok()) << r.err.message();
  return std::move(r.value);
}

TEST(CliParse, OneOrTwoDashesAndBothValueForms) {
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"-retry", "7", "-level", "debug"},
           {"--retry", "7", "--level", "debug"},
           {"-retry=7", "--level=debug"},
           {"--retry=7", "-level", "debug"},
       }) {
    Context c = MustParse(words);
    EXPECT_EQ(c.Int("retry"), 7) << words[0];
    EXPECT_EQ(c.String("level"), "debug") << words[0];
    EXPECT_TRUE(c.IsSet("retry"));
    EXPECT_TRUE(c.Args().empty());
  }
}

TEST(CliParse, DefaultsWhenNotGiven) {
  Context c = MustParse({});
  EXPECT_FALSE(c.Bool("help"));
  EXPECT_EQ(c.Int("retry"), 5);
  EXPECT_EQ(c.String("level"), "info");
  EXPECT_EQ(c.Float64("dir_info_timeout"), 5.0);
  EXPECT_EQ(c.Duration("dcache_timeout"), 5min);
  EXPECT_TRUE(c.StringSlice("o").empty());
  EXPECT_FALSE(c.IsSet("retry"));
}

TEST(CliParse, ValuesOfEveryKind) {
  Context c = MustParse({"--retry", "-3", "--dir_info_timeout", "2.5", "--dcache_timeout", "1.5h",
                         "-o", "a=1,b", "-o", "c", "-f", "--level="});
  EXPECT_EQ(c.Int("retry"), -3);  // a value may start with a dash
  EXPECT_EQ(c.Float64("dir_info_timeout"), 2.5);
  EXPECT_EQ(c.Duration("dcache_timeout"), 90min);
  EXPECT_EQ(c.StringSlice("o"), (std::vector<std::string>{"a=1,b", "c"}));
  EXPECT_TRUE(c.Bool("f"));
  EXPECT_EQ(c.String("level"), "");
}

TEST(CliParse, IntegersTakeGoPrefixes) {
  EXPECT_EQ(MustParse({"--retry", "0x10"}).Int("retry"), 16);
  EXPECT_EQ(MustParse({"--retry", "010"}).Int("retry"), 8);
  EXPECT_EQ(MustParse({"--retry", "-0b11"}).Int("retry"), -3);
  EXPECT_EQ(MustParse({"--retry", "-9223372036854775808"}).Int("retry"), INT64_MIN);
}

TEST(CliParse, SwitchesTakeAnExplicitValueOnlyAfterEquals) {
  EXPECT_FALSE(MustParse({"-f=false"}).Bool("f"));
  EXPECT_TRUE(MustParse({"--f=1"}).Bool("f"));
  Context c = MustParse({"-f", "false"});  // "false" is the first positional argument
  EXPECT_TRUE(c.Bool("f"));
  EXPECT_EQ(c.Args(), (std::vector<std::string>{"false"}));
}

TEST(CliParse, EveryNameOfAFlagReachesOneValue) {
  EXPECT_TRUE(MustParse({"-h"}).Bool("help"));
  EXPECT_TRUE(MustParse({"--h"}).Bool("help"));
  EXPECT_TRUE(MustParse({"-help"}).Bool("h"));
}

TEST(CliParse, StopsAtTheFirstPositionalArgument) {
  Context c = MustParse({"-f", "bucket", "Z:", "-retry", "9"});
  EXPECT_EQ(c.Args(), (std::vector<std::string>{"bucket", "Z:", "-retry", "9"}));
  EXPECT_EQ(c.Int("retry"), 5);

  c = MustParse({"--", "-f", "x"});  // "--" ends the flags and is dropped
  EXPECT_FALSE(c.Bool("f"));
  EXPECT_EQ(c.Args(), (std::vector<std::string>{"-f", "x"}));

  c = MustParse({"-", "-f"});  // a lone dash is an argument
  EXPECT_EQ(c.Args(), (std::vector<std::string>{"-", "-f"}));
}

TEST(CliParse, Complaints) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  for (const Case& t : std::vector<Case>{
           {{"-x"}, "flag provided but not defined: -x"},
           {{"--nope=1"}, "flag provided but not defined: -nope"},
           {{"--retry"}, "flag needs an argument: -retry"},
           {{"--retry", "abc"}, "invalid value \"abc\" for flag -retry: parse error"},
           {{"--retry=1.5"}, "invalid value \"1.5\" for flag -retry: parse error"},
           {{"--retry", "9223372036854775808"},
            "invalid value \"9223372036854775808\" for flag -retry: value out of range"},
           {{"--dir_info_timeout", "x"},
            "invalid value \"x\" for flag -dir_info_timeout: parse error"},
           {{"--dir_info_timeout", "1e999"},
            "invalid value \"1e999\" for flag -dir_info_timeout: value out of range"},
           {{"--dir_info_timeout", "inf"},
            "invalid value \"inf\" for flag -dir_info_timeout: parse error"},
           {{"--dcache_timeout", "5"}, "invalid value \"5\" for flag -dcache_timeout: parse error"},
           {{"-f=maybe"}, "invalid boolean value \"maybe\" for -f: parse error"},
           {{"---f"}, "bad flag syntax: ---f"},
           {{"-=f"}, "bad flag syntax: -=f"},
       }) {
    auto r = Parse(TestFlags(), t.words);
    ASSERT_FALSE(r.ok()) << t.words[0];
    EXPECT_EQ(r.err.message(), t.message);
  }
}

TEST(CliFlagString, RendersNamesPlaceholderAndDefault) {
  struct Case {
    Flag flag;
    std::string line;
  };
  for (const Case& t : std::vector<Case>{
           {BoolFlag("help, h", "show help"), "--help, -h\tshow help"},
           {BoolFlag("n", "no check"), "-n\tno check"},
           {IntFlag("uid", -1, "Specify default uid"),
            "--uid value\tSpecify default uid (default: -1)"},
           {StringFlag("p", "/tmp/veskfs/", "loc"), "-p value\tloc (default: \"/tmp/veskfs/\")"},
           {StringFlag("log_dir", "", "Set log dir"), "--log_dir value\tSet log dir"},
           {StringFlag("q", "a\"b\\", "u"), "-q value\tu (default: \"a\\\"b\\\\\")"},
           {FloatFlag("t", 5, "secs"), "-t value\tsecs (default: 5)"},
           {FloatFlag("t", 0.25, "secs"), "-t value\tsecs (default: 0.25)"},
           {FloatFlag("t", 1e6, "secs"), "-t value\tsecs (default: 1e+06)"},
           {DurationFlag("d", std::chrono::hours(72), "age"), "-d value\tage (default: 72h0m0s)"},
           {StringSliceFlag("o", "opts"), "-o value\topts"},
           // the usage is trimmed only at its ends
           {StringFlag("r", "0", " size 1 "), "-r value\tsize 1  (default: \"0\")"},
           {IntFlag("two, t", 1, "two"), "--two value, -t value\ttwo (default: 1)"},
       }) {
    EXPECT_EQ(FlagString(t.flag), t.line);
  }
}

}  // namespace
}  // namespace veskfs::cli

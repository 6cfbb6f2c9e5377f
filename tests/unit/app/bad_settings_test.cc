// Settings files that are not settings files: a directory, a device, binary bytes, text
// that is not UTF-8, deep nesting. Each ends start-up with an error that names the problem;
// none crashes or is taken for a valid file.
#include <gtest/gtest.h>

#include <sstream>

#include "app/flags.h"
#include "app/settings.h"
#include "temp_dir.h"

namespace veskfs {
namespace {

class BadSettingsTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<FSConfig>> Populate(const std::string& passwd) {
    auto c = cli::Parse(NewApp("").flags, {"--passwd", passwd, "bkt", "/mnt/v"});
    EXPECT_TRUE(c.ok()) << c.err.message();
    console_.str("");
    return PopulateConfig(c.value, console_);
  }
  Result<std::shared_ptr<FSConfig>> PopulateText(const std::string& text) {
    return Populate(dir_.Write("veskfs.yaml", text));
  }

  testing::TempDir dir_;
  std::ostringstream console_;
};

TEST_F(BadSettingsTest, FilesThatAreNotRegularFiles) {
  auto r = Populate(dir_.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "read " + dir_.path() + ": is a directory");
  EXPECT_NE(console_.str().find("parse config read file error"), std::string::npos);

  r = Populate("/dev/null");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "parse config error, access_key is required");
}

TEST_F(BadSettingsTest, BytesThatAreNotYamlText) {
  const std::string creds = "access_key: a\nsecret_key: s\nendpoint: e\n";
  for (const std::string& text : {
           std::string("\177ELF\2\1\1\0\0\0\0\0\0\0\0\0\3\0>\0", 20),  // a program
           std::string("\377\376a\0c\0c\0", 8),                        // UTF-16
           creds + "retry: [" + std::string(5000, '[') + "\n",         // deep nesting
           creds + std::string("\ttab: indented\n"),
       }) {
    auto r = PopulateText(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.err.message().starts_with("yaml: ") ||
                r.err.message() == "parse config error, access_key is required")
        << r.err.message();
  }
}

// Bytes that are not UTF-8 inside a value are the value's own business: they pass through
// to where the value is checked.
TEST_F(BadSettingsTest, ValuesThatAreNotUtf8AreCheckedWhereTheyAreUsed) {
  auto r = PopulateText("access_key: a\nsecret_key: s\x01\xff\nendpoint: e\nprefix: p\xff\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "prefix must end up with  /");
  r = PopulateText("access_key: a\nsecret_key: s\nendpoint: e\nstorage_class: ia\xff\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "wrong storage class");
}

}  // namespace
}  // namespace veskfs

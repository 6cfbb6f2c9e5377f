// The wire encodings: URL paths, form-encoded queries, canonical header names.
#include <gtest/gtest.h>

#include "zorb/header.h"
#include "zorb/status.h"
#include "zorb/url.h"

namespace veskfs::zorb {
namespace {

TEST(EncodingTest, EscapePath) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"/", "/"},
      {"/dir/file.txt", "/dir/file.txt"},
      {"/a b", "/a%20b"},
      {"/q?x#y", "/q%3Fx%23y"},
      {"/100%", "/100%25"},
      {"/AZaz09-_.~", "/AZaz09-_.~"},
      {"/$&+,/:;=@", "/$&+,/:;=@"},
      {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/!'()*[]", "/%21%27%28%29%2A%5B%5D"},
      {"/é", "/%C3%A9"},
      {"/目录", "/%E7%9B%AE%E5%BD%95"},
      {"/\x01\x7f\xff", "/%01%7F%FF"},
      {"/a//b/./../c", "/a//b/./../c"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePath(c.in), c.out) << c.in;
}

TEST(EncodingTest, QueryEscape) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"dir/sub dir/", "dir%2Fsub+dir%2F"},
      {"+=&?#%", "%2B%3D%26%3F%23%25"},
      {"$,:;@", "%24%2C%3A%3B%40"},
      {"é", "%C3%A9"},
      {"xA8CbBacPpgR/SEOCVrmr+fHz7U=", "xA8CbBacPpgR%2FSEOCVrmr%2BfHz7U%3D"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
}

TEST(EncodingTest, EncodeQuerySortsKeysByByteAndKeepsEmptyValues) {
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"prefix", ""}, {"marker", ""}, {"limit", "20"}}),
            "limit=20&marker=&prefix=");
  // Upper case sorts before lower case; bytes above 0x7f after all ASCII.
  EXPECT_EQ(EncodeQuery({{"b", "1"}, {"a", "2"}, {"Z", "3"}, {"\xc3\xa9", "4"}}),
            "Z=3&a=2&b=1&%C3%A9=4");
  EXPECT_EQ(EncodeQuery({{"uploadId", "u 1"}, {"partNumber", "0"}}), "partNumber=0&uploadId=u+1");
  EXPECT_EQ(EncodeQuery({{"max-keys", "100"}, {"delimiter", "/"}}), "delimiter=%2F&max-keys=100");
}

TEST(EncodingTest, URLString) {
  URL u{"http", "bkt.localhost:9000", "/a b/c?d"};
  EXPECT_EQ(u.String(), "http://bkt.localhost:9000/a%20b/c%3Fd");
  EXPECT_EQ((URL{"http", "h", "/"}).String(), "http://h/");
}

TEST(EncodingTest, CanonicalHeaderKey) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"authorization", "Authorization"},
      {"Etag", "Etag"},
      {"ETAG", "Etag"},
      {"content-md5", "Content-Md5"},
      {"x-zorb-meta-fsuid", "X-Zorb-Meta-Fsuid"},
      {"X-ZORB-STORAGE-CLASS", "X-Zorb-Storage-Class"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x1-2y", "X1-2y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(EncodingTest, HeaderLookupIsByCanonicalName) {
  Header h;
  h.Add("etag", "\"a\"");
  h.Add("ETag", "b");
  EXPECT_EQ(h.Get("ETAG"), "\"a\"");
  ASSERT_NE(h.Values("Etag"), nullptr);
  EXPECT_EQ(h.Values("Etag")->size(), 2u);
  EXPECT_EQ(h.Get("Missing"), "");
  h.Set("etag", "c");
  EXPECT_EQ(h.Values("Etag")->size(), 1u);
  EXPECT_EQ(h.begin()->first, "Etag");
}

TEST(EncodingTest, StatusText) {
  EXPECT_EQ(StatusText(100), "Continue");
  EXPECT_EQ(StatusText(206), "Partial Content");
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(StatusText(511), "Network Authentication Required");
  for (int missing : {0, 99, 209, 299, 306, 420, 512, 999}) EXPECT_EQ(StatusText(missing), "");
}

}  // namespace
}  // namespace veskfs::zorb

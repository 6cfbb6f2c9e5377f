// Signing against fixed vectors. Each expected signature was computed outside this code:
//   printf '%s' "<string to sign>" | openssl dgst -sha1 -hmac "<private key>" -binary | base64
// with the string to sign written out beside it.
#include "zorb/auth.h"

#include <gtest/gtest.h>

namespace veskfs::zorb {
namespace {

constexpr char kPub[] = "PUBKEY01";
constexpr char kPriv[] = "Sk3y/secret+value";

struct SignCase {
  const char* name;
  const char* method;
  const char* md5;   // nullptr: header absent
  const char* type;  // nullptr: header absent
  const char* date;  // nullptr: header absent
  const char* key;
  const char* toSign;
  const char* signature;
};

TEST(AuthTest, AuthorizationMatchesIndependentVectors) {
  const SignCase cases[] = {
      {"key with space ? # %", "PUT", nullptr, "text/plain", nullptr, "dir/file name?#%.txt",
       "PUT\n\ntext/plain\n\n/bkt/dir/file name?#%.txt", "PM/B6W/xSU35hR+NCHDBhnIGuUM="},
      {"empty key (listing)", "GET", nullptr, nullptr, nullptr, "", "GET\n\n\n\n/bkt/",
       "0dn8EwgnOIEz9mFY1iQZO2kETS8="},
      {"non-ASCII key, digest, lower-case method", "put", "9e107d9d372bb6826bd81d3542a419d6",
       "application/octet-stream", nullptr, "目录/файл.bin",
       "PUT\n9e107d9d372bb6826bd81d3542a419d6\napplication/octet-stream\n\n/bkt/目录/файл.bin",
       "t8Q6Qm0l4h4UaAaZ1cGq4bOaU1M="},
      {"date line", "POST", nullptr, "video/mp4", "Tue, 14 Nov 2023 22:13:20 GMT", "big.mp4",
       "POST\n\nvideo/mp4\nTue, 14 Nov 2023 22:13:20 GMT\n/bkt/big.mp4",
       "LokqviQYNjWnIGTwO8a75G3it58="},
  };
  Auth auth(kPub, kPriv);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    if (c.md5) h.Set("Content-MD5", c.md5);
    if (c.type) h.Set("content-type", c.type);
    if (c.date) h.Set("Date", c.date);
    // Headers outside the three signed ones never change the signature.
    h.Set("X-Zorb-Meta-Fsperm", "420");
    h.Set("X-Zorb-Storage-Class", "IA");
    EXPECT_EQ(Auth::StringToSign(c.method, h, h.Get("Date"), "bkt", c.key), c.toSign);
    EXPECT_EQ(auth.Authorization(c.method, "bkt", c.key, h),
              std::string("Vireo PUBKEY01:") + c.signature);
  }
}

TEST(AuthTest, SignatureEdgeCases) {
  // printf '%s' "DELETE\n\n\n\n/bkt/k" | openssl dgst -sha1 -hmac "" -binary | base64
  EXPECT_EQ(Auth(kPub, "").signature("DELETE\n\n\n\n/bkt/k"), "H6+P5xRXMj2ryp/eV2gIe1WU3TM=");
  // printf '%s' "" | openssl dgst -sha1 -hmac "Sk3y/secret+value" -binary | base64
  EXPECT_EQ(Auth(kPub, kPriv).signature(""), "8zubeXhEu+nwwGjL0C84B3TIh0k=");
  EXPECT_EQ(Auth(kPub, kPriv).signature("x").size(), 28u);
}

TEST(AuthTest, PrivateURLSignsTheExpiryInsteadOfTheDate) {
  Auth auth(kPub, kPriv);
  Header withDate;
  withDate.Set("Date", "ignored");
  // "GET\n\n\n1700000000\n/bkt/a b.txt"
  auto [signature, publicKey] =
      auth.AuthorizationPrivateURL("GET", "bkt", "a b.txt", 1700000000, withDate);
  EXPECT_EQ(signature, "IG97OHPhWL/FX9UjDWLw5yEW0Yw=");
  EXPECT_EQ(publicKey, kPub);
}

TEST(AuthTest, Md5HexAndBase64) {
  // printf '%s' 'The quick brown fox jumps over the lazy dog' | openssl dgst -md5
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
}

}  // namespace
}  // namespace veskfs::zorb

// A ZorbRequest for bucket "bkt" talking to a RawHttpServer on loopback.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "unit/zorb/raw_http_server.h"
#include "zorb/request.h"

namespace veskfs::zorb::testing {

inline constexpr char kPub[] = "PUBKEY01";
inline constexpr char kPriv[] = "Sk3y/secret+value";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { z = NewClient(); }

  std::unique_ptr<ZorbRequest> NewClient(bool md5 = false) {
    Config c{kPub, kPriv, "bkt", server.host(), "", md5};
    auto r = NewFileRequest(c, client);
    EXPECT_TRUE(r.ok()) << r.err.message();
    return std::move(r.value);
  }

  // The "Authorization" value for a string to sign written out by the test.
  static std::string Signed(const std::string& toSign) {
    return "Vireo " + std::string(kPub) + ":" + Auth(kPub, kPriv).signature(toSign);
  }

  // The same for a request that went out: its "Date" header, which must be the current time
  // in the fixed form, takes the empty fourth line of `toSign`.
  static std::string Signed(const std::string& toSign, const RawRequest& r) {
    std::string date = r.Header("Date");
    struct tm tm = {};
    const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_TRUE(end != nullptr && *end == '\0' && date.size() == 29) << date;
    EXPECT_LE(std::abs(timegm(&tm) - std::time(nullptr)), 60) << date;
    size_t at = 0;
    for (int i = 0; i < 3; ++i) at = toSign.find('\n', at) + 1;
    return Signed(toSign.substr(0, at) + date + toSign.substr(at));
  }

  // Header names of r, sorted; a signed request's "Date" is left out (Signed checks it).
  static std::vector<std::string> SortedNames(const RawRequest& r) {
    auto names = r.HeaderNames();
    if (r.HasHeader("Authorization")) std::erase(names, "Date");
    std::sort(names.begin(), names.end());
    return names;
  }

  RawHttpServer server;
  std::shared_ptr<HttpClient> client = HttpClient::New();
  std::unique_ptr<ZorbRequest> z;
};

}  // namespace veskfs::zorb::testing

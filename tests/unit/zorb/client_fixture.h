// A ZorbRequest for bucket "bkt" talking to a RawHttpServer on loopback.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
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

  static std::vector<std::string> SortedNames(const RawRequest& r) {
    auto names = r.HeaderNames();
    std::sort(names.begin(), names.end());
    return names;
  }

  RawHttpServer server;
  std::shared_ptr<HttpClient> client = HttpClient::New();
  std::unique_ptr<ZorbRequest> z;
};

}  // namespace veskfs::zorb::testing

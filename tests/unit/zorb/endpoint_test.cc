// Endpoint forms and the base URL each one gives: scheme, virtual host or path style.
#include "zorb/endpoint.h"

#include <gtest/gtest.h>

#include "unit/zorb/client_fixture.h"

namespace veskfs::zorb::testing {
namespace {

TEST(EndpointTest, FormsAndTheirBaseURLs) {
  const struct {
    const char* endpoint;
    bool pathStyle;
    const char* host;  // ZorbRequest::Host
    const char* url;   // what every request and signed URL begins with
    int port;
  } cases[] = {
      {"store.example", false, "store.example", "http://bkt.store.example/", 80},
      {" store.example:9000 ", false, "store.example:9000", "http://bkt.store.example:9000/", 9000},
      {"http://Store.Example:8080/", false, "store.example:8080", "http://bkt.store.example:8080/",
       8080},
      {"HTTPS://store.example", false, "store.example", "https://bkt.store.example/", 443},
      {"https://store.example:9443", false, "store.example:9443", "https://bkt.store.example:9443/",
       9443},
      {"store.example", true, "store.example", "http://store.example/bkt/", 80},
      {"https://store.example", true, "store.example", "https://store.example/bkt/", 443},
      // An address takes no bucket label: path style whatever the setting says.
      {"10.0.0.7", false, "10.0.0.7", "http://10.0.0.7/bkt/", 80},
      {"https://127.0.0.1:9443", false, "127.0.0.1:9443", "https://127.0.0.1:9443/bkt/", 9443},
      {"[::1]:9000", false, "[::1]:9000", "http://[::1]:9000/bkt/", 9000},
      {"https://[FE80::1]", false, "[fe80::1]", "https://[fe80::1]/bkt/", 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Result<Endpoint> ep = ParseEndpoint(c.endpoint);
    ASSERT_TRUE(ep.ok()) << ep.err.message();
    EXPECT_EQ(ep.value.Port(), c.port);
    Config conf{kPub, kPriv, "bkt", c.endpoint, "", false, c.pathStyle};
    auto r = NewFileRequest(conf, nullptr);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value->Host, c.host);
    // The signed URL of a download (the self-update's) shows the bucket's URL.
    EXPECT_TRUE(r.value->GetPrivateURL("k", std::chrono::seconds(60))
                    .starts_with(std::string(c.url) + "k?Expires="));
  }
}

TEST(EndpointTest, MalformedEndpointsAreRefusedWithTheText) {
  const struct {
    const char* endpoint;
    const char* why;
  } cases[] = {
      {"ftp://store.example", "the scheme must be http:// or https://"},
      {"https://", "no valid host name or address"},
      {"https://store.example/bucket", "only [http://|https://]host[:port] is allowed"},
      {"user@store.example", "only [http://|https://]host[:port] is allowed"},
      {"store.example:", "the port must be a number from 1 to 65535"},
      {"store.example:0", "the port must be a number from 1 to 65535"},
      {"store.example:65536", "the port must be a number from 1 to 65535"},
      {"store.example:9x", "the port must be a number from 1 to 65535"},
      {"::1", "an IPv6 address must be written in brackets"},
      {"[::1", "an IPv6 address lacks its \"]\""},
      {"[not-v6]:80", "not an IPv6 address"},
      {"[::1]x", "only a port may follow \"]\""},
      {"store example", "no valid host name or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Result<Endpoint> ep = ParseEndpoint(c.endpoint);
    EXPECT_EQ(ep.err.message(), fmt::format("endpoint \"{}\": {}", c.endpoint, c.why));
    Config conf{kPub, kPriv, "bkt", c.endpoint, "", false, false};
    EXPECT_FALSE(NewFileRequest(conf, nullptr).ok());
  }
}

// Path style moves the bucket into the path and names the store host in "Host"; the
// signed resource stays "/bucket/key".
TEST_F(ClientTest, PathStyleRequestsKeepTheirSignature) {
  RawRequest seen;
  server.SetHandler([&](const RawRequest& r) {
    seen = r;
    RawReply reply;
    reply.body = "{}";
    return reply;
  });
  const std::string port = server.host().substr(server.host().find(':'));
  for (auto [endpoint, pathStyle] :
       {std::pair{"127.0.0.1" + port, false}, std::pair{server.host(), true}}) {
    SCOPED_TRACE(endpoint);
    Config conf{kPub, kPriv, "bkt", endpoint, "", false, pathStyle};
    auto r = NewFileRequest(conf, client);
    ASSERT_TRUE(r.ok()) << r.err.message();
    ASSERT_TRUE(r.value->DeleteFile("dir/a b").ok());
    EXPECT_EQ(seen.target, "/bkt/dir/a%20b");
    EXPECT_EQ(seen.Header("Host"), endpoint);
    EXPECT_EQ(seen.Header("Authorization"), Signed("DELETE\n\n\n\n/bkt/dir/a b", seen));
    ASSERT_TRUE(r.value->ListObjects("p/", "", "/", 10).err.ok());
    EXPECT_TRUE(seen.target.starts_with("/bkt/?listobjects")) << seen.target;
    EXPECT_EQ(seen.Header("Authorization"), Signed("GET\n\n\n\n/bkt/", seen));
  }
}

}  // namespace
}  // namespace veskfs::zorb::testing

// The request core: creating the client object, reply checking, the last-reply fields and
// the dump.
#include <gtest/gtest.h>

#include "unit/zorb/client_fixture.h"

namespace veskfs::zorb::testing {
namespace {

RawReply Reply(int status, std::string reason, std::string body = "",
               std::vector<std::pair<std::string, std::string>> headers = {}) {
  RawReply r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(NewFileRequestTest, TrimsAndBuildsTheVirtualHostURL) {
  Config c{"pk", "sk", "  bkt\t", " store.example:9000  ", "", true};
  auto r = NewFileRequest(c, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(c.BucketName, "bkt");
  EXPECT_EQ(c.FileHost, "store.example:9000");
  EXPECT_EQ(r.value->BucketName, "bkt");
  EXPECT_EQ(r.value->Host, "store.example:9000");
  EXPECT_TRUE(r.value->GetPrivateURL("k", std::chrono::seconds(60))
                  .starts_with("http://bkt.store.example:9000/k?Expires="));
  EXPECT_NE(r.value->Client, nullptr);  // a client of its own
  EXPECT_TRUE(r.value->Context.valid());
  EXPECT_EQ(r.value->LastResponseStatus, 0);
  EXPECT_EQ(r.value->DumpResponse(true), "");

  for (auto [bucket, host] :
       {std::pair{"   ", "h"}, std::pair{"b", " \t "}, std::pair{"", "h"}, std::pair{"b", ""}}) {
    Config bad{"pk", "sk", bucket, host, "", false};
    auto f = NewFileRequest(bad, nullptr);
    EXPECT_FALSE(f.ok());
    EXPECT_EQ(f.err, ErrNoBucketOrHost);
    EXPECT_EQ(f.err.message(), "管理文件上传必须要提供 bucket 名字和所在地域的 Host 域名");
    EXPECT_EQ(f.value, nullptr);
  }
}

TEST_F(ClientTest, StatusCheck) {
  const struct {
    int status;
    const char* reason;
    bool ok;
    const char* error;
  } cases[] = {
      {200, "OK", true, ""},
      {201, "Created", true, ""},
      {206, "Partial Content", true, ""},
      {226, "IM Used", true, ""},
      {227, "Whatever", false,
       "Remote response code is 227 -  not 2xx call DumpResponse(true) show details"},
      {299, "Whatever", false,
       "Remote response code is 299 -  not 2xx call DumpResponse(true) show details"},
      {304, "Not Modified", false,
       "Remote response code is 304 - Not Modified not 2xx call DumpResponse(true) show details"},
      {404, "Nope", false,
       "Remote response code is 404 - Not Found not 2xx call DumpResponse(true) show details"},
      {409, "Conflict", false,
       "Remote response code is 409 - Conflict not 2xx call DumpResponse(true) show details"},
      {503, "Busy", false,
       "Remote response code is 503 - Service Unavailable not 2xx call DumpResponse(true) show "
       "details"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.SetHandler([&](const RawRequest&) {
      return Reply(c.status, c.reason,
                   c.status == 304 ? "" : "body of " + std::to_string(c.status));
    });
    z->CurrEtag = "before";
    Error err = z->DeleteFile("k");
    EXPECT_EQ(err.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(err.message(), c.error);
      EXPECT_EQ(z->CurrEtag, "before");
    }
    EXPECT_EQ(z->LastResponseStatus, c.status);
    if (c.status != 304) {
      EXPECT_EQ(z->LastResponseBody, "body of " + std::to_string(c.status));
    }
  }
}

TEST_F(ClientTest, EtagIsStoredWithoutQuotes) {
  const struct {
    const char* header;  // nullptr: no header
    const char* etag;
  } cases[] = {{"\"abc\"", "abc"},
               {"\"\"x-1\"\"", "x-1"},
               {"plain", "plain"},
               {"\"a,b\"", "a,b"},
               {nullptr, ""}};
  for (const auto& c : cases) {
    server.SetHandler([&](const RawRequest&) {
      RawReply r;
      if (c.header) r.headers = {{"ETag", c.header}};
      return r;
    });
    z->CurrEtag = "old";
    ASSERT_TRUE(z->IOPut("x", "k", "text/plain").ok());
    EXPECT_EQ(z->CurrEtag, c.etag);
  }
}

TEST_F(ClientTest, DumpResponseRendersTheLastReply) {
  EXPECT_EQ(z->DumpResponse(true), "");
  server.SetHandler([](const RawRequest&) {
    return Reply(404, "Not Found", "no such key",
                 {{"X-Multi", "1"}, {"x-multi", "2"}, {"Content-Type", "text/plain"}});
  });
  EXPECT_FALSE(z->HeadFile("k").ok());  // HEAD: the header announces a body that is not sent
  EXPECT_EQ(z->LastResponseBody, "");
  EXPECT_FALSE(z->DeleteFile("k").ok());
  std::string dump = z->DumpResponse(false);
  EXPECT_TRUE(dump.starts_with("HTTP/1.1 404\n")) << dump;
  EXPECT_NE(dump.find("\nX-Multi: 1; 2\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\nContent-Type: text/plain\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\nContent-Length: 11\n"), std::string::npos) << dump;
  EXPECT_TRUE(dump.ends_with("\n"));
  EXPECT_EQ(z->DumpResponse(true), dump + "no such key");
  EXPECT_EQ(z->LastResponseHeader.Get("x-multi"), "1");
}

TEST_F(ClientTest, RepliesAreReadByWhatTheyCarryNotByWhatTheyAnnounce) {
  // A HEAD reply announces the object's length (1 TiB here) and carries nothing.
  server.SetHandler([](const RawRequest&) {
    RawReply r;
    r.headers = {{"Content-Length", "1099511627776"}};
    return r;
  });
  ASSERT_TRUE(z->HeadFile("huge").ok());
  EXPECT_EQ(z->LastResponseHeader.Get("Content-Length"), "1099511627776");
  EXPECT_EQ(z->LastResponseBody, "");

  // A body that announces far more than it sends fails without reserving the announced size.
  server.SetHandler([](const RawRequest&) {
    RawReply r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\nshort";
    return r;
  });
  EXPECT_FALSE(z->Download("http://bkt." + server.host() + "/huge").ok());
  EXPECT_EQ(z->LastResponseStatus, 200);
  EXPECT_EQ(z->LastResponseHeader.Get("Content-Length"), "1099511627776");
}

TEST_F(ClientTest, TransportErrorKeepsTheLastReply) {
  ASSERT_TRUE(z->HeadFile("k").ok());
  std::string dump = z->DumpResponse(true);
  server.Stop();
  Error err = z->HeadFile("k");
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.message().starts_with("Head \"http://bkt." + server.host() + "/k\": "))
      << err.message();
  EXPECT_EQ(z->LastResponseStatus, 200);
  EXPECT_EQ(z->DumpResponse(true), dump);

  auto fresh = NewClient();
  EXPECT_FALSE(fresh->DeleteFile("k").ok());
  EXPECT_EQ(fresh->LastResponseStatus, 0);
  EXPECT_EQ(fresh->DumpResponse(true), "");
}

TEST_F(ClientTest, UserAgent) {
  ASSERT_TRUE(z->HeadFile("k").ok());
  EXPECT_EQ(server.last().Header("User-Agent"), "VESKFS/1.1");
  z->Specifi_agent = "VESKFS/2.3.4";
  ASSERT_TRUE(z->HeadFile("k").ok());
  EXPECT_EQ(server.last().Header("User-Agent"), "VESKFS/2.3.4");
}

}  // namespace
}  // namespace veskfs::zorb::testing

// The shared HTTP client: pulled bodies, connection reuse, the wire it leaves alone,
// per-request proxies and many threads at once.
#include "zorb/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "unit/zorb/raw_http_server.h"

namespace veskfs::zorb::testing {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

class HttpClientTest : public ::testing::Test {
 protected:
  std::string Url(const std::string& path) { return "http://bkt." + server.host() + path; }

  std::unique_ptr<HttpResponse> Get(const std::string& path) {
    auto req = NewHttpRequest("GET", Url(path));
    EXPECT_TRUE(req.ok());
    auto r = client->Do(req.value, Context::Background());
    EXPECT_TRUE(r.ok()) << r.err.message();
    return std::move(r.value);
  }

  RawHttpServer server;
  std::shared_ptr<HttpClient> client = HttpClient::New();
};

TEST_F(HttpClientTest, BodyIsPulledIntoTheCallersBuffer) {
  const std::string body = Pattern(3 * 1024 * 1024 + 123);
  server.SetHandler([&](const RawRequest&) {
    RawReply r;
    r.body = body;
    return r;
  });
  auto resp = Get("/big");
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->status(), 200);
  EXPECT_EQ(resp->proto(), "HTTP/1.1");
  EXPECT_EQ(resp->content_length(), static_cast<int64_t>(body.size()));
  std::string got;
  char buf[1000];
  for (;;) {
    auto r = resp->Read(buf, sizeof(buf));
    ASSERT_TRUE(r.ok()) << r.err.message();
    got.append(buf, r.value);
    if (r.value < sizeof(buf)) {
      EXPECT_EQ(got.size(), body.size()) << "short read before the end";
      break;
    }
  }
  EXPECT_EQ(got, body);
  EXPECT_EQ(resp->Read(buf, sizeof(buf)).value, 0u);

  // One large read fills the whole buffer.
  auto again = Get("/big");
  std::string all(body.size(), '\0');
  auto r = again->Read(all.data(), all.size());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, body.size());
  EXPECT_EQ(all, body);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, BodyWithoutLengthEndsAtClose) {
  server.SetHandler([](const RawRequest&) {
    RawReply r;
    r.raw = "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nuntil the end";
    return r;
  });
  auto resp = Get("/x");
  EXPECT_EQ(resp->content_length(), -1);
  EXPECT_EQ(resp->header().Get("x-a"), "b");
  std::string all;
  ASSERT_TRUE(resp->ReadAll(&all).ok());
  EXPECT_EQ(all, "until the end");
}

TEST_F(HttpClientTest, TruncatedBodyIsAnError) {
  server.SetHandler([](const RawRequest&) {
    RawReply r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x');
    return r;
  });
  auto resp = Get("/cut");
  std::string all;
  Error err = resp->ReadAll(&all);
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(err.message().starts_with("Get \"" + Url("/cut") + "\": ")) << err.message();
}

TEST_F(HttpClientTest, ConnectionsAreReusedOnlyAfterACompleteBody) {
  server.SetHandler([](const RawRequest&) {
    RawReply r;
    r.body = std::string(200000, 'z');
    return r;
  });
  std::string all;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Get("/r")->ReadAll(&all).ok());
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client->stats().connects, 1u);
  EXPECT_EQ(client->stats().requests, 5u);

  // A reply dropped before its end takes its connection with it.
  {
    auto resp = Get("/r");
    char buf[10];
    ASSERT_TRUE(resp->Read(buf, sizeof(buf)).ok());
  }
  ASSERT_TRUE(Get("/r")->ReadAll(&all).ok());
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpClientTest, SendsOnlyTheRequestsHeaders) {
  const std::string big = Pattern(2 * 1024 * 1024);
  struct Case {
    const char* method;
    std::string body;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"GET", "", {"Host", "X-Custom"}},
      {"DELETE", "", {"Host", "X-Custom"}},
      {"POST", "", {"Content-Length", "Host", "X-Custom"}},
      {"POST", "a=b", {"Content-Length", "Host", "X-Custom"}},
      {"PUT", big, {"Content-Length", "Host", "X-Custom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto req = NewHttpRequest(c.method, Url("/p"));
    ASSERT_TRUE(req.ok());
    req.value.header.Set("x-custom", "1");
    req.value.header.Set("Content-Length", "999");  // the body decides
    req.value.SetBody(c.body);
    auto r = client->Do(req.value, Context::Background());
    ASSERT_TRUE(r.ok()) << r.err.message();
    RawRequest got = server.last();
    EXPECT_EQ(got.method, c.method);
    auto names = got.HeaderNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
    if (got.HasHeader("Content-Length")) {
      EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.body.size()));
    }
    EXPECT_EQ(got.body, c.body);
  }

  auto req = NewHttpRequest("PUT", Url("/p"));
  req.value.header.Set("Content-Type", "");
  ASSERT_TRUE(client->Do(req.value, Context::Background()).ok());
  EXPECT_TRUE(server.last().HasHeader("Content-Type"));
  EXPECT_EQ(server.last().Header("Content-Type"), "");
}

TEST_F(HttpClientTest, RefusesHeadersThatWouldBreakTheRequest) {
  for (auto [name, value] : {std::pair{"X-A", "v\r\nInjected: 1"}, std::pair{"X-A", "v\n"},
                             std::pair{"Bad Name", "v"}, std::pair{"X:A", "v"}}) {
    auto req = NewHttpRequest("GET", Url("/p"));
    req.value.header.Set(name, value);
    auto r = client->Do(req.value, Context::Background());
    EXPECT_FALSE(r.ok()) << name;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(NewHttpRequest("GET", "http://bad host/").ok());
  EXPECT_FALSE(NewHttpRequest("GE T", Url("/")).ok());
}

TEST_F(HttpClientTest, PerRequestProxy) {
  std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
  bool direct = false;
  client->SetProxy([&](const HttpRequest& req) -> std::optional<std::string> {
    if (direct) return std::nullopt;
    EXPECT_TRUE(req.url.starts_with("http://"));
    return proxy;
  });
  // Through the proxy: the full URL on the request line, "Host" naming the target. The
  // targets' names need not resolve; one proxy connection carries both.
  for (const char* url : {"http://bkt.store.invalid/a%20b?x=1", "http://other.store.invalid/"}) {
    auto req = NewHttpRequest("GET", url);
    auto r = client->Do(req.value, Context::Background());
    ASSERT_TRUE(r.ok()) << r.err.message();
    std::string all;
    ASSERT_TRUE(r.value->ReadAll(&all).ok());
    EXPECT_EQ(server.last().target, url);
  }
  EXPECT_EQ(server.last().Header("Host"), "other.store.invalid");
  EXPECT_EQ(server.requests()[0].Header("Host"), "bkt.store.invalid");
  EXPECT_EQ(server.connections(), 1);

  // A whole request URL as the proxy address (the fallback of endpoint selection): the
  // connection goes to that URL's host and port.
  proxy = Url("/some/key?x=1");
  Get("/via-itself");
  EXPECT_EQ(server.last().target, Url("/via-itself"));

  direct = true;
  Get("/direct");
  EXPECT_EQ(server.last().target, "/direct");
  EXPECT_EQ(server.last().Header("Host"), "bkt." + server.host());
}

TEST_F(HttpClientTest, ManyThreadsShareConnections) {
  server.SetHandler([](const RawRequest& r) {
    RawReply reply;
    reply.body = "reply to " + r.target;
    return reply;
  });
  constexpr int kThreads = 16;
  constexpr int kPerThread = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto req = NewHttpRequest("GET", Url(path));
        auto r = client->Do(req.value, Context::Background());
        std::string all;
        if (!r.ok() || !r.value->ReadAll(&all).ok() || all != "reply to " + path) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto stats = client->stats();
  EXPECT_EQ(stats.requests, static_cast<uint64_t>(kThreads * kPerThread));
  // Every connection is opened once and then kept: at most one per thread.
  EXPECT_LE(stats.connects, static_cast<uint64_t>(kThreads));
  EXPECT_EQ(static_cast<uint64_t>(server.connections()), stats.connects);
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kPerThread));
}

// A reply that stops coming (no byte for the stall time-out) is cut as a transport error,
// whether it stalls before its headers or in its body; a pause of the reader is no stall.
TEST_F(HttpClientTest, StalledRepliesAreCut) {
  HttpClientOptions o;
  o.stall_timeout = std::chrono::milliseconds(200);
  auto quick = HttpClient::New(o);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  server.SetHandler([&](const RawRequest& req) {
    RawReply r;
    if (req.target == "/stall") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
    }
    r.body = Pattern(100);
    return r;
  });
  auto req = NewHttpRequest("GET", Url("/stall"));
  auto r = quick->Do(req.value, Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.message().find("stalled: no byte moved for 200ms"), std::string::npos)
      << r.err.message();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();

  // The reader may take its time between reads: only waiting on the store counts.
  auto fine = NewHttpRequest("GET", Url("/fine"));
  auto slowReader = quick->Do(fine.value, Context::Background());
  ASSERT_TRUE(slowReader.ok()) << slowReader.err.message();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::string body;
  EXPECT_TRUE(slowReader.value->ReadAll(&body).ok());
  EXPECT_EQ(body, Pattern(100));
}

// CancelInFlight ends a transfer that waits on a silent store; later requests go out.
TEST_F(HttpClientTest, CancelInFlightEndsTransfersInProgressOnly) {
  std::atomic<bool> arrived{false};
  std::atomic<bool> left{false};  // the handler is out of cv.wait, so cv may go
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  server.SetHandler([&](const RawRequest& req) {
    if (req.target == "/silent") {
      arrived = true;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
      left = true;
    }
    return RawReply{};
  });
  auto req = NewHttpRequest("GET", Url("/silent"));
  Result<std::unique_ptr<HttpResponse>> r;
  std::thread sender([&] { r = client->Do(req.value, Context::Background()); });
  while (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  client->CancelInFlight();
  sender.join();
  EXPECT_EQ(r.err, ErrRequestCancelled);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  auto later = NewHttpRequest("GET", Url("/later"));
  EXPECT_TRUE(client->Do(later.value, Context::Background()).ok());
  while (!left) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(OriginTest, SchemeHostAndPortAlways) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://b.host/k?x", "http://b.host:80"},  {"http://b.host:9000/k", "http://b.host:9000"},
      {"https://b.host/k", "https://b.host:443"}, {"http://10.0.0.1", "http://10.0.0.1:80"},
      {"http://[::1]/k", "http://[::1]:80"},      {"http://[::1]:81/k", "http://[::1]:81"},
  };
  for (auto [url, origin] : cases) EXPECT_EQ(Origin(url), origin) << url;
}

}  // namespace
}  // namespace veskfs::zorb::testing

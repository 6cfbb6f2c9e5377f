#include "app/pprof/pprof_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/perf_counter.h"

// Outside any anonymous namespace, so that the symbol page can find it among the exports.
namespace veskfs_symbol_test {
[[gnu::noinline]] int MarkerForSymbolLookup(int x) { return x * 3 + 1; }
}  // namespace veskfs_symbol_test

namespace veskfs {
namespace {

using namespace std::chrono_literals;

struct Reply {
  long status = 0;  // 0: the request failed below HTTP
  std::string body;
  std::string content_type;
  long new_connections = 0;
};

size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A blocking client on one curl handle, so its requests share a kept-alive connection.
class Client {
 public:
  explicit Client(uint16_t port) : port_(port), curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }

  Reply Fetch(std::string_view path, std::string_view method = "GET",
              std::optional<std::string> body = std::nullopt) {
    Reply r;
    std::string url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    std::string verb(method);
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    if (body) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    if (verb != "GET" && !(verb == "POST" && body)) {
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }
    if (curl_easy_perform(curl_) != CURLE_OK) return r;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &r.new_connections);
    char* type = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) r.content_type = type;
    return r;
  }

 private:
  uint16_t port_;
  CURL* curl_;
};

bool ProfilerRunning() {
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  return state.enabled != 0;
}

// Every server here writes its CPU profiles into one private directory, so a test can see
// that none is left behind.
class PprofServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    char dir[] = "/tmp/pprof_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    tmpdir_ = dir;
    setenv("TMPDIR", dir, 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(tmpdir_, ec);
  }

  void SetUp() override {
    RegisterPerfCounters(perf_);
    Result<std::unique_ptr<PprofServer>> started = PprofServer::Start("127.0.0.1:0", &perf_);
    ASSERT_TRUE(started.ok()) << started.err.message();
    server_ = std::move(started.value);
    ASSERT_NE(server_->port(), 0);
    client_.emplace(server_->port());
  }

  static bool TmpdirEmpty() { return std::filesystem::is_empty(tmpdir_); }

  static inline std::string tmpdir_;
  Perf perf_;
  std::unique_ptr<PprofServer> server_;  // after perf_: stops before the counters go
  std::optional<Client> client_;
};

TEST_F(PprofServerTest, PagesAnswerWithTheirShape) {
  struct Case {
    std::string_view method;
    std::string_view path;
    long status;
    std::string_view contains;
  };
  const Case cases[] = {
      {"GET", "/debug/pprof/", 200, "/debug/pprof/profile"},
      {"GET", "/debug/pprof/threads", 200, "\tpprof\t"},  // the server's own thread
      {"GET", "/debug/pprof/cmdline", 200, "pprof_server_test"},
      {"GET", "/debug/pprof/symbol", 200, "num_symbols: 1\n"},
#ifdef VESKFS_HAVE_TCMALLOC
      {"GET", "/debug/pprof/heap", 200, "heap profile:"},
#else
      {"GET", "/debug/pprof/heap", 501, "tcmalloc"},
#endif
      {"GET", "/debug/perf", 200, "Write: count=0 avg=0s max=0s\n"},
      {"GET", "/metrics", 200, "# TYPE veskfs_op_latency_seconds summary\n"},
      {"GET", "/debug/pprof/profile?seconds=0", 400, "seconds"},
      {"GET", "/debug/pprof/profile?seconds=301", 400, "seconds"},
      {"GET", "/debug/pprof/profile?seconds=1x", 400, "seconds"},
      {"GET", "/nothing/here", 404, ""},
      {"POST", "/metrics", 405, ""},
      {"DELETE", "/debug/pprof/heap", 405, ""},
      {"PUT", "/debug/pprof/profile", 405, ""},
      {"PUT", "/debug/pprof/symbol", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.path));
    Reply r = client_->Fetch(c.path, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
  }
  // One connection carried them all.
  EXPECT_EQ(client_->Fetch("/metrics").new_connections, 0);
}

TEST_F(PprofServerTest, ThreadsListEveryThreadOnce) {
  Reply r = client_->Fetch("/debug/pprof/threads");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> lines;
  for (size_t pos = 0, end; (end = r.body.find('\n', pos)) != std::string::npos; pos = end + 1)
    lines.push_back(r.body.substr(pos, end - pos));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], fmt::format("threads: {}", lines.size() - 1));
  size_t mine = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].rfind(fmt::format("{}\t", gettid()), 0) == 0) ++mine;
  }
  EXPECT_EQ(mine, 1u) << r.body;
  // The test thread waits in curl, so it is sleeping or running; either way a state word.
  EXPECT_NE(r.body.find(fmt::format("{}\tpprof_server_t", gettid())), std::string::npos);
}

TEST_F(PprofServerTest, SymbolLookupNamesKnownAddressesOnly) {
  auto marker = reinterpret_cast<uintptr_t>(&veskfs_symbol_test::MarkerForSymbolLookup);
  std::string inside = fmt::format("{:#x}", marker + 1);  // a pc inside, not the entry
  std::string want =
      fmt::format("num_symbols: 1\n{} veskfs_symbol_test::MarkerForSymbolLookup(int)\n", inside);
  std::string query = fmt::format("0x10+{}+nonsense+", inside);

  Reply post = client_->Fetch("/debug/pprof/symbol", "POST", query);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, want);
  Reply get = client_->Fetch("/debug/pprof/symbol?" + query);
  EXPECT_EQ(get.body, want);

  Reply huge = client_->Fetch("/debug/pprof/symbol", "POST", std::string(2 << 20, '+'));
  EXPECT_EQ(huge.status, 413);
}

TEST_F(PprofServerTest, CountersAreShownLiveAndNotReset) {
  perf_.tinc(kPerfWrite, 3'000'000);
  perf_.tinc(kPerfWrite, 5'000'000);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Reply m = client_->Fetch("/metrics");
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.content_type, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(m.body.find("veskfs_op_latency_seconds_count{op=\"Write\"} 2\n"), std::string::npos)
        << m.body;
    EXPECT_NE(m.body.find("veskfs_op_latency_seconds_sum{op=\"Write\"} 0.008000000\n"),
              std::string::npos);
    EXPECT_NE(m.body.find("veskfs_op_latency_max_seconds{op=\"Write\"} 0.005000000\n"),
              std::string::npos);
    EXPECT_NE(m.body.find("veskfs_op_latency_seconds_count{op=\"OSRead\"} 0\n"), std::string::npos);
    EXPECT_NE(client_->Fetch("/debug/perf").body.find("Write: count=2 avg=4ms max=5ms\n"),
              std::string::npos);
  }
  EXPECT_EQ(perf_.data(kPerfWrite).avgcount.load(), 2u);
}

TEST_F(PprofServerTest, SetPerfSwapsTheCounterSet) {
  server_->SetPerf(nullptr);
  EXPECT_EQ(client_->Fetch("/metrics").body.find("op=\""), std::string::npos);
  EXPECT_EQ(client_->Fetch("/debug/perf").body, "");
  Perf other;
  other.addTime(kPerfRename, "Rename");
  other.tinc(kPerfRename, 1500);
  server_->SetPerf(&other);
  Reply m = client_->Fetch("/metrics");
  EXPECT_NE(m.body.find("veskfs_op_latency_seconds_sum{op=\"Rename\"} 0.000001500\n"),
            std::string::npos)
      << m.body;
  EXPECT_EQ(m.body.find("op=\"Write\""), std::string::npos);
  server_->SetPerf(&perf_);  // `other` goes first
}

// The profiler's file layout: a header of five words (0, 3, version 0, sampling period in
// microseconds, 0), then the samples.
TEST_F(PprofServerTest, CpuProfileIsInTheProfilerFormat) {
  Reply r = client_->Fetch("/debug/pprof/profile?seconds=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/octet-stream");
  ASSERT_GE(r.body.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  std::memcpy(header, r.body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_EQ(header[4], 0u);
  EXPECT_FALSE(ProfilerRunning());
  EXPECT_TRUE(TmpdirEmpty());
}

TEST_F(PprofServerTest, OneProfileAtATimeAndStoppingEndsIt) {
  Reply long_profile;
  std::thread profiler(
      [&] { long_profile = Client(server_->port()).Fetch("/debug/pprof/profile?seconds=300"); });
  // The profile's file appears as the profile starts; the server handles one request at a
  // time, so the next one sees it running.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (TmpdirEmpty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(TmpdirEmpty());

  Reply second = client_->Fetch("/debug/pprof/profile?seconds=1");
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(client_->Fetch("/metrics").status, 200);  // the running profile holds no page up

  server_.reset();
  profiler.join();
  EXPECT_EQ(long_profile.status, 0);  // cut off, not answered after 300 s
  EXPECT_FALSE(ProfilerRunning());
  EXPECT_TRUE(TmpdirEmpty());
}

TEST_F(PprofServerTest, ProfilerBusyElsewhereIsAConflict) {
  std::string path = tmpdir_ + "/outside.prof";
  ASSERT_TRUE(ProfilerStart(path.c_str()));
  Reply r = client_->Fetch("/debug/pprof/profile?seconds=1");
  ProfilerStop();
  std::filesystem::remove(path);
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(TmpdirEmpty());
}

TEST_F(PprofServerTest, GarbageRequestLosesOnlyItsConnection) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server_->port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const char garbage[] = "\x01\x02 not http at all\r\n\r\n";
  ASSERT_GT(write(fd, garbage, sizeof garbage - 1), 0);
  char buf[256];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
  EXPECT_EQ(client_->Fetch("/debug/pprof/cmdline").status, 200);
}

TEST(PprofServerStart, RefusesAddressesItCannotListenOn) {
  Result<std::unique_ptr<PprofServer>> taken = PprofServer::Start("127.0.0.1:0", nullptr);
  ASSERT_TRUE(taken.ok()) << taken.err.message();
  struct Case {
    std::string addr;
    std::string_view message;
  };
  const Case cases[] = {
      {fmt::format("127.0.0.1:{}", taken.value->port()), "bind: Address already in use"},
      {"127.0.0.1", "missing port in address"},
      {"127.0.0.1:65536", "invalid port"},
      {"127.0.0.1:http", "invalid port"},
      {"::1:0", "too many colons in address"},
      {"[::1:0", "missing ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Result<std::unique_ptr<PprofServer>> r = PprofServer::Start(c.addr, nullptr);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.value, nullptr);
    EXPECT_NE(r.err.message().find(c.message), std::string::npos) << r.err.message();
    EXPECT_NE(r.err.message().find(c.addr), std::string::npos) << r.err.message();
  }
  // The one in use still serves.
  EXPECT_EQ(Client(taken.value->port()).Fetch("/debug/pprof/symbol").status, 200);
}

TEST(PprofServerStart, EmptyHostListensEverywhere) {
  Result<std::unique_ptr<PprofServer>> r = PprofServer::Start(":0", nullptr);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(Client(r.value->port()).Fetch("/debug/pprof/symbol").status, 200);
}

}  // namespace
}  // namespace veskfs

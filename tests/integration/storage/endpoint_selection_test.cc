// Endpoint selection against real listeners: three vesk-store processes on 127.0.0.2,
// 127.0.0.3 and 127.0.0.4 port 80 act as the forward proxies (they serve absolute-form
// requests themselves), a fourth on a free port is the bucket's own host. Their request
// counters show which host every request went through.
//
// One test on purpose: its phases share port 80 and must not run in parallel processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "storage/zorb_al.h"
#include "support/store_process.h"
#include "unit/storage/log_capture.h"

namespace veskfs {
namespace {

using namespace std::chrono_literals;

TEST(EndpointSelectionTest, RequestsGoThroughLiveHostsOrTheBucketsOwnHost) {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  testing::LogCapture log;

  testing::StoreProcess origin;
  ASSERT_TRUE(origin.ok()) << origin.error().message();

  // The proxies know the origin's account and bucket.
  auto dir =
      std::filesystem::temp_directory_path() / ("veskfs-endpoints-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};  // restarts read the accounts file again
  const std::string accounts = (dir / "accounts.yaml").string();
  {
    std::ofstream f(accounts);
    f << "- public_key: " << origin.access_key() << "\n  private_key: " << origin.secret_key()
      << "\n  buckets: [" << origin.bucket() << "]\n";
  }
  chmod(accounts.c_str(), 0600);
  const std::vector<std::string> hosts = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::vector<std::unique_ptr<testing::StoreProcess>> proxies;
  for (const auto& h : hosts) {
    testing::StoreProcess::Options o;
    o.bucket = "proxy-own";
    o.extra_args = {"--listen", h + ":80", "--accounts", accounts};
    proxies.push_back(std::make_unique<testing::StoreProcess>(o));
    if (!proxies.back()->ok()) {
      GTEST_SKIP() << "cannot listen on " << h << ":80: " << proxies.back()->error().message();
    }
  }

  auto count = [](testing::StoreProcess& s, const std::string& op) {
    Result<int64_t> n = s.Count(op);
    EXPECT_TRUE(n.ok()) << n.err.message();
    return n.value;
  };
  StorageConfig c;
  c.access_key = origin.access_key();
  c.secret_key = origin.secret_key();
  c.endpoint = origin.endpoint();
  c.hosts = hosts;
  c.retry = 1;
  c.version = "test";
  Perf perf;
  auto init = [&](ZorbAL& al) {
    Error err = al.init(c);
    if (err) {
      for (const auto& l : log.lines()) ADD_FAILURE() << l;
    }
    return err.ok();
  };
  auto heads = [](ZorbAL& al, int n) {
    for (int i = 0; i < n; ++i) {
      HeadFileRequest h{"missing"};
      EXPECT_EQ(al.headFile(h).err, ErrENOENT);
    }
  };

  {
    SCOPED_TRACE("only the second host is alive");
    ASSERT_TRUE(proxies[0]->Stop().ok());
    ASSERT_TRUE(proxies[2]->Stop().ok());
    ZorbAL al(origin.bucket(), perf);
    ASSERT_TRUE(init(al));
    EXPECT_EQ(al.endpoints()->stat(0), EP_BAD);
    EXPECT_EQ(al.endpoints()->stat(1), EP_GOOD);
    heads(al, 20);
    EXPECT_EQ(count(*proxies[1], "listobjects"), 1);  // the access check
    EXPECT_EQ(count(*proxies[1], "head"), 20);
    EXPECT_EQ(count(origin, "listobjects") + count(origin, "head"), 0);

    SCOPED_TRACE("the first host comes back");
    ASSERT_TRUE(proxies[0]->Start().ok());
    ASSERT_TRUE(al.endpoints()->WaitFor([&] { return al.endpoints()->stat(0) == EP_GOOD; }, 10s));
    heads(al, 60);
    EXPECT_GT(count(*proxies[0], "head"), 0);
    EXPECT_GT(count(*proxies[1], "head"), 20);
    EXPECT_EQ(count(*proxies[0], "head") + count(*proxies[1], "head"), 80);
    EXPECT_EQ(count(origin, "head"), 0);
  }

  {
    SCOPED_TRACE("no host is alive");
    ASSERT_TRUE(proxies[0]->Stop().ok());
    ASSERT_TRUE(proxies[1]->Stop().ok());
    ZorbAL al(origin.bucket(), perf);
    ASSERT_TRUE(init(al));
    heads(al, 3);
    EXPECT_EQ(count(origin, "listobjects"), 1);
    EXPECT_EQ(count(origin, "head"), 3);
    EXPECT_EQ(log.Count("WARNING >>>>>>>> vesk proxy lamda select url is nil, taken default "
                        "<<<<<<<<"),
              4u);
  }
}

}  // namespace
}  // namespace veskfs

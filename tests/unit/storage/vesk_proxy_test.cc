#include "storage/vesk_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "unit/storage/log_capture.h"

namespace veskfs {
namespace {

using namespace std::chrono_literals;

// A TCP listener on one loopback address that treats each accepted connection by mode.
class Listener {
 public:
  enum Mode { kHold, kClose, kReset };
  Listener(const std::string& ip, int port, Mode mode) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip << ":" << port;
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~Listener() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
  }
  int port() const { return port_; }
  // Blocks until n connections were accepted (or 10 s passed).
  bool WaitAccepted(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return accepted_ >= n; });
  }

 private:
  void Run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents) return;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (mode_ == kReset) {
        linger l{1, 0};  // close with RST
        setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      if (mode_ == kHold) {
        held_.push_back(c);
      } else {
        close(c);
      }
      std::lock_guard<std::mutex> lock(mu_);
      ++accepted_;
      cv_.notify_all();
    }
  }
  Mode mode_;
  int fd_ = -1, port_ = 0;
  int stop_[2] = {-1, -1};
  std::vector<int> held_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;
};

class VeskProxyTest : public ::testing::Test {
 protected:
  // The check loop's pauses are recorded (they must be the rule's 0.5 s) and kept short.
  std::unique_ptr<VeskProxy> Make(int port) {
    VeskProxy::Options o;
    o.port = port;
    o.sleep = [this](Nanos d) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        pauses_.insert(d);
      }
      std::this_thread::sleep_for(1ms);
    };
    return std::make_unique<VeskProxy>(o);
  }
  size_t Lines(std::string_view text) { return log_.Count(text); }
  std::set<Nanos> Pauses() {
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_;
  }

  testing::LogCapture log_{logger::kDebug};
  std::mutex mu_;
  std::set<Nanos> pauses_;
};

TEST_F(VeskProxyTest, RequestsGoOnlyThroughTheReachableHost) {
  Listener live("127.0.0.3", 0, Listener::kHold);
  const int port = live.port();
  auto proxy = Make(port);
  proxy->init({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
  EXPECT_EQ(proxy->stat(0), EP_BAD);
  EXPECT_EQ(proxy->stat(1), EP_GOOD);
  EXPECT_EQ(proxy->stat(2), EP_BAD);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(proxy->Select(), fmt::format("http://127.0.0.3:{}", port));
  }
  EXPECT_GE(Lines(fmt::format("veskproxy dial host:127.0.0.2, dial tcp 127.0.0.2:{}: connect: "
                              "connection refused",
                              port)),
            1u);

  proxy->logStates();
  EXPECT_EQ(Lines("INFO No.0 veskproxy host:127.0.0.2 is BAD"), 1u);
  EXPECT_EQ(Lines("DEBUG No.1 veskproxy host:127.0.0.3 is GOOD"), 1u);
  EXPECT_EQ(Lines("INFO No.2 veskproxy host:127.0.0.4 is BAD"), 1u);
}

TEST_F(VeskProxyTest, NoHostAliveSelectsNothing) {
  Listener probe("127.0.0.2", 0, Listener::kHold);  // only to find a free port
  const int port = probe.port();
  auto proxy = Make(port);
  proxy->init({"127.0.0.3", "127.0.0.4", "127.0.0.5"});
  EXPECT_EQ(proxy->Select(), std::nullopt);
}

TEST_F(VeskProxyTest, RevivedHostIsChosenAgain) {
  Listener live("127.0.0.3", 0, Listener::kHold);
  const int port = live.port();
  auto proxy = Make(port);
  proxy->init({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
  ASSERT_EQ(proxy->stat(0), EP_BAD);
  Listener revived("127.0.0.2", port, Listener::kHold);
  ASSERT_TRUE(proxy->WaitFor([&] { return proxy->stat(0) == EP_GOOD; }, 10s));
  std::set<std::string> chosen;
  for (int i = 0; i < 200 && chosen.size() < 2; ++i) chosen.insert(proxy->Select().value());
  EXPECT_EQ(chosen, (std::set<std::string>{fmt::format("http://127.0.0.2:{}", port),
                                           fmt::format("http://127.0.0.3:{}", port)}));
  for (Nanos p : Pauses()) EXPECT_EQ(p, 500ms);
}

TEST_F(VeskProxyTest, HostClosingIdleConnectionsStaysGood) {
  Listener closing("127.0.0.2", 0, Listener::kClose);
  auto proxy = Make(closing.port());
  proxy->init({"127.0.0.2", "127.0.0.2", "127.0.0.2"});
  // Three first checks, then each task reconnects after ten end-of-stream probes.
  ASSERT_TRUE(closing.WaitAccepted(3 + 3 * 2));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(proxy->setCount(i, EP_BAD), 0u);
    EXPECT_EQ(proxy->stat(i), EP_GOOD);
  }
  EXPECT_GE(Lines("DEBUG veskproxy c.Read host:127.0.0.2 EOF, but prove that this node is "
                  "reachable"),
            3u * 10);
  EXPECT_EQ(Pauses(), (std::set<Nanos>{500ms}));
}

TEST_F(VeskProxyTest, FailedReadMarksTheHostBadUntilItsNextConnection) {
  Listener resetting("127.0.0.2", 0, Listener::kReset);
  auto proxy = Make(resetting.port());
  proxy->init({"127.0.0.2", "127.0.0.2", "127.0.0.2"});
  ASSERT_TRUE(proxy->WaitFor(
      [&] { return proxy->setCount(0, EP_BAD) >= 1 && proxy->setCount(0, EP_GOOD) >= 3; }, 10s));
  size_t resets = 0;
  for (const auto& l : log_.lines()) {
    resets += l.find("ERROR veskproxy c.Read host:127.0.0.2 read tcp ") != std::string::npos &&
              l.find(": read: connection reset by peer") != std::string::npos;
  }
  EXPECT_GE(resets, 1u);
}

// Hosts take the endpoint forms: a port of their own (the configured one is only the
// default) and a scheme, which Select keeps. A host that does not parse is never good.
TEST_F(VeskProxyTest, HostsInEndpointFormsAreCheckedOnTheirOwnPort) {
  Listener live("127.0.0.3", 0, Listener::kHold);
  Listener probe("127.0.0.2", 0, Listener::kHold);  // only to find a free port
  auto proxy = Make(probe.port());
  const int port = live.port();
  proxy->init({fmt::format("127.0.0.3:{}", port), fmt::format("HTTPS://127.0.0.3:{}/", port),
               "127.0.0.3:bad"});
  EXPECT_EQ(proxy->stat(0), EP_GOOD);
  EXPECT_EQ(proxy->stat(1), EP_GOOD);
  EXPECT_EQ(proxy->stat(2), EP_BAD);
  std::set<std::string> chosen;
  for (int i = 0; i < 50; ++i) chosen.insert(proxy->Select().value_or("none"));
  EXPECT_EQ(chosen, (std::set<std::string>{fmt::format("http://127.0.0.3:{}", port),
                                           fmt::format("https://127.0.0.3:{}", port)}));
  EXPECT_GE(Lines("veskproxy dial host:127.0.0.3:bad, dial tcp: address 127.0.0.3:bad: endpoint"),
            1u);
}

}  // namespace
}  // namespace veskfs

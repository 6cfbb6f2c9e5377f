#include "storage/vesk_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/logger.h"
#include "storage/shared_rand.h"
#include "zorb/endpoint.h"

namespace veskfs {

namespace {

constexpr auto kPause = std::chrono::milliseconds(500);
constexpr auto kLogPeriod = std::chrono::seconds(10);
constexpr int kProbes = 10;

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string AddrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    port = ntohs(in->sin_port);
    return fmt::format("{}:{}", ip, port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
  port = ntohs(in6->sin6_port);
  return fmt::format("[{}]:{}", ip, port);
}

long long MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : left.count();
}

}  // namespace

VeskProxy::VeskProxy() : VeskProxy(Options{}) {}

VeskProxy::VeskProxy(Options options)
    : options_(std::move(options)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

VeskProxy::~VeskProxy() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true);
  }
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  cv_.notify_all();
  for (std::thread& t : tasks_) t.join();
  close(wakeFd_);
}

void VeskProxy::init(const std::vector<std::string>& hosts) {
  for (size_t i = 0; i < hosts.size(); ++i) es.push_back(std::make_unique<endpoint>());
  for (size_t i = 0; i < hosts.size(); ++i) set(*es[i], hosts[i]);
  tasks_.emplace_back([this] { perf(); });
}

void VeskProxy::set(endpoint& e, const std::string& host) {
  e.host = host;
  // A host that does not parse keeps its text and fails every dial, naming it.
  Result<zorb::Endpoint> ep = zorb::ParseEndpoint(host);
  if (ep.ok()) {
    if (host.find("://") == std::string::npos && options_.tls) ep.value.scheme = "https";
    e.scheme = ep.value.scheme;
    std::string port = !ep.value.port.empty() ? ep.value.port
                       : options_.port > 0    ? std::to_string(options_.port)
                                              : std::to_string(ep.value.Port());
    e.addr = ep.value.host + ":" + port;
    e.name = ep.value.ip && ep.value.host.starts_with('[')
                 ? ep.value.host.substr(1, ep.value.host.size() - 2)
                 : ep.value.host;
  }
  e.stat.store(EP_GOOD);
  check(e, true);
  tasks_.emplace_back([this, &e] { check(e, false); });
}

void VeskProxy::setStat(endpoint& e, EP_STAT s) {
  e.stat.store(s);
  (s == EP_BAD ? e.bad : e.good).fetch_add(1);
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

uint64_t VeskProxy::setCount(size_t i, EP_STAT s) const {
  return (s == EP_BAD ? es[i]->bad : es[i]->good).load();
}

bool VeskProxy::WaitFor(const std::function<bool()>& pred, Nanos timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, pred);
}

void VeskProxy::pause(Nanos d) {
  if (options_.sleep) {
    options_.sleep(d);
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

int VeskProxy::dial(const endpoint& e, std::string& err) {
  if (e.addr.empty()) {
    err = fmt::format("dial tcp: address {}: {}", e.host, zorb::ParseEndpoint(e.host).err);
    return -1;
  }
  const std::string& name = e.name;
  const std::string port = e.addr.substr(e.addr.rfind(':') + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(name.c_str(), port.c_str(), &hints, &list); rc != 0) {
    err = fmt::format("dial tcp: lookup {}: {}", name, gai_strerror(rc));
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.connectTimeout;
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr && fd < 0 && !stopping(); ai = ai->ai_next) {
    const std::string target = AddrText(ai->ai_addr);
    int s = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      err = fmt::format("dial tcp {}: socket: {}", target, ErrnoText(errno));
      continue;
    }
    int on = 1;
    int secs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(options_.keepAlive).count());
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    int rc = connect(s, ai->ai_addr, ai->ai_addrlen);
    int soerr = rc == 0 ? 0 : errno;
    if (soerr == EINPROGRESS) {
      pollfd fds[2] = {{s, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
      int n = poll(fds, 2, static_cast<int>(MillisLeft(deadline)));
      if (n == 0) {
        soerr = ETIMEDOUT;
      } else if (fds[1].revents != 0) {
        soerr = ECANCELED;
      } else {
        socklen_t len = sizeof soerr;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len);
      }
    }
    if (soerr == 0) {
      fd = s;
    } else {
      close(s);
      err = soerr == ETIMEDOUT ? fmt::format("dial tcp {}: i/o timeout", target)
                               : fmt::format("dial tcp {}: connect: {}", target, ErrnoText(soerr));
    }
  }
  freeaddrinfo(list);
  return fd;
}

long VeskProxy::probe(int fd, std::string& err) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR) {
      err = fmt::format("poll: {}", ErrnoText(errno));
      return -1;
    }
  }
  if (fds[1].revents != 0) {
    err = "stopping";
    return -1;
  }
  char buf[4];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return n;
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  int e = errno;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl);
  std::string from = AddrText(reinterpret_cast<sockaddr*>(&local));
  std::string to =
      pl > 0 && peer.ss_family != 0 ? AddrText(reinterpret_cast<sockaddr*>(&peer)) : "?";
  err = fmt::format("read tcp {}->{}: read: {}", from, to, ErrnoText(e));
  return -1;
}

void VeskProxy::check(endpoint& e, bool onlyOnce) {
  while (!stopping()) {
    std::string err;
    int fd = dial(e, err);
    if (fd < 0) {
      if (stopping()) return;
      LOG_ERROR("veskproxy dial host:{}, {}", e.host, err);
      setStat(e, EP_BAD);
      if (onlyOnce) return;
      pause(kPause);
      continue;
    }
    setStat(e, EP_GOOD);
    if (onlyOnce) {
      close(fd);
      return;
    }
    // Nothing is ever written: the reads wait for the host to close the connection or for
    // the keep-alive probes to find it dead.
    for (int i = 0; i < kProbes && !stopping(); ++i) {
      long n = probe(fd, err);
      if (stopping()) break;
      if (n < 0) {
        LOG_ERROR("veskproxy c.Read host:{} {}", e.host, err);
        setStat(e, EP_BAD);
        break;
      }
      if (n == 0) {
        LOG_DEBUG("veskproxy c.Read host:{} EOF, but prove that this node is reachable", e.host);
      }
      pause(kPause);
    }
    close(fd);
    pause(kPause);
  }
}

void VeskProxy::logStates() const {
  for (size_t i = 0; i < es.size(); ++i) {
    if (es[i]->stat.load() == EP_BAD) {
      LOG_INFO("No.{} veskproxy host:{} is BAD", i, es[i]->host);
    } else {
      LOG_DEBUG("No.{} veskproxy host:{} is GOOD", i, es[i]->host);
    }
  }
}

void VeskProxy::perf() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!cv_.wait_for(lock, kLogPeriod, [this] { return stop_.load(); })) {
    lock.unlock();
    logStates();
    lock.lock();
  }
}

std::optional<std::string> VeskProxy::Select() {
  const size_t n = es.size();
  if (n == 0) return std::nullopt;
  SharedRandSeed(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()));
  const size_t start = (SharedRandIntn(n) + 1) % n;
  for (size_t k = 0; k < n; ++k) {
    const endpoint& e = *es[(start + k) % n];
    if (e.stat.load() != EP_GOOD) continue;
    // The port is always written: libcurl takes 1080 for a proxy without one.
    return e.scheme + "://" + e.addr;
  }
  return std::nullopt;
}

}  // namespace veskfs

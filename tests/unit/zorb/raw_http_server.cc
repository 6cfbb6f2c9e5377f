#include "unit/zorb/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace veskfs::zorb::testing {
namespace {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Render(const RawReply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : reply.headers) {
    if (strcasecmp(name.c_str(), "Content-Length") == 0) hasLength = true;
    out += name + ": " + value + "\r\n";
  }
  if (!hasLength) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (reply.close) out += "Connection: close\r\n";
  out += "\r\n";
  return out + reply.body;
}

}  // namespace

std::string RawRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::string();
}

bool RawRequest::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> RawRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

RawHttpServer::RawHttpServer(Handler handler) : handler_(std::move(handler)) {
  int fd4 = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a4);
  if (::bind(fd4, reinterpret_cast<sockaddr*>(&a4), sizeof(a4)) != 0 || ::listen(fd4, 128) != 0 ||
      ::getsockname(fd4, reinterpret_cast<sockaddr*>(&a4), &len) != 0) {
    throw std::runtime_error("raw server: cannot listen");
  }
  port_ = ntohs(a4.sin_port);
  listeners_.push_back(fd4);
  // The same port on ::1 too, so "bkt.localhost" works whichever family curl tries first.
  int fd6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  a6.sin6_port = htons(static_cast<uint16_t>(port_));
  int one = 1;
  ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  if (fd6 >= 0 && ::bind(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof(a6)) == 0 &&
      ::listen(fd6, 128) == 0) {
    listeners_.push_back(fd6);
  } else if (fd6 >= 0) {
    ::close(fd6);
  }
  for (int fd : listeners_) acceptors_.emplace_back([this, fd] { AcceptLoop(fd); });
}

RawHttpServer::~RawHttpServer() { Stop(); }

void RawHttpServer::Stop() {
  if (stopping_.exchange(true)) return;
  for (int fd : listeners_) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : acceptors_) t.join();
  for (int fd : listeners_) ::close(fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  std::lock_guard lock(mu_);
  for (int fd : conns_) ::close(fd);
  conns_.clear();
}

void RawHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RawRequest> RawHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

RawRequest RawHttpServer::last() const {
  std::lock_guard lock(mu_);
  return requests_.empty() ? RawRequest() : requests_.back();
}

void RawHttpServer::AcceptLoop(int listener) {
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    int connection = ++connections_;
    conns_.push_back(fd);
    workers_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

void RawHttpServer::Serve(int fd, int connection) {
  std::string buf;
  char chunk[64 * 1024];
  auto fill = [&]() {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;  // the client closed; the descriptor is closed in Stop
    }
    RawRequest req;
    req.connection = connection;
    std::string_view head(buf.data(), end);
    size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      std::string_view h = head.substr(pos, next - pos);
      size_t colon = h.find(':');
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
      pos = next + 2;
    }
    buf.erase(0, end + 4);
    size_t length = 0;
    if (req.HasHeader("Content-Length")) length = std::stoul(req.Header("Content-Length"));
    while (buf.size() < length) {
      if (!fill()) return;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);

    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      handler = handler_;
    }
    RawReply reply = handler ? handler(req) : RawReply();
    if (reply.raw) {
      SendAll(fd, *reply.raw);
      ::shutdown(fd, SHUT_WR);
      return;
    }
    if (req.method == "HEAD") {
      // A HEAD reply announces the length but carries no body.
      std::string rendered = Render(reply);
      rendered.resize(rendered.size() - reply.body.size());
      if (!SendAll(fd, rendered)) return;
    } else if (!SendAll(fd, Render(reply))) {
      return;
    }
    if (reply.close) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
}

}  // namespace veskfs::zorb::testing

// A loopback HTTP/1.1 server for client tests: records every request exactly as it arrived
// (request line, header lines in order, body) and answers with scripted replies. Keeps
// connections alive and counts them, so tests can see reuse.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace veskfs::zorb::testing {

struct RawRequest {
  std::string method;
  std::string target;  // as on the request line: "/a%20b?x=1" or absolute form via a proxy
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, ...

  // First value of a header, matched without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Header names in the order received, as sent.
  std::vector<std::string> HeaderNames() const;
};

struct RawReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // close the connection after this reply
  // Bytes sent instead of the rendered reply (then `close` is implied).
  std::optional<std::string> raw;
};

class RawHttpServer {
 public:
  using Handler = std::function<RawReply(const RawRequest&)>;

  // Listens on 127.0.0.1 and ::1 with one free port. Without a handler every request gets
  // an empty 200.
  explicit RawHttpServer(Handler handler = nullptr);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  // "localhost:<port>": a store host whose buckets resolve to loopback (bkt.localhost).
  std::string host() const { return "localhost:" + std::to_string(port_); }

  void SetHandler(Handler handler);
  std::vector<RawRequest> requests() const;
  RawRequest last() const;
  int connections() const { return connections_.load(); }
  // Stops accepting and closes every connection; later connects are refused.
  void Stop();

 private:
  void AcceptLoop(int fd);
  void Serve(int fd, int connection);

  int port_ = 0;
  std::vector<int> listeners_;
  std::vector<std::thread> acceptors_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};

  mutable std::mutex mu_;
  Handler handler_;
  std::vector<RawRequest> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace veskfs::zorb::testing

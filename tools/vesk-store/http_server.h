// A small HTTP/1.1 server: one thread per connection, keep-alive, bodies streamed straight
// between the socket and the blobs, and the wire-level faults (reset, short body, latency,
// bandwidth) applied where the bytes move.
//
// Boost.Beast parses the request line and headers only (absolute-form targets arrive as
// sent). Bodies need a Content-Length; the connection receives them itself, in large reads,
// directly into the handler's sink, and writes replies itself, so no body is copied whole.
//
// With UseTls every connection speaks TLS (OpenSSL on the same blocking socket, so the
// thread-per-connection design and the body streaming stay as they are).
//
// Thread safety: UseTls, Listen and Start before serving; Stop from any one thread. Handlers
// run on the connection threads, many at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blob.h"
#include "common/error.h"
#include "faults.h"

namespace veskfs::store {

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, in order
  uint64_t content_length = 0;
  bool chunked = false;
  bool keep_alive = true;
  bool expect_continue = false;

  // The first value of a header (name in any letter case), or empty.
  std::string_view Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<const Blob> blob;  // when set, `length` bytes of it from `offset` are the body
  uint64_t offset = 0;
  uint64_t length = 0;
  bool close = false;

  uint64_t body_size() const { return blob ? length : body.size(); }
};

// An error reply with the JSON body {"Code", "Message", "Resource"}.
HttpResponse ErrorReply(int status, std::string_view code, std::string_view message,
                        std::string_view resource = {});
// A reply with that status and no body.
HttpResponse StatusReply(int status);

class Connection;

// One request being served, handed to the handler. Used by its connection's thread only.
class Exchange {
 public:
  Exchange(Connection& conn, const HttpRequest& request) : conn_(conn), request_(request) {}

  const HttpRequest& request() const { return request_; }
  // Receives the whole body into `sink`, after "100 Continue" when the client waits for it.
  // An error leaves the connection unusable; it is closed after the reply.
  Error ReadBody(BodySink& sink);
  Error DiscardBody();
  // The body as text; an error when it is longer than `limit`.
  Result<std::string> ReadBodyText(size_t limit);
  bool body_done() const { return body_read_ == request_.content_length; }

  // Waits the planned latency now; reset, short and bandwidth act on the bodies.
  void Apply(const FaultPlan& plan);
  const FaultPlan& plan() const { return plan_; }

  // The operation name for the counters and the log; empty for requests not counted.
  void set_operation(std::string_view op) { operation_ = op; }
  std::string_view operation() const { return operation_; }

 private:
  friend class Connection;
  Connection& conn_;
  const HttpRequest& request_;
  FaultPlan plan_;
  std::string operation_;
  uint64_t body_read_ = 0;
  bool continue_sent_ = false;
  bool broken_ = false;  // the body was cut off; the connection cannot go on
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(Exchange&)>;
  // Called for each request once its reply is ready and before it is written, with the
  // status to be sent (0 when a reset cuts the exchange), and the time taken so far: for
  // the counters and the log.
  using Done = std::function<void(const Exchange&, int status, std::chrono::microseconds)>;

  struct Options {
    std::chrono::milliseconds idle_timeout{120000};
    std::chrono::milliseconds stop_grace{3000};  // for requests in progress at Stop
  };

  HttpServer(Handler handler, Done done, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves TLS 1.2 or later with the PEM certificate chain and private key; an unreadable
  // or mismatched pair fails naming the file.
  Error UseTls(const std::string& certFile, const std::string& keyFile);
  // Binds "host:port" (port 0 picks a free one); returns the bound "address:port".
  Result<std::string> Listen(const std::string& address);
  void Start();
  // Stops accepting, lets requests in progress finish within the grace time, then closes
  // every connection and waits for their threads.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veskfs::store

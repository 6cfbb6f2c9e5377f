// The HTTP/1.1 client every store request goes through, on libcurl.
//
// One HttpClient serves the whole process. libcurl does not support a connection cache
// shared through CURLSH by concurrent threads (CURL_LOCK_DATA_CONNECT: documented as
// unsupported, known to crash), so the client keeps a pool of transfer handles (a multi
// handle with one easy handle), each with its own small connection cache and used by one
// thread at a time; a sending thread takes the most recently used handle, so kept-alive
// connections are reused under load, and gives it back when the reply is finished. DNS
// results are shared by all handles through CURLSH.
//
// A reply is handed back as soon as its headers have arrived; its body is pulled by the
// reading thread straight into the caller's buffer (HttpResponse::Read), which drives the
// transfer itself: nothing is buffered beyond one network read.
//
// The wire form is exactly the request's: the client adds only "Host" and "Content-Length"
// (from the body), and suppresses libcurl's own "Accept" and "Expect: 100-continue".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "zorb/context.h"
#include "zorb/header.h"

namespace veskfs::zorb {

// What to send. The body is borrowed: its bytes must stay valid until the response is closed
// (TakeBody hands a string over instead). "Host", "Content-Length" and "Transfer-Encoding"
// in `header` are ignored: the client sets them.
struct HttpRequest {
  std::string method;
  std::string url;  // absolute and already encoded; sent as it is
  Header header;
  std::string_view body;
  std::shared_ptr<const std::string> owned_body;

  void SetBody(std::string_view bytes) {
    owned_body.reset();
    body = bytes;
  }
  void TakeBody(std::string bytes) {
    owned_body = std::make_shared<const std::string>(std::move(bytes));
    body = *owned_body;
  }
};

// A request for method and url, checked as the HTTP layer would before sending: a URL that
// does not parse fails with "parse \"<url>\": <reason>".
Result<HttpRequest> NewHttpRequest(std::string method, std::string url);

// "scheme://host:port" of an absolute URL, the port filled in from the scheme (80 for http,
// 443 for https) when the URL names none: the unit connections are pooled and counted by,
// and a proxy address libcurl reads the same way (it would take 1080 for a bare host).
std::string Origin(std::string_view url);

// The error of a request ended by HttpClient::CancelInFlight (a shared value, compared by
// identity).
extern const Error ErrRequestCancelled;

namespace detail {
class Transfer;
}

// A reply whose headers have arrived. Owned by one thread at a time; the body is read by
// the owner. Closing (or destroying) it ends the transfer: a body read to its end returns
// the connection to the pool, a body left unread closes the connection.
class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status() const { return status_; }
  const std::string& proto() const { return proto_; }  // "HTTP/1.1"
  const Header& header() const { return header_; }
  // "Content-Length" as a number; -1 when absent or not a decimal number.
  int64_t content_length() const { return contentLength_; }

  // Reads up to n bytes of the body into buf. Returns fewer than n only at the end of the
  // body (0 when nothing is left). A transfer that fails or is cut short returns its error.
  Result<size_t> Read(char* buf, size_t n);
  // Reads the rest of the body into *out, replacing its contents.
  Error ReadAll(std::string* out);
  // Ends the transfer; idempotent. Later reads return 0.
  void Close();

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<detail::Transfer> transfer);

  int status_ = 0;
  std::string proto_;
  Header header_;
  int64_t contentLength_ = -1;
  std::unique_ptr<detail::Transfer> transfer_;
};

// The per-request proxy choice: an address such as "http://host:80" sends the request
// through that forward proxy (absolute-form request line, "Host" naming the target); an
// https request is instead connected to that address's host and port directly, its TLS
// handshake, certificate check and "Host" naming the URL's host. nullopt sends it directly.
// Called on the sending thread for every request.
using ProxyFunc = std::function<std::optional<std::string>(const HttpRequest&)>;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds tcp_keepalive{30};  // idle time and probe interval
  std::chrono::seconds idle_conn_timeout{90};
  std::chrono::milliseconds expect_continue_timeout{10000};  // when a request asks for it
  // A transfer that moves no byte (request, reply headers or body) for this long while its
  // owner waits on it is cut, as a transport error; 0 never cuts.
  std::chrono::milliseconds stall_timeout{30000};
  int max_conns_per_host = 2048;  // requests in flight per target (or proxy); 0: no limit
  int max_idle_conns = 2048;      // idle transfer handles kept, each with its connections
  long buffer_size = 512 * 1024;
  // https always verifies the peer's certificate and host name, against this PEM bundle when
  // set, else against the system's CA store.
  std::string ca_file;
};

// Whether a transport error is a certificate that did not verify (or a CA bundle that could
// not be read): a problem of the setup that no retry mends. Such errors read
// "<Method> \"<url>\": TLS certificate of <host:port> not accepted: <libcurl's reason>".
bool IsCertificateError(const Error& err);

// HttpClient: safe for concurrent use from any number of threads. Create it with New and
// share it; responses keep it alive while they are open.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static std::shared_ptr<HttpClient> New(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Installs the proxy choice for all later requests. Without one, libcurl's environment
  // variables (http_proxy, no_proxy) apply.
  void SetProxy(ProxyFunc proxy);

  // Sends the request and returns when the reply's headers have arrived, or the transport
  // error ("<Method> \"<url>\": <reason>"), or the context's error when it was cancelled.
  Result<std::unique_ptr<HttpResponse>> Do(const HttpRequest& req, const Context& ctx);

  // Ends, with ErrRequestCancelled, the transfers in progress now that have waited on the
  // store with no byte moving for `quiet` (at once, or once they have); later requests go
  // out as usual. A volume being unmounted must not wait on a stalled store, nor fail the
  // requests of a volume that is busy for other reasons and answers in milliseconds.
  void CancelInFlight(std::chrono::milliseconds quiet = std::chrono::seconds(2)) {
    cancelQuiet_.store(quiet.count());
    cancels_.fetch_add(1);
  }

  struct Stats {
    uint64_t requests = 0;  // requests sent
    uint64_t connects = 0;  // new connections opened for them
    size_t idle_handles = 0;
  };
  Stats stats() const;
  const HttpClientOptions& options() const { return options_; }

 private:
  struct Slot;
  friend class detail::Transfer;
  explicit HttpClient(HttpClientOptions options);

  std::unique_ptr<Slot> AcquireSlot();
  void ReleaseSlot(std::unique_ptr<Slot> slot, uint64_t connects);
  void AcquirePermit(const std::string& target);
  void ReleasePermit(const std::string& target);
  ProxyFunc proxy() const;

  const HttpClientOptions options_;
  std::atomic<uint64_t> cancels_{0};     // CancelInFlight calls so far
  std::atomic<int64_t> cancelQuiet_{0};  // ms: the last CancelInFlight's quiet time
  void* share_ = nullptr;                // CURLSH*, DNS cache; outlives every slot
  std::mutex shareLocks_[8];

  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Slot>> idle_;  // GUARDED_BY(mu_); most recently used at the back
  std::shared_ptr<const ProxyFunc> proxy_;  // GUARDED_BY(mu_)
  uint64_t requests_ = 0;                   // GUARDED_BY(mu_)
  uint64_t connects_ = 0;                   // GUARDED_BY(mu_)

  std::mutex permitMu_;  // leaf lock
  std::condition_variable permitCv_;
  std::map<std::string, int> inflight_;  // GUARDED_BY(permitMu_)
};

}  // namespace veskfs::zorb

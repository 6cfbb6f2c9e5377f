/*
 * Serves HTTP over plain or TLS sockets with blocking I/O, and can damage an exchange on purpose
 * according to a fault plan. Each listener's acceptor thread hands every accepted socket to a
 * Connection on a thread of its own, whose Run loop parses a header, calls the handler with an
 * Exchange, reports to the done callback and writes the reply. The handler pulls the body through
 * the Exchange, which forwards to the Connection; both directions use the plan, byte count and
 * broken flag kept there. One server mutex guards the stopping flag and the connection table,
 * through which Stop wakes the connections and waits for them.
 */
#include "http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "log.h"
#include "wire.h"

namespace veskfs::store {
namespace http = boost::beast::http;

namespace {

constexpr size_t kMaxRead = 4 << 20;  // one receive into a body window, one send
constexpr size_t kHeaderLimit = 64 << 10;
constexpr uint64_t kDrainLimit = 1 << 20;  // unread bodies up to this are read and dropped
constexpr size_t kTlsRecord = 16 << 10;    // replies up to this go out as one TLS record

// The oldest entry of this thread's OpenSSL error queue, which is then cleared.
std::string TlsErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The remainder goes into microseconds: 1500 ms becomes 1 s and 500000 us.
timeval TimeVal(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000),
                 static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {200, "OK"},
    {204, "No Content"},
    {206, "Partial Content"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {409, "Conflict"},
    {411, "Length Required"},
    {416, "Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

// Empty for codes without a phrase here, which HTTP allows.
std::string_view Reason(int status) {
  for (auto [code, text] : kReasons) {
    if (code == status) return text;
  }
  return "";
}

// Paces a body to a byte rate; no-op without a cap.
class Throttle {
 public:
  explicit Throttle(int64_t bytes_per_sec) : rate_(bytes_per_sec) {}
  // Limits a piece to about a twentieth of a second of traffic, so a capped body flows steadily.
  // At 100000 bytes/s a piece is at most 5001 bytes; at 10 bytes/s it is 1, which still makes
  // progress.
  size_t Chunk(size_t want) const {
    if (rate_ <= 0) return want;
    return std::max<size_t>(1, std::min<size_t>({want, 65536, size_t(rate_ / 20 + 1)}));
  }
  // Waits until `n` more bytes fit the rate: after receiving them, or before sending them.
  void Pace(size_t n) {
    if (rate_ <= 0) return;
    sent_ += n;
    // Computed from the total since construction, so late wake-ups do not add up: at 100000
    // bytes/s, byte 50000 is due 500 ms after the start.
    auto due = start_ + std::chrono::microseconds(sent_ * 1000000 / rate_);
    std::this_thread::sleep_until(due);
  }

 private:
  const int64_t rate_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  uint64_t sent_ = 0;
};

// Where a cut body stops: `after_bytes`, or half the body.
uint64_t CutPoint(const FaultPlan& plan, uint64_t length) {
  // For a body of 1000 bytes, -1 gives 500, 300 gives 300, and 5000 gives 1000, which cuts
  // nothing.
  return plan.after_bytes >= 0 ? std::min<uint64_t>(plan.after_bytes, length) : length / 2;
}

class DiscardSink : public BodySink {
 public:
  Result<std::span<char>> Window(size_t want) override {
    return {std::span<char>(buf_, std::min(want, sizeof buf_)), {}};
  }
  Error Commit(size_t) override { return {}; }

 private:
  char buf_[65536];
};

class StringSink : public BodySink {
 public:
  explicit StringSink(size_t size) { text_.resize(size); }
  Result<std::span<char>> Window(size_t want) override {
    // Windows shrink as `pos_` nears the size given at construction, so nothing is written past
    // the text.
    return {std::span<char>(text_.data() + pos_, std::min(want, text_.size() - pos_)), {}};
  }
  Error Commit(size_t n) override {
    pos_ += n;
    return {};
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
  size_t pos_ = 0;
};

}  // namespace

HttpResponse ErrorReply(int status, std::string_view code, std::string_view message,
                        std::string_view resource) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  nlohmann::json j{{"Code", code}, {"Message", message}};
  if (!resource.empty()) j["Resource"] = resource;
  // Messages and resources can hold bytes that are not valid UTF-8; without the replace handler,
  // dump would throw on them.
  r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

HttpResponse StatusReply(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

namespace {

bool SameName(std::string_view a, std::string_view b) {
  // Sizes are compared first because strncasecmp alone would accept a mere prefix, and the views
  // need not end in a null byte.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The view points into `headers`, so it lasts no longer than they do. A missing header and an
// empty one look alike here; Has tells them apart.
std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) return v;
  }
  return {};
}

bool HttpRequest::Has(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) return true;
  }
  return false;
}

struct HttpServer::Impl {
  ~Impl() { SSL_CTX_free(tls); }

  Handler handler;
  Done done;
  Options options;
  SSL_CTX* tls = nullptr;  // set before Start; every connection then speaks TLS
  std::vector<int> listeners;
  std::vector<std::thread> acceptors;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;                     // guarded by mu
  // The keys do not own: each Connection belongs to its thread's lambda. Run erases the entry
  // before it closes the socket, so any key found under the lock is still usable.
  std::map<Connection*, std::thread> conns;  // guarded by mu
  // Threads of connections that ended, joined by the acceptors and by Stop, so that no
  // thread is still exiting when the process tears down its libraries.
  std::vector<std::thread> finished;  // guarded by mu

  void Accept(int listen_fd);
  void JoinFinished();
};

// One client connection. Only its own thread uses it, except that Stop reads `fd_` and
// `idle_` under the server's lock to wake it.
class Connection {
 public:
  Connection(int fd, HttpServer::Impl& server) : fd_(fd), server_(server) {}

  void Run();

  // A receive of up to n bytes, waiting at most the idle time-out. 0 at end of stream.
  Result<size_t> Recv(char* p, size_t n);
  Error SendAll(std::string_view a, std::string_view b = {});
  Error ReadBody(Exchange& ex, BodySink& sink);
  void Reset();
  int fd() const { return fd_; }
  bool idle() const { return idle_; }  // under server mu

 private:
  enum class HeaderResult { kOk, kClosed, kBad };
  // The server side of the TLS handshake, bounded by the idle time-out.
  bool StartTls();
  Result<size_t> TlsRecv(char* p, size_t n);
  Error TlsSend(std::string_view a, std::string_view b);
  HeaderResult ReadHeader(HttpRequest* req);
  // Writes the reply; false when the connection must not be used again.
  bool Write(Exchange& ex, HttpResponse& resp);
  void LingeringClose();
  bool SetIdle(bool idle);  // false when the server is stopping
  // Sends nothing for `ms`; false when the client left or the server stops meanwhile.
  bool Stall(int64_t ms);

  const int fd_;
  HttpServer::Impl& server_;
  boost::beast::flat_buffer buf_;
  // Starts true so that Stop can also wake a connection that is still in its TLS handshake.
  bool idle_ = true;  // guarded by server mu
  bool reset_ = false;
  SSL* ssl_ = nullptr;  // after a completed handshake
};

// Sets `ssl_` only on success, which switches Recv and SendAll to TLS. On failure it frees the
// object itself, and Run goes straight to its clean-up.
bool Connection::StartTls() {
  SSL* ssl = SSL_new(server_.tls);
  if (ssl == nullptr || SSL_set_fd(ssl, fd_) != 1) {
    STORE_ERROR("TLS: {}", TlsErrorText());
    SSL_free(ssl);
    return false;
  }
  // Blocking calls from here on; a client that never finishes the handshake times out.
  timeval limit = TimeVal(server_.options.idle_timeout), none{};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ERR_clear_error();
  int rc = SSL_accept(ssl);
  // Zero means no time-out: later receives are bounded by the poll in Recv instead.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  if (rc != 1) {
    // Health checks that connect and never speak end here too: not worth more than debug.
    STORE_DEBUG("TLS handshake: {}", TlsErrorText());
    SSL_free(ssl);
    return false;
  }
  ssl_ = ssl;
  return true;
}

Result<size_t> Connection::TlsRecv(char* p, size_t n) {
  for (;;) {
    // SSL_get_error also consults the thread's error queue, so an entry left by an earlier call
    // would distort the verdict on this one.
    ERR_clear_error();
    int got = SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (got > 0) return {static_cast<size_t>(got), {}};
    int e = SSL_get_error(ssl_, got);
    if (e == SSL_ERROR_ZERO_RETURN) return {0, {}};
    if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    if (e == SSL_ERROR_SYSCALL) return {0, Error::Format("recv: {}", std::strerror(errno))};
    return {0, Error::Format("TLS: {}", TlsErrorText())};
  }
}

Error Connection::TlsSend(std::string_view a, std::string_view b) {
  std::string joined;
  // Each SSL_write makes at least one record, so a small reply is joined first. With a 300-byte
  // header, a body of 16084 bytes still fits the limit of 16384; one byte more and the two go out
  // separately.
  if (!a.empty() && !b.empty() && a.size() + b.size() <= kTlsRecord) {
    joined.reserve(a.size() + b.size());
    joined.append(a).append(b);
    a = joined;
    b = {};
  }
  for (std::string_view piece : {a, b}) {
    while (!piece.empty()) {
      ERR_clear_error();
      int n =
          SSL_write(ssl_, piece.data(), static_cast<int>(std::min<size_t>(piece.size(), INT_MAX)));
      if (n <= 0) {
        if (SSL_get_error(ssl_, n) == SSL_ERROR_SYSCALL) {
          return Error::Format("send: {}", std::strerror(errno));
        }
        return Error::Format("TLS: {}", TlsErrorText());
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
  }
  return {};
}

bool Connection::SetIdle(bool idle) {
  // The flag and `stopping` are handled under one lock: either Stop finds the connection idle and
  // wakes it, or the caller learns that the server is stopping.
  std::lock_guard lock(server_.mu);
  idle_ = idle;
  return !server_.stopping;
}

Result<size_t> Connection::Recv(char* p, size_t n) {
  for (;;) {
    // Bytes already decrypted need no wait on the socket.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd pfd{fd_, POLLIN, 0};
      int r = poll(&pfd, 1, static_cast<int>(server_.options.idle_timeout.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return {0, Error::New("idle time-out")};
    }
    if (ssl_) return TlsRecv(p, n);
    ssize_t got = recv(fd_, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {0, Error::Format("recv: {}", std::strerror(errno))};
    return {static_cast<size_t>(got), {}};
  }
}

Error Connection::SendAll(std::string_view a, std::string_view b) {
  if (ssl_) return TlsSend(a, b);
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  int first = 0;
  while (first < 2) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = 2 - first;
    // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE, which ends the
    // process by default.
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Format("send: {}", std::strerror(errno));
    // A partial send is charged to the pieces in order. With pieces of 200 and 1000 bytes and 500
    // sent, the first is finished and the second goes on from its byte 300.
    for (size_t left = n; left > 0;) {
      size_t take = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      left -= take;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return {};
}

void Connection::Reset() {
  // Lingering for zero seconds makes the later close discard unsent data and send a TCP reset
  // instead of an orderly end.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  reset_ = true;
}

// Bytes beyond the header stay in `buf_`, where ReadBody takes them as the start of the body, or
// the next ReadHeader as a following request.
Connection::HeaderResult Connection::ReadHeader(HttpRequest* req) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  // The parser checks Content-Length against its own limit even though it never gets the body; the
  // default would turn large uploads away.
  parser.body_limit(std::numeric_limits<uint64_t>::max());
  for (;;) {
    if (buf_.size() > 0) {
      boost::beast::error_code ec;
      size_t used = parser.put(buf_.data(), ec);
      buf_.consume(used);
      if (parser.is_header_done()) break;
      // need_more means the header is still incomplete: unconsumed bytes stay in the buffer and
      // are offered again after the next receive.
      if (ec && ec != http::error::need_more) return HeaderResult::kBad;
    }
    auto space = buf_.prepare(65536);
    auto got = Recv(static_cast<char*>(space.data()), space.size());
    if (!got.ok() || got.value == 0) return HeaderResult::kClosed;
    // The first bytes make the connection busy, so Stop grants it the grace time. If the server is
    // stopping already, the unfinished request is dropped.
    if (!SetIdle(false)) return HeaderResult::kClosed;
    buf_.commit(got.value);
  }
  auto& m = parser.get();
  req->method = std::string(m.method_string());
  req->target = std::string(m.target());
  for (const auto& f : m) {
    auto name = f.name_string();
    req->headers.emplace_back(CanonicalHeaderName(std::string_view(name.data(), name.size())),
                              std::string(f.value()));
  }
  // Without a Content-Length the body counts as empty, so body_done holds from the start.
  req->content_length = parser.content_length().value_or(0);
  req->chunked = parser.chunked();
  req->keep_alive = parser.keep_alive();
  std::string expect(req->Header("Expect"));
  for (char& c : expect) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  req->expect_continue = expect == "100-continue";
  return HeaderResult::kOk;
}

// Resumes at `body_read_`, so a call after the complete body returns success at once. Every
// failure sets `broken_`, because the stream is then no longer at a request boundary and the
// connection cannot be reused.
Error Connection::ReadBody(Exchange& ex, BodySink& sink) {
  const HttpRequest& req = ex.request_;
  if (ex.broken_) return Error::New("body already cut off");
  if (req.expect_continue && !ex.continue_sent_ && ex.body_read_ < req.content_length) {
    ex.continue_sent_ = true;
    if (Error e = SendAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      ex.broken_ = true;
      return e;
    }
  }
  const FaultPlan& plan = ex.plan_;
  // A planned reset also hits the request body: with 1000 bytes and a negative `after_bytes`, the
  // connection is reset once 500 have arrived. If the cut equals the length, the loop ends first
  // and the body is received whole.
  uint64_t cut = plan.reset ? CutPoint(plan, req.content_length) : UINT64_MAX;
  Throttle throttle(plan.bytes_per_sec);
  while (ex.body_read_ < req.content_length) {
    if (ex.body_read_ >= cut) {
      ex.broken_ = true;
      Reset();
      return Error::New("connection reset by fault");
    }
    // `cut` is above `body_read_` here, so the subtraction cannot wrap and the pieces stop exactly
    // at the cut.
    size_t want =
        std::min<uint64_t>({req.content_length - ex.body_read_, kMaxRead, cut - ex.body_read_});
    want = throttle.Chunk(want);
    auto window = sink.Window(want);
    if (!window.ok()) {
      ex.broken_ = true;
      return window.err;
    }
    size_t n;
    // Body bytes that came in with the header go first. `want` never exceeds what is left of the
    // body, so a window no larger than that leaves a following request in the buffer.
    if (buf_.size() > 0) {
      n = std::min(buf_.size(), window.value.size());
      std::memcpy(window.value.data(), buf_.data().data(), n);
      buf_.consume(n);
    } else {
      auto got = Recv(window.value.data(), window.value.size());
      if (!got.ok() || got.value == 0) {
        ex.broken_ = true;
        return got.ok() ? Error::New("client closed the connection mid-body") : got.err;
      }
      n = got.value;
    }
    // Sleeping between receives lets the socket buffer fill, and TCP flow control then slows the
    // client down.
    throttle.Pace(n);
    ex.body_read_ += n;
    if (Error e = sink.Commit(n)) {
      ex.broken_ = true;
      return e;
    }
  }
  return {};
}

bool Connection::Stall(int64_t ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      std::lock_guard lock(server_.mu);
      if (server_.stopping) return false;
    }
    // Rounded up, since truncating would turn the last fraction of a millisecond into 0 and end
    // the stall early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // POLLIN is left out because unread input would make each poll return at once. Steps of at
    // most 100 ms let the loop notice `stopping`: a stall of 250 ms waits about 100, 100 and 50.
    pollfd pfd{fd_, POLLRDHUP, 0};
    int r = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (r > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
  }
}

void Connection::LingeringClose() {
  // Closing with unread input makes the kernel send a reset, which can destroy the reply
  // before the client reads it: stop writing, then drain what arrives for a moment.
  shutdown(fd_, SHUT_WR);
  char scratch[65536];
  // Three limits bound the drain: 2 seconds in all, 64 MiB, or 200 ms of silence.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  uint64_t drained = 0;
  while (std::chrono::steady_clock::now() < until && drained < (64u << 20)) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) break;
    ssize_t n = recv(fd_, scratch, sizeof scratch, 0);
    if (n <= 0) break;
    drained += n;
  }
}

// Decides first whether the connection can be kept, since the header must announce a close. The
// bytes then take one of two paths: a single send for a plain in-memory reply, or a loop that
// handles blobs, pacing, stalls and the flipped byte.
bool Connection::Write(Exchange& ex, HttpResponse& resp) {
  if (reset_) return false;  // nothing may follow a reset
  const HttpRequest& req = ex.request_;
  const FaultPlan& plan = ex.plan_;
  bool head = req.method == "HEAD";
  uint64_t length = resp.body_size();
  uint64_t to_send = head ? 0 : length;
  // With no body bytes to send, as for HEAD, there is no point inside the body to cut at, so a
  // planned reset takes the whole reply.
  if ((plan.reset && !ex.broken_ && to_send == 0) || plan.drop) {  // the answer is lost
    Reset();
    return false;
  }
  bool unread = !ex.body_done();
  // Draining a small rest brings the stream to the next request. A client still waiting for "100
  // Continue" may never send its body, so that one is not drained and the connection closes
  // instead.
  if (unread && !ex.broken_ && (!req.expect_continue || ex.continue_sent_) &&
      req.content_length - ex.body_read_ <= kDrainLimit) {
    unread = !ex.DiscardBody().ok();
  }
  bool keep = req.keep_alive && !resp.close && !unread && !ex.broken_ && !plan.cut_short;
  {
    std::lock_guard lock(server_.mu);
    if (server_.stopping) keep = false;
  }
  std::vector<std::pair<std::string, std::string>> fields = resp.headers;
  fields.emplace_back("Content-Length", std::to_string(length));
  fields.emplace_back("Date", HttpDate(std::time(nullptr)));
  fields.emplace_back("Server", "vesk-store");
  for (const auto& [name, value] : plan.headers) {  // a lying store: same name, other value
    // The plan can replace even Content-Length; this changes the announced length but not the
    // number of bytes sent.
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const auto& f) { return SameName(f.first, name); });
    if (it == fields.end()) {
      fields.emplace_back(name, value);
    } else {
      it->second = value;
    }
  }
  std::string h = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, Reason(resp.status));
  for (const auto& [n, v] : fields) h += fmt::format("{}: {}\r\n", n, v);
  if (!keep) h += "Connection: close\r\n";
  h += "\r\n";
  // A negative `stall_after` holds back the whole reply, header included; otherwise the pause
  // comes in the loop below.
  if (plan.stall_ms > 0 && plan.stall_after < 0 && !Stall(plan.stall_ms)) return false;

  // Content-Length was built from the full length, so a client can notice that a cut body ended
  // early.
  uint64_t cut = (plan.reset || plan.cut_short) ? CutPoint(plan, to_send) : to_send;
  // Where the body stops for a stall, and the byte a flip inverts (past the end: none).
  uint64_t stall_at = plan.stall_ms > 0 && plan.stall_after >= 0
                          ? std::min<uint64_t>(plan.stall_after, to_send)
                          : UINT64_MAX;
  // -2 means no flip, and any other negative value picks the middle: byte 500 of 1000.
  uint64_t flip_at = plan.flip_at == -2 ? UINT64_MAX
                     : plan.flip_at < 0 ? to_send / 2
                                        : static_cast<uint64_t>(plan.flip_at);
  Throttle throttle(plan.bytes_per_sec);
  bool ok = true;
  if (!resp.blob && plan.bytes_per_sec <= 0 && stall_at == UINT64_MAX && flip_at >= to_send) {
    ok = SendAll(h, std::string_view(resp.body).substr(0, cut)).ok();
  } else {
    // The header goes out with the first piece of the body: one send for small replies.
    std::unique_ptr<BlobReader> reader = resp.blob ? resp.blob->NewReader() : nullptr;
    if (cut == 0) ok = SendAll(h).ok();
    std::string flipped;
    bool header_out = cut == 0;
    for (uint64_t sent = 0; ok && sent < cut;) {
      // What precedes the stall must be sent first; with `stall_after` 0 that is the header alone.
      // Clearing `stall_at` makes the pause happen once.
      if (sent == stall_at) {
        stall_at = UINT64_MAX;
        if (!header_out) ok = SendAll(h).ok();
        header_out = true;
        if (!ok || !(ok = Stall(plan.stall_ms))) break;
      }
      // No piece crosses the stall point, so `sent` meets it exactly.
      uint64_t stop = std::min(cut, stall_at);
      size_t want = throttle.Chunk(std::min<uint64_t>(stop - sent, kMaxRead));
      std::string_view piece;
      if (reader) {
        auto r = reader->Read(resp.offset + sent, want);
        // An empty read counts as a failure, as it would never advance `sent`. The header may be
        // out already, so the connection ends instead of sending an error reply.
        if (!r.ok() || r.value.empty()) {
          STORE_ERROR("reading {} for a reply: {}", req.target, r.err);
          ok = false;
          break;
        }
        piece = r.value;
      } else {
        piece = std::string_view(resp.body).substr(sent, want);
      }
      if (flip_at >= sent && flip_at < sent + piece.size()) {
        // Changed in a copy, which leaves the blob or body as it was. With `sent` 8 and `flip_at`
        // 10, index 2 is inverted: 0x0F becomes 0xF0.
        flipped.assign(piece);
        flipped[flip_at - sent] = static_cast<char>(~flipped[flip_at - sent]);
        piece = flipped;
      }
      throttle.Pace(piece.size());
      ok = SendAll(header_out ? std::string_view() : std::string_view(h), piece).ok();
      header_out = true;
      sent += piece.size();
    }
  }
  if (!ok) return false;
  if (plan.reset && cut < to_send) {
    Reset();
    return false;
  }
  if (!keep && unread) LingeringClose();
  return keep;
}

void Connection::Run() {
  buf_.reserve(256 << 10);
  bool usable = server_.tls == nullptr || StartTls();
  while (usable) {
    // Bytes left in the buffer belong to a request that has already begun, so the connection is
    // not idle then.
    if (!SetIdle(buf_.size() == 0)) break;
    HttpRequest req;
    HeaderResult hr = ReadHeader(&req);
    if (hr == HeaderResult::kClosed) break;
    auto start = std::chrono::steady_clock::now();
    // A new Exchange per request starts the plan, the byte count and the flags afresh. It refers
    // to `req`, which must outlive it.
    Exchange ex(*this, req);
    HttpResponse resp;
    if (hr == HeaderResult::kBad) {
      resp = ErrorReply(400, "BadRequest", "malformed request");
      resp.close = true;
      ex.broken_ = true;
    } else if (req.chunked) {
      resp = ErrorReply(411, "MissingContentLength", "bodies need a Content-Length");
      resp.close = true;
      ex.broken_ = true;
    } else {
      try {
        resp = server_.handler(ex);
      } catch (const std::exception& e) {  // last resort: keep the server up, drop this one
        STORE_ERROR("{} {}: {}", req.method, req.target, e.what());
        resp = ErrorReply(500, "InternalError", e.what());
        resp.close = true;
        ex.broken_ = true;
      }
    }
    // Counted before the reply goes out, so a client holding its reply sees the count.
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    bool cut = reset_ || ex.plan_.reset || ex.plan_.drop;
    if (server_.done) server_.done(ex, cut ? 0 : resp.status, took);
    if (!Write(ex, resp)) break;
  }
  {
    std::lock_guard lock(server_.mu);
    auto it = server_.conns.find(this);
    // A thread cannot join itself, and destroying a joinable handle would terminate the process,
    // so the handle moves to `finished`. Erasing the entry does not free this object, which the
    // thread's lambda still owns.
    server_.finished.push_back(std::move(it->second));
    server_.conns.erase(it);
    server_.cv.notify_all();
  }
  if (ssl_) {
    if (!reset_) SSL_shutdown(ssl_);  // close_notify, without waiting for the peer's
    SSL_free(ssl_);
  }
  close(fd_);  // unregistered first: Stop must never shut down a number reused meanwhile
}

Error Exchange::ReadBody(BodySink& sink) { return conn_.ReadBody(*this, sink); }

Error Exchange::DiscardBody() {
  DiscardSink sink;
  return conn_.ReadBody(*this, sink);
}

Result<std::string> Exchange::ReadBodyText(size_t limit) {
  // The declared length is checked before anything is allocated, so `limit` also bounds the memory
  // used.
  if (request_.content_length > limit) {
    return {{}, Error::Format("body of {} bytes is over {}", request_.content_length, limit)};
  }
  StringSink sink(request_.content_length - body_read_);
  if (Error e = conn_.ReadBody(*this, sink)) return {{}, e};
  return {sink.Take(), {}};
}

void Exchange::Apply(const FaultPlan& plan) {
  // ReadBody and Write look at this copy when they start, so faults on the request body need Apply
  // to come before the body is read.
  plan_ = plan;
  if (plan.latency_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan.latency_ms));
}

void HttpServer::Impl::Accept(int listen_fd) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard lock(mu);
      if (stopping) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        STORE_WARN("accept: {}", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      STORE_ERROR("accept: {}", std::strerror(errno));
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    JoinFinished();
    auto conn = std::make_unique<Connection>(fd, *this);
    // Held until the thread is in the table: Run needs this lock to unregister, so it cannot look
    // for its entry before that exists.
    std::lock_guard lock(mu);
    if (stopping) {
      // Closing the socket is Run's job, and Run never starts for this connection.
      close(fd);
      continue;
    }
    Connection* c = conn.get();
    conns.emplace(c, std::thread([owned = std::move(conn)] { owned->Run(); }));
  }
}

void HttpServer::Impl::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    // Swapped out under the lock but joined after its release, so a slow join does not hold up
    // other connections.
    done.swap(finished);
  }
  for (auto& t : done) t.join();
}

HttpServer::HttpServer(Handler handler, Done done, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->done = std::move(done);
  impl_->options = options;
}

HttpServer::~HttpServer() { Stop(); }

Error HttpServer::UseTls(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Error::Format("TLS: {}", TlsErrorText());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A client that closes without close_notify has simply gone, as on a plain socket.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // On a blocking socket this lets SSL_read carry on past records without application data.
  // TlsRecv has no retry for that case and would report an error.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  // AES-128-GCM first: the cheapest of the standard suites where AES instructions exist.
  SSL_CTX_set_ciphersuites(ctx,
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                           "TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  Error err;
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    err = Error::Format("--tls-cert {}: {}", certFile, TlsErrorText());
  } else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    err = Error::Format("--tls-key {}: {}", keyFile, TlsErrorText());
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    err = Error::Format("--tls-key {}: does not match --tls-cert {}", keyFile, certFile);
  }
  if (err) {
    SSL_CTX_free(ctx);
    return err;
  }
  // Replaced only once the new context is complete, so a failed call leaves the earlier one in
  // place.
  SSL_CTX_free(impl_->tls);
  impl_->tls = ctx;
  return {};
}

Result<std::string> HttpServer::Listen(const std::string& address) {
  // The last colon separates the port, so "[::1]:80" gives host "[::1]" and port "80"; the
  // brackets are then removed for getaddrinfo.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {{}, Error::Format("{}: expected HOST:PORT", address)};
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host becomes null, which together with AI_PASSIVE yields the wildcard address.
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res)) {
    return {{}, Error::Format("{}: {}", address, gai_strerror(rc))};
  }
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  int one = 1;
  Error err;
  if (fd < 0) {
    err = Error::Format("{}: socket: {}", address, std::strerror(errno));
  } else {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
      err = Error::Format("{}: {}", address, std::strerror(errno));
    }
  }
  freeaddrinfo(res);
  if (err) {
    if (fd >= 0) close(fd);
    return {{}, err};
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the socket for its real address, as port 0 is replaced by a free one at bind.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char ip[INET6_ADDRSTRLEN] = "";
  char serv[16] = "";
  getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, ip, sizeof ip, serv, sizeof serv,
              NI_NUMERICHOST | NI_NUMERICSERV);
  impl_->listeners.push_back(fd);
  bool v6 = ss.ss_family == AF_INET6;
  return {fmt::format("{}{}{}:{}", v6 ? "[" : "", ip, v6 ? "]" : "", serv), {}};
}

void HttpServer::Start() {
  for (int fd : impl_->listeners) {
    impl_->acceptors.emplace_back([this, fd] { impl_->Accept(fd); });
  }
}

void HttpServer::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping && s.listeners.empty()) return;
    s.stopping = true;
    // Wakes the acceptors blocked in accept4; they see `stopping` and return. The sockets are
    // closed after the join, so no acceptor can use a number that has been reused.
    for (int fd : s.listeners) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : s.acceptors) t.join();
  s.acceptors.clear();
  for (int fd : s.listeners) close(fd);
  s.listeners.clear();
  std::unique_lock lock(s.mu);
  for (auto& [c, _] : s.conns) {
    // Ends the receive side only: an idle connection reads end of stream and leaves, while busy
    // ones go on to finish their reply.
    if (c->idle()) shutdown(c->fd(), SHUT_RD);
  }
  s.cv.wait_for(lock, s.options.stop_grace, [&] { return s.conns.empty(); });
  for (auto& [c, _] : s.conns) shutdown(c->fd(), SHUT_RDWR);
  // No time limit here: the Connection threads use this server's state, so it must outlast them,
  // even if a handler is slow to return.
  s.cv.wait(lock, [&] { return s.conns.empty(); });
  // JoinFinished takes the same mutex, which is not recursive.
  lock.unlock();
  s.JoinFinished();
}

}  // namespace veskfs::store

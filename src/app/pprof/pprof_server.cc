// One thread runs an io_context that serves every connection asynchronously: a CPU profile
// that runs for minutes holds a timer, not the thread, so the other pages stay available, and
// stopping is io_context::stop plus a join.
#include "app/pprof/pprof_server.h"

#include <gperftools/profiler.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/pprof/debug_pages.h"
#include "common/logger.h"

namespace veskfs {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kIoTimeout = 30s;  // per read or write; a stalled client loses its connection
constexpr int kDefaultProfileSeconds = 30;
constexpr int kMaxProfileSeconds = 300;
constexpr uint64_t kBodyLimit = 1 << 20;  // symbol lookups; thousands of addresses fit
constexpr char kTextType[] = "text/plain; charset=utf-8";

constexpr char kIndex[] = R"(<html><head><title>veskfs debug</title></head><body>
<h1>veskfs debug</h1>
<table>
<tr><td><a href="/debug/pprof/profile?seconds=30">profile</a></td><td>CPU profile in pprof format; <code>seconds</code> 1 to 300, default 30; one at a time</td></tr>
<tr><td><a href="/debug/pprof/heap">heap</a></td><td>heap sample in pprof format (empty unless started with TCMALLOC_SAMPLE_PARAMETER, e.g. 524288)</td></tr>
<tr><td><a href="/debug/pprof/threads">threads</a></td><td>threads with names and states</td></tr>
<tr><td><a href="/debug/pprof/cmdline">cmdline</a></td><td>the command line, one argument per line</td></tr>
<tr><td><a href="/debug/pprof/symbol">symbol</a></td><td>symbol lookup for pprof: POST 0x..+0x..</td></tr>
<tr><td><a href="/debug/perf">perf</a></td><td>latency counters since the last dump</td></tr>
<tr><td><a href="/metrics">metrics</a></td><td>latency counters in Prometheus text format</td></tr>
</table>
</body></html>
)";

using Request = http::request<http::string_body>;
using TextResponse = http::response<http::string_body>;

TextResponse Text(http::status status, std::string body, std::string_view type = kTextType) {
  TextResponse res{status, 11};
  res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

// The value of key in a query string ("a=1&seconds=5"); not percent-decoded, as only numbers
// are asked for.
std::optional<std::string_view> QueryParam(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
  }
  return std::nullopt;
}

std::optional<int> ParseBoundedInt(std::string_view text, int lo, int hi) {
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi)
    return std::nullopt;
  return v;
}

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> SplitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return {{}, Error::Format("address {}: missing port in address", addr)};
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']')
      return {{}, Error::Format("address {}: missing ']' in address", addr)};
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return {{}, Error::Format("address {}: too many colons in address", addr)};
  }
  if (!ParseBoundedInt(port, 0, 65535))
    return {{}, Error::Format("address {}: invalid port", addr)};
  return {{std::string(host), std::string(port)}, {}};
}

// Opens, binds and listens; on failure the acceptor is closed and the failed step named.
std::optional<std::string> Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  beast::error_code ec;
  std::string step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    // Lets a restart bind while old connections sit in TIME_WAIT; a live listener still
    // makes the bind fail.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    step = "bind";
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) {
      step = "listen";
      acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
  }
  if (!ec) return std::nullopt;
  beast::error_code ignored;
  acceptor.close(ignored);
  return step + ": " + ec.message();
}

Result<std::string> MakeTempFile() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string path = (dir / "veskfs-cpu-XXXXXX").string();
  int fd = mkstemp(path.data());
  if (fd < 0) return {{}, SysError(errno)};
  close(fd);
  return {std::move(path), {}};
}

}  // namespace

// State of the server thread. Everything but perf is used only on that thread, and by the
// destructor after the join.
struct PprofServer::Impl {
  class Session;

  explicit Impl(const Perf* p) : perf(p) {}
  void Accept();
  void Run();

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  std::thread thread;
  uint16_t port = 0;

  std::mutex perf_mu;  // held while a page reads the counters
  const Perf* perf;    // guarded by perf_mu

  std::string profile_path;  // file of the running CPU profile; empty when none runs
};

// One connection: reads requests one after another and answers each. Owned by the handlers
// of its pending operation; it ends when the connection closes or the io_context goes.
class PprofServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Impl& server)
      : stream_(std::move(socket)), timer_(server.ioc), server_(server) {}

  void Read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIoTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

 private:
  void OnRead(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      keep_alive_ = false;
      Send(Text(http::status::payload_too_large, "request body too large\n"));
      return;
    }
    if (ec) return Close();
    const Request& req = parser_->get();
    version_ = req.version();
    keep_alive_ = req.keep_alive();
    Route(req);
  }

  void Route(const Request& req) {
    std::string_view target(req.target().data(), req.target().size());
    size_t qmark = target.find('?');
    std::string_view path = target.substr(0, qmark);
    std::string_view query = qmark == std::string_view::npos ? "" : target.substr(qmark + 1);
    bool get = req.method() == http::verb::get;

    if (path == "/debug/pprof/symbol") {
      if (get) return Send(Text(http::status::ok, RenderSymbols(query)));
      if (req.method() == http::verb::post)
        return Send(Text(http::status::ok, RenderSymbols(req.body())));
      return NotAllowed("GET, POST");
    }
    if (path == "/debug/pprof/" || path == "/debug/pprof") {
      if (!get) return NotAllowed("GET");
      return Send(Text(http::status::ok, kIndex, "text/html; charset=utf-8"));
    }
    if (path == "/debug/pprof/profile") return get ? StartProfile(query) : NotAllowed("GET");
    if (path == "/debug/pprof/heap") return get ? Heap() : NotAllowed("GET");
    if (path == "/debug/pprof/threads") {
      return get ? Send(Text(http::status::ok, RenderThreads())) : NotAllowed("GET");
    }
    if (path == "/debug/pprof/cmdline") {
      return get ? Send(Text(http::status::ok, RenderCmdline())) : NotAllowed("GET");
    }
    if (path == "/debug/perf") {
      if (!get) return NotAllowed("GET");
      std::lock_guard<std::mutex> lock(server_.perf_mu);
      return Send(Text(http::status::ok, RenderPerf(server_.perf)));
    }
    if (path == "/metrics") {
      if (!get) return NotAllowed("GET");
      std::lock_guard<std::mutex> lock(server_.perf_mu);
      return Send(Text(http::status::ok, RenderMetrics(server_.perf),
                       "text/plain; version=0.0.4; charset=utf-8"));
    }
    Send(Text(http::status::not_found, "404 page not found\n"));
  }

  void NotAllowed(std::string_view allow) {
    TextResponse res = Text(http::status::method_not_allowed, "method not allowed\n");
    res.set(http::field::allow, beast::string_view(allow.data(), allow.size()));
    Send(std::move(res));
  }

  void Heap() {
    Result<std::string> sample = HeapSample();
    if (!sample.ok()) return Send(Text(http::status::not_implemented, sample.err.message() + "\n"));
    TextResponse res = Text(http::status::ok, std::move(sample.value), "application/octet-stream");
    res.set(http::field::content_disposition, "attachment; filename=\"heap\"");
    Send(std::move(res));
  }

  void StartProfile(std::string_view query) {
    int seconds = kDefaultProfileSeconds;
    if (std::optional<std::string_view> text = QueryParam(query, "seconds")) {
      std::optional<int> parsed = ParseBoundedInt(*text, 1, kMaxProfileSeconds);
      if (!parsed) {
        return Send(
            Text(http::status::bad_request,
                 fmt::format("seconds must be a whole number from 1 to {}\n", kMaxProfileSeconds)));
      }
      seconds = *parsed;
    }
    if (!server_.profile_path.empty()) {
      return Send(Text(http::status::conflict, "a CPU profile is already running\n"));
    }
    Result<std::string> path = MakeTempFile();
    if (!path.ok()) {
      return Send(Text(http::status::internal_server_error,
                       fmt::format("cannot create the profile file: {}\n", path.err)));
    }
    if (!ProfilerStart(path.value.c_str())) {
      // Someone else in the process runs the profiler (CPUPROFILE, for one).
      unlink(path.value.c_str());
      return Send(Text(http::status::conflict, "the CPU profiler is already in use\n"));
    }
    server_.profile_path = std::move(path.value);
    timer_.expires_after(std::chrono::seconds(seconds));
    timer_.async_wait(
        [self = shared_from_this()](beast::error_code ec) { self->FinishProfile(ec); });
  }

  void FinishProfile(beast::error_code ec) {
    ProfilerStop();
    std::string path = std::exchange(server_.profile_path, {});
    http::response<http::file_body> res{http::status::ok, 11};
    beast::error_code open_ec;
    res.body().open(path.c_str(), beast::file_mode::scan, open_ec);
    // The open descriptor keeps the data readable; the name is not needed any more.
    unlink(path.c_str());
    if (ec) return;
    if (open_ec) {
      return Send(Text(http::status::internal_server_error,
                       fmt::format("cannot read the profile: {}\n", open_ec.message())));
    }
    res.set(http::field::content_type, "application/octet-stream");
    res.set(http::field::content_disposition, "attachment; filename=\"profile\"");
    Send(std::move(res));
  }

  template <typename Body>
  void Send(http::response<Body>&& response) {
    auto res = std::make_shared<http::response<Body>>(std::move(response));
    res->version(version_);
    res->keep_alive(keep_alive_);
    res->set(http::field::server, "veskfs");
    res->prepare_payload();
    stream_.expires_after(kIoTimeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec || res->need_eof()) return self->Close();
                        self->Read();
                      });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  asio::steady_timer timer_;  // the CPU profile's run time
  Impl& server_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
};

void PprofServer::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      std::make_shared<Session>(std::move(socket), *this)->Read();
      Accept();
      return;
    }
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors and the like: pause, so a lasting failure does not spin the thread.
    LOG_DEBUG("pprof accept: {}", ec.message());
    accept_retry.expires_after(100ms);
    accept_retry.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec) Accept();
    });
  });
}

void PprofServer::Impl::Run() {
  pthread_setname_np(pthread_self(), "pprof");
  // A page that throws loses its connection, not the process.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      LOG_ERROR("pprof server: {}", e.what());
    }
  }
}

Result<std::unique_ptr<PprofServer>> PprofServer::Start(std::string_view addr, const Perf* perf) {
  Result<HostPort> hp = SplitHostPort(addr);
  if (!hp.ok()) return {nullptr, Error::Format("listen tcp: {}", hp.err)};

  auto impl = std::make_unique<Impl>(perf);
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto endpoints = resolver.resolve(hp.value.host, hp.value.port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return {nullptr, Error::Format("listen tcp {}: {}", addr, ec.message())};
  std::optional<std::string> failure = "no address";
  for (const auto& entry : endpoints) {
    failure = Listen(impl->acceptor, entry.endpoint());
    if (!failure) break;
  }
  if (failure) return {nullptr, Error::Format("listen tcp {}: {}", addr, *failure)};
  impl->port = impl->acceptor.local_endpoint(ec).port();
  // Profiles, the thread list and the command line are for this host's own eyes.
  if (!impl->acceptor.local_endpoint(ec).address().is_loopback()) {
    LOG_WARN(
        "pprof server listens on {}, beyond this host: anyone who reaches it can read "
        "profiles, threads and the command line",
        addr);
  }

  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Run(); });
  return {std::unique_ptr<PprofServer>(new PprofServer(std::move(impl))), {}};
}

PprofServer::PprofServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PprofServer::~PprofServer() {
  impl_->ioc.stop();
  impl_->thread.join();
  if (!impl_->profile_path.empty()) {
    ProfilerStop();
    unlink(impl_->profile_path.c_str());
  }
}

uint16_t PprofServer::port() const { return impl_->port; }

void PprofServer::SetPerf(const Perf* perf) {
  std::lock_guard<std::mutex> lock(impl_->perf_mu);
  impl_->perf = perf;
}

}  // namespace veskfs

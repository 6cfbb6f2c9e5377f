#include "zorb/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace veskfs::zorb {
namespace {

// Connections one transfer handle keeps: one per target it has talked to (a few with
// endpoint proxies).
constexpr long kConnsPerHandle = 8;
// How long a reading thread waits in one poll before it looks at its context, the shutdown
// flag and the stall clock again.
constexpr int kPollMillis = 1000;
constexpr std::string_view kCertificateProblem = "TLS certificate of ";

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// Control characters other than tab would end the header line early.
bool IsValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// "Get", "Put": the method as transport errors name it.
std::string MethodTitle(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out.push_back(i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                         : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

int64_t ParseContentLength(const std::string& text) {
  if (text.empty() || text.size() > 18) return -1;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<std::mutex*>(user)[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<std::mutex*>(user)[data].unlock();
}

static_assert(CURL_LOCK_DATA_LAST <= 8, "one mutex per lock kind");

}  // namespace

bool IsCertificateError(const Error& err) {
  return err && err.message().find(kCertificateProblem) != std::string::npos;
}

const Error ErrRequestCancelled = Error::New("store request cancelled for the unmount");

std::string Origin(std::string_view url) {
  size_t scheme = url.find("://");
  size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::string origin(url.substr(0, url.find_first_of("/?#", from)));
  size_t bracket = origin.rfind(']');
  if (origin.find(':', bracket == std::string::npos ? from : bracket) == std::string::npos) {
    origin += url.substr(0, from).starts_with("https") ? ":443" : ":80";
  }
  return origin;
}

Result<HttpRequest> NewHttpRequest(std::string method, std::string url) {
  Result<HttpRequest> r;
  if (!IsToken(method)) {
    r.err = Error::Format("net/http: invalid method \"{}\"", method);
    return r;
  }
  CURLU* u = curl_url();
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) {
    r.err = Error::Format("parse \"{}\": {}", url, curl_url_strerror(uc));
    return r;
  }
  r.value.method = std::move(method);
  r.value.url = std::move(url);
  return r;
}

// One transfer handle with its own connection cache; used by one thread at a time.
struct HttpClient::Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::chrono::steady_clock::time_point lastUsed;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    // The multi handle owns the cached connections; close them before the easy handle goes.
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

namespace detail {

// The state of one exchange, from sending the request to the end of the reply body. Lives
// in HttpClient::Do and then in the HttpResponse; all calls come from the owning thread.
class Transfer {
 public:
  Transfer(std::shared_ptr<HttpClient> client, std::unique_ptr<HttpClient::Slot> slot,
           std::string permit, const HttpRequest& req, Context ctx)
      : client_(std::move(client)),
        slot_(std::move(slot)),
        permit_(std::move(permit)),
        method_(req.method),
        url_(req.url),
        body_(req.body),
        ownedBody_(req.owned_body),
        ctx_(std::move(ctx)),
        cancels_(client_->cancels_.load()) {}

  ~Transfer() { Finish(); }

  // Configures the handle for req; an invalid header fails before anything is sent.
  Error Setup(const HttpRequest& req, const std::optional<std::string>& proxy,
              bool proxyInstalled) {
    CURL* e = slot_->easy;
    const HttpClientOptions& o = client_->options();
    for (const auto& [name, values] : req.header) {
      if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") continue;
      if (!IsToken(name)) return Error::Format("net/http: invalid header field name \"{}\"", name);
      for (const auto& v : values) {
        if (!IsValidHeaderValue(v)) {
          return Error::Format("net/http: invalid header field value for \"{}\"", name);
        }
        // "Name;" is libcurl's way of sending a header with an empty value.
        std::string line = v.empty() ? name + ";" : name + ": " + v;
        headers_ = curl_slist_append(headers_, line.c_str());
      }
    }
    if (!req.header.Has("Expect")) headers_ = curl_slist_append(headers_, "Expect:");
    if (!req.header.Has("Accept")) headers_ = curl_slist_append(headers_, "Accept:");

    curl_easy_setopt(e, CURLOPT_SHARE, client_->share_);
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keepalive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keepalive.count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_conn_timeout.count()));
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(o.expect_continue_timeout.count()));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, o.buffer_size);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, o.buffer_size);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);

    // PUT and POST always carry a length (0 without a body), as HTTP/1.1 clients do.
    bool upload = !body_.empty() || method_ == "PUT" || method_ == "POST" || method_ == "PATCH";
    if (method_ == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (upload) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      if (method_ != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else if (method_ != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
    if (proxy && !proxy->empty() && url_.starts_with("https://")) {
      // TLS goes to the chosen host itself rather than through a tunnel; the handshake and
      // "Host" still name the URL's host.
      size_t sep = proxy->find("://");
      std::string to = "::" + proxy->substr(sep == std::string::npos ? 0 : sep + 3);
      connectTo_ = curl_slist_append(nullptr, to.c_str());
      curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_);
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    } else if (proxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
    } else if (proxyInstalled) {
      curl_easy_setopt(e, CURLOPT_PROXY, "");  // direct, whatever the environment says
    }
    return Error();
  }

  // Starts the exchange and runs it until the reply's headers are in.
  Error Start() {
    CURLMcode mc = curl_multi_add_handle(slot_->multi, slot_->easy);
    if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
    added_ = true;
    Drive([this] { return headersDone_; });
    if (!headersDone_) {
      Error err = ResultError();
      Finish();
      return err ? err : TransportError("server closed the connection before replying");
    }
    if (finished_) Finish();
    return Error();
  }

  Result<size_t> Read(char* buf, size_t n) {
    size_t got = 0;
    if (spillOff_ < spill_.size()) {
      got = std::min(n, spill_.size() - spillOff_);
      std::memcpy(buf, spill_.data() + spillOff_, got);
      spillOff_ += got;
      if (spillOff_ == spill_.size()) {
        spill_.clear();
        spillOff_ = 0;
      }
    }
    if (got < n && !finished_ && slot_) {
      dst_ = buf + got;
      cap_ = n - got;
      len_ = 0;
      if (paused_) {
        paused_ = false;
        // Hands the data held back at the pause to OnWrite, now that there is room.
        CURLcode rc = curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
        if (rc != CURLE_OK) Fail(rc);
      }
      Drive([this] { return len_ == cap_; });
      got += len_;
      dst_ = nullptr;
      cap_ = len_ = 0;
    }
    // The last byte is in: let the transfer complete so the connection goes back to the pool.
    if (!finished_ && slot_ && expected_ >= 0 && received_ == expected_) {
      Drive([] { return false; });
    }
    Error err = ResultError();
    if (finished_) Finish();
    return {got, err};
  }

  // Ends the exchange and gives the handle back. An unfinished transfer loses its connection.
  void Finish() {
    if (!slot_) return;
    long connects = 0;
    curl_easy_getinfo(slot_->easy, CURLINFO_NUM_CONNECTS, &connects);
    if (added_) curl_multi_remove_handle(slot_->multi, slot_->easy);
    curl_easy_reset(slot_->easy);
    curl_slist_free_all(headers_);
    headers_ = nullptr;
    curl_slist_free_all(connectTo_);
    connectTo_ = nullptr;
    client_->ReleaseSlot(std::move(slot_), static_cast<uint64_t>(connects));
    client_->ReleasePermit(permit_);
    if (!finished_) {
      finished_ = true;
      closedEarly_ = true;
    }
  }

  // Body bytes the reply carries: -1 when only the end of the connection tells.
  void SetExpected(int64_t n) { expected_ = n; }
  int64_t expected() const { return expected_; }

  int status_ = 0;
  std::string proto_;
  Header header_;

 private:
  template <typename Done>
  void Drive(Done done) {
    // Only time spent waiting here counts: a reader that pauses between reads holds the
    // transfer itself.
    lastMove_ = std::chrono::steady_clock::now();
    const auto stall = client_->options().stall_timeout;
    const int pollMillis =
        stall.count() > 0
            ? static_cast<int>(std::clamp<int64_t>(stall.count() / 4, 10, kPollMillis))
            : kPollMillis;
    while (!finished_ && !done()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot_->multi, &running);
      if (mc != CURLM_OK) {
        finished_ = true;
        multiError_ = curl_multi_strerror(mc);
        return;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          finished_ = true;
          result_ = msg->data.result;
        }
      }
      if (finished_ || done()) return;
      if (ctx_.Err() || cancelled()) {
        finished_ = true;
        cancelled_ = true;
        return;
      }
      if (stall.count() > 0 && std::chrono::steady_clock::now() - lastMove_ >= stall) {
        finished_ = true;
        stalled_ = true;
        return;
      }
      curl_multi_poll(slot_->multi, nullptr, 0, pollMillis, nullptr);
    }
  }

  bool cancelled() const {
    return client_->cancels_.load() != cancels_ &&
           std::chrono::steady_clock::now() - lastMove_ >=
               std::chrono::milliseconds(client_->cancelQuiet_.load());
  }

  void Fail(CURLcode rc) {
    finished_ = true;
    result_ = rc;
  }

  Error TransportError(std::string_view reason) const {
    return Error::Format("{} \"{}\": {}", MethodTitle(method_), url_, reason);
  }

  Error ResultError() const {
    if (cancelled_ || result_ == CURLE_ABORTED_BY_CALLBACK) {
      if (Error err = ctx_.Err()) return err;
      if (cancelled()) return ErrRequestCancelled;
    }
    if (stalled_) {
      return TransportError(
          fmt::format("stalled: no byte moved for {}ms", client_->options().stall_timeout.count()));
    }
    if (!multiError_.empty()) return TransportError(multiError_);
    if (closedEarly_) return Error::New("http: read on closed response body");
    if (result_ == CURLE_OK) return Error();
    std::string_view reason = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
    if (result_ == CURLE_PEER_FAILED_VERIFICATION || result_ == CURLE_SSL_CACERT_BADFILE) {
      std::string origin = Origin(url_);
      return TransportError(fmt::format("{}{} not accepted: {}", kCertificateProblem,
                                        origin.substr(origin.find("://") + 3), reason));
    }
    return TransportError(reason);
  }

  static size_t OnHeader(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t total = size * n;
    t->lastMove_ = std::chrono::steady_clock::now();
    if (t->headersDone_) return total;  // trailers
    std::string_view line(p, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim reply (100 Continue) ends, the next one begins.
      size_t sp = line.find(' ');
      t->proto_ = std::string(line.substr(0, sp));
      t->status_ = 0;
      if (sp != std::string_view::npos) {
        for (char c : line.substr(sp + 1, 3)) {
          if (c < '0' || c > '9') break;
          t->status_ = t->status_ * 10 + (c - '0');
        }
      }
      t->header_.Clear();
      return total;
    }
    if (line.empty()) {
      if (t->status_ >= 200 || t->status_ == 101) t->headersDone_ = true;
      return total;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->header_.Add(TrimSpace(line.substr(0, colon)),
                     std::string(TrimSpace(line.substr(colon + 1))));
    }
    return total;
  }

  static size_t OnWrite(char* p, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t total = size * n;
    if (t->dst_ == nullptr || t->len_ == t->cap_ || t->spillOff_ < t->spill_.size()) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t k = std::min(total, t->cap_ - t->len_);
    std::memcpy(t->dst_ + t->len_, p, k);
    t->len_ += k;
    if (k < total) {
      // The rest of this network read (at most CURL_MAX_WRITE_SIZE) waits for the next Read.
      t->spill_.assign(p + k, total - k);
      t->spillOff_ = 0;
    }
    t->received_ += static_cast<int64_t>(total);
    t->lastMove_ = std::chrono::steady_clock::now();
    return total;
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t k = std::min(size * n, t->body_.size() - t->sent_);
    std::memcpy(buf, t->body_.data() + t->sent_, k);
    t->sent_ += k;
    if (k > 0) t->lastMove_ = std::chrono::steady_clock::now();
    return k;
  }

  // libcurl rewinds the body when it must send the request again on a fresh connection.
  static int OnSeek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->body_.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t->sent_ = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->ctx_.Err() || t->cancelled() ? 1 : 0;
  }

  std::shared_ptr<HttpClient> client_;
  std::unique_ptr<HttpClient::Slot> slot_;
  std::string permit_;
  std::string method_;
  std::string url_;
  std::string_view body_;
  std::shared_ptr<const std::string> ownedBody_;
  Context ctx_;
  curl_slist* headers_ = nullptr;
  curl_slist* connectTo_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool added_ = false;

  size_t sent_ = 0;  // body bytes handed to libcurl

  bool headersDone_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool stalled_ = false;
  const uint64_t cancels_;  // the client's CancelInFlight count when this transfer began
  bool closedEarly_ = false;
  std::chrono::steady_clock::time_point lastMove_;  // when a byte last moved either way
  CURLcode result_ = CURLE_OK;
  std::string multiError_;

  // The reader's buffer while a Read runs, and the tail of a network read that did not fit.
  char* dst_ = nullptr;
  size_t cap_ = 0;
  size_t len_ = 0;
  std::string spill_;
  size_t spillOff_ = 0;
  bool paused_ = false;
  int64_t received_ = 0;
  int64_t expected_ = -1;
};

}  // namespace detail

HttpResponse::HttpResponse(std::unique_ptr<detail::Transfer> transfer)
    : status_(transfer->status_),
      proto_(transfer->proto_),
      header_(transfer->header_),
      contentLength_(ParseContentLength(header_.Get("Content-Length"))),
      transfer_(std::move(transfer)) {}

HttpResponse::~HttpResponse() { Close(); }

Result<size_t> HttpResponse::Read(char* buf, size_t n) {
  if (!transfer_) return {0, Error()};
  return transfer_->Read(buf, n);
}

Error HttpResponse::ReadAll(std::string* out) {
  out->clear();
  if (!transfer_) return Error();
  // With a known length the body goes straight into the result, in pieces of at most
  // kMaxPiece so that a wrong length cannot make us allocate it all up front.
  constexpr size_t kMaxPiece = 64 << 20;
  const int64_t expected = transfer_->expected();
  for (;;) {
    size_t chunk;
    if (expected >= 0) {
      int64_t left = expected - static_cast<int64_t>(out->size());
      chunk = left > 0 ? std::min<size_t>(static_cast<size_t>(left), kMaxPiece) : 1;
    } else {
      chunk = std::clamp<size_t>(out->size(), 64 << 10, 8 << 20);
    }
    size_t old = out->size();
    out->resize(old + chunk);
    Result<size_t> r = Read(out->data() + old, chunk);
    out->resize(old + r.value);
    if (r.err) return r.err;
    if (r.value < chunk) return Error();
  }
}

void HttpResponse::Close() { transfer_.reset(); }

std::shared_ptr<HttpClient> HttpClient::New(HttpClientOptions options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &LockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &UnlockShare);
  curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(shareLocks_));
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  // New connections to a host resume its TLS session instead of a full handshake.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = share;
}

HttpClient::~HttpClient() {
  idle_.clear();  // every slot before the share they use
  curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void HttpClient::SetProxy(ProxyFunc proxy) {
  auto p = proxy ? std::make_shared<const ProxyFunc>(std::move(proxy)) : nullptr;
  std::lock_guard lock(mu_);
  proxy_ = std::move(p);
}

ProxyFunc HttpClient::proxy() const {
  std::lock_guard lock(mu_);
  return proxy_ ? *proxy_ : ProxyFunc();
}

HttpClient::Stats HttpClient::stats() const {
  std::lock_guard lock(mu_);
  return Stats{requests_, connects_, idle_.size()};
}

std::unique_ptr<HttpClient::Slot> HttpClient::AcquireSlot() {
  std::vector<std::unique_ptr<Slot>> expired;  // closed outside the lock
  std::unique_ptr<Slot> slot;
  {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    ++requests_;
    while (!idle_.empty() && now - idle_.front()->lastUsed > options_.idle_conn_timeout) {
      expired.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
    if (!idle_.empty()) {
      slot = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!slot) {
    slot = std::make_unique<Slot>();
    slot->easy = curl_easy_init();
    slot->multi = curl_multi_init();
    curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, kConnsPerHandle);
  }
  return slot;
}

void HttpClient::ReleaseSlot(std::unique_ptr<Slot> slot, uint64_t connects) {
  slot->lastUsed = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  connects_ += connects;
  if (static_cast<int>(idle_.size()) < options_.max_idle_conns) {
    idle_.push_back(std::move(slot));
  }
  // Otherwise there are enough idle handles: this one closes when `slot` goes.
}

void HttpClient::AcquirePermit(const std::string& target) {
  if (options_.max_conns_per_host <= 0) return;
  std::unique_lock lock(permitMu_);
  permitCv_.wait(lock, [&] { return inflight_[target] < options_.max_conns_per_host; });
  ++inflight_[target];
}

void HttpClient::ReleasePermit(const std::string& target) {
  if (options_.max_conns_per_host <= 0) return;
  {
    std::lock_guard lock(permitMu_);
    if (--inflight_[target] == 0) inflight_.erase(target);
  }
  permitCv_.notify_all();
}

Result<std::unique_ptr<HttpResponse>> HttpClient::Do(const HttpRequest& req, const Context& ctx) {
  Result<std::unique_ptr<HttpResponse>> r;
  if (Error err = ctx.Err()) {
    r.err = err;
    return r;
  }
  ProxyFunc choose = proxy();
  std::optional<std::string> proxyAddr;
  if (choose) proxyAddr = choose(req);
  // Requests are counted per connection target: the proxy when there is one.
  std::string target = Origin(proxyAddr && !proxyAddr->empty() ? *proxyAddr : req.url);

  AcquirePermit(target);
  auto transfer =
      std::make_unique<detail::Transfer>(shared_from_this(), AcquireSlot(), target, req, ctx);
  if (Error err = transfer->Setup(req, proxyAddr, static_cast<bool>(choose))) {
    r.err = err;
    return r;
  }
  if (Error err = transfer->Start()) {
    r.err = err;
    return r;
  }
  int status = transfer->status_;
  bool bodiless = req.method == "HEAD" || status == 204 || status == 304 || status < 200;
  transfer->SetExpected(bodiless ? 0 : ParseContentLength(transfer->header_.Get("Content-Length")));
  r.value.reset(new HttpResponse(std::move(transfer)));
  return r;
}

}  // namespace veskfs::zorb

#include "storage/zorb_al.h"

#include <cerrno>
#include <thread>
#include <utility>

#include "common/logger.h"
#include "storage/head_reply.h"
#include "storage/meta.h"
#include "storage/mime.h"
#include "zorb/status.h"

namespace veskfs {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryStep = 500ms;
constexpr auto kSignedURLValidity = std::chrono::hours(24);

// Answers that asking again cannot change: the store's refusal and absence, the other 4xx
// replies (a request it will never take, such as 400 InvalidPart) but for time-out and
// throttling, a reply that does not parse, another version of the object, a certificate
// the volume does not trust, and the end of the volume. Transport errors, stalls and 5xx replies
// are retried.
bool Final(const Error& err) {
  if (err == ErrENOENT || err == SysError(EPERM) || err == ErrEIO || err == SysError(ESTALE)) {
    return true;
  }
  if (err == zorb::ErrContextCanceled || err == zorb::ErrRequestCancelled) return true;
  if (zorb::IsCertificateError(err)) return true;
  int status = zorb::StatusOf(err);
  return status >= 400 && status < 500 && status != 408 && status != 429;
}

// The store's refusal and absence as the callers test for them.
Error MapStatus(const Error& err) {
  int status = zorb::StatusOf(err);
  if (status == 403) return SysError(EPERM);
  if (status == 404) return ErrENOENT;
  return err;
}

// The hosts as a Go string slice prints with %#v.
std::string GoStrings(const std::vector<std::string>& v) {
  std::string out = "[]string{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", v[i]);
  }
  return out + "}";
}

std::string Unquoted(std::string_view etag) {
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return std::string(etag);
}

const std::shared_ptr<zorb::MultipartState>* StateOf(const std::shared_ptr<MPutStat>& stat) {
  return stat ? std::any_cast<std::shared_ptr<zorb::MultipartState>>(&stat->stat) : nullptr;
}

zorb::MultipartState& CheckedState(const std::shared_ptr<MPutStat>& stat) {
  const auto* st = StateOf(stat);
  VESKFS_ASSERT(st != nullptr && *st != nullptr, "error type");
  return **st;
}

// Transport errors name the URL, and a download's URL carries its signature: that must not
// reach a log line.
Error WithoutSignature(const Error& err) {
  const std::string& m = err.message();
  constexpr std::string_view kParam = "Signature=";
  size_t at = m.find(kParam);
  if (at == std::string::npos) return err;
  size_t from = at + kParam.size();
  size_t end = m.find_first_of("&\" ", from);
  return Error::New(m.substr(0, from) + "REDACTED" +
                    (end == std::string::npos ? std::string() : m.substr(end)));
}

// A download body: the open reply, read straight into the caller's buffer. A body cut off
// (reset, stall, short) is asked for again from the first byte not yet received, with the
// retries the download has left; a resumed reply must be of the same object version.
class HttpBody final : public ReadCloser {
 public:
  // Asks for [from, end) again; the reply is checked.
  using Resume = std::function<Result<std::unique_ptr<zorb::HttpResponse>>(uint64_t from)>;

  HttpBody(std::unique_ptr<zorb::HttpResponse> resp, uint64_t from, int retriesLeft, Resume resume,
           std::function<void(int)> wait)
      : resp_(std::move(resp)),
        next_(from),
        end_(from + static_cast<uint64_t>(resp_->content_length())),
        retriesLeft_(retriesLeft),
        resume_(std::move(resume)),
        wait_(std::move(wait)) {}
  ~HttpBody() override { Close(); }

  Result<size_t> Read(char* dst, size_t n) override {
    size_t got = 0;
    for (;;) {
      Result<size_t> r = resp_->Read(dst + got, n - got);
      got += r.value;
      next_ += r.value;
      if (!r.err) return {got, {}};
      Error err = WithoutSignature(r.err);
      // A fresh request is the same attempt again, so one retry count serves both.
      while (true) {
        if (Final(err) || retriesLeft_ <= 0 || next_ >= end_) return {got, err};
        LOG_WARN("getBlob body cut at byte {}: {}; asking again from there", next_, err);
        wait_(++used_);
        --retriesLeft_;
        Result<std::unique_ptr<zorb::HttpResponse>> again = resume_(next_);
        if (again.ok()) {
          resp_ = std::move(again.value);
          break;
        }
        err = again.err;
      }
    }
  }
  void Close() override { resp_->Close(); }

 private:
  std::unique_ptr<zorb::HttpResponse> resp_;
  uint64_t next_;       // object offset of the next byte to read
  const uint64_t end_;  // one past the last byte of the reply
  int retriesLeft_;
  int used_ = 0;
  const Resume resume_;
  const std::function<void(int)> wait_;  // before the n-th retry
};

// The whole length in "bytes a-b/total"; -1 when absent, unknown ("*") or not a number.
int64_t RangeTotal(std::string_view range) {
  const size_t slash = range.rfind('/');
  if (slash == std::string_view::npos) return -1;
  Result<uint64_t> n = ParseUint(range.substr(slash + 1), 63);
  return n.ok() ? static_cast<int64_t>(n.value) : -1;
}

}  // namespace

ZorbAL::ZorbAL(std::string bucketName, Perf& counters)
    : ZorbAL(std::move(bucketName), counters, Options{}) {}

ZorbAL::ZorbAL(std::string bucketName, Perf& counters, Options options)
    : bucket(std::move(bucketName)), perf(counters), options_(std::move(options)) {}

ZorbAL::~ZorbAL() {
  // Requests in flight may still call the proxy choice: detach it before the proxy goes.
  if (httpClient) httpClient->SetProxy(nullptr);
}

void ZorbAL::sleep(Nanos d) const {
  if (options_.sleep) {
    options_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

Error ZorbAL::init(const StorageConfig& config) {
  config_ = config;
  uconf.PublicKey = config.access_key;
  uconf.PrivateKey = config.secret_key;
  uconf.FileHost = config.endpoint;
  uconf.BucketName = bucket;
  uconf.VerifyUploadMD5 = config.enable_md5;
  uconf.PathStyle = config.path_style;
  // A bad endpoint or host ends the mount here rather than at the first request.
  Result<zorb::Endpoint> ep = zorb::ParseEndpoint(config.endpoint);
  if (ep.err) return ep.err;
  for (const std::string& h : config.hosts) {
    Result<zorb::Endpoint> he = zorb::ParseEndpoint(h);
    if (he.err) return Error::Format("hosts: {}", he.err);
    if (h.find("://") != std::string::npos && he.value.scheme != ep.value.scheme) {
      return Error::Format("hosts: \"{}\" does not use the endpoint's scheme {}", h,
                           ep.value.scheme);
    }
  }

  zorb::HttpClientOptions http;
  http.ca_file = config.ca_file;
  http.stall_timeout = config.stall_timeout;
  httpClient = zorb::HttpClient::New(http);
  if (!config.hosts.empty()) {
    VESKFS_ASSERT(config.hosts.size() > 2, "configure hosts entity is less than 3, hosts:{}",
                  GoStrings(config.hosts));
    VeskProxy::Options po = options_.proxy;
    po.tls = ep.value.tls();  // a host without a scheme takes the endpoint's
    proxy = std::make_unique<VeskProxy>(po);
    proxy->init(config.hosts);
    httpClient->SetProxy([this](const zorb::HttpRequest& req) { return proxyLamda(req); });
  }

  std::unique_ptr<zorb::ZorbRequest> z = getNewRequest();
  if (config.no_check) return {};
  Error err = make_request([&]() -> Error {
    Error e = config.enable_get_file_list ? z->PrefixFileList(config.prefix, "", 1).err
                                          : z->ListObjects(config.prefix, "", "", 1).err;
    if (e) LOG_ERROR("mount init {} {}", e, z->DumpResponse(true));
    return e;
  });
  // No reply at all (a transport or certificate failure): the error itself says why.
  if (err) return z->LastResponseStatus == 0 ? err : Error::New(z->DumpResponse(true));
  return {};
}

std::unique_ptr<zorb::ZorbRequest> ZorbAL::getNewRequest() {
  Result<std::unique_ptr<zorb::ZorbRequest>> r = zorb::NewFileRequest(uconf, httpClient);
  if (r.err) LOG_FATAL("{}", r.err);
  r.value->Specifi_agent = "VESKFS/" + config_.version;
  return std::move(r.value);
}

Error ZorbAL::make_request(const std::function<Error()>& attempt) {
  for (int n = 1;; ++n) {
    Error err = attempt();
    if (!err || Final(err) || n > config_.retry) return err;
    sleep(n * kRetryStep);
  }
}

std::optional<std::string> ZorbAL::proxyLamda(const zorb::HttpRequest& req) {
  std::optional<std::string> url = proxy->Select();
  if (url) return url;
  LOG_WARN(">>>>>>>> vesk proxy lamda select url is nil, taken default <<<<<<<<");
  return zorb::Origin(req.url);
}

void ZorbAL::addStorageClass(zorb::ZorbRequest& z) const {
  if (config_.storage_class != "STANDARD") {
    z.RequestHeader.Set(kHeaderStorageClass, config_.storage_class);
  }
}

Error ZorbAL::innerheadFile(zorb::ZorbRequest& z, const std::string& key, HeadFileReply& out) {
  if (Error err = z.HeadFile(key)) {
    LOG_DEBUG("headFile {} error: {}", key, err);
    return MapStatus(err);
  }
  Result<HeadFileReply> r = head_reply(key, z.LastResponseHeader);
  out = std::move(r.value);
  return r.err;
}

Result<HeadFileReply> ZorbAL::headFile(HeadFileRequest& req) {
  Result<HeadFileReply> out;
  std::unique_ptr<zorb::ZorbRequest> z = getNewRequest();
  out.err = make_request([&] { return innerheadFile(*z, req.key, out.value); });
  return out;
}

Result<PutBlobReply> ZorbAL::putBlob(PutBlobRequest& req) {
  Result<PutBlobReply> out;
  std::unique_ptr<zorb::ZorbRequest> z = getNewRequest();
  addStorageClass(*z);
  for (const auto& [name, value] : req.metaData) z->RequestHeader.Set(name, value);
  std::string_view mime = getMime(req.key);
  LOG_INFO("putBlob {} with mimeType {}", req.key, mime);

  // Read once; every attempt sends the same bytes in full.
  std::string owned;
  std::string_view body;
  if (req.buf != nullptr) {
    if (auto mem = req.buf->InMemory()) {
      body = *mem;
    } else {
      Result<std::string> all = ReadAll(*req.buf);
      if (all.err) {
        out.err = all.err;
        return out;
      }
      owned = std::move(all.value);
      body = owned;
    }
  }
  bool unanswered = false;  // an upload whose answer was lost may have stored the body
  out.err = make_request([&] {
    Error e = z->IOPut(body, req.key, mime);
    if (e) LOG_ERROR("put_blob {}", e);
    unanswered = unanswered || (e && zorb::StatusOf(e) == 0);
    return e;
  });
  if (out.err && unanswered && !Final(out.err)) {
    std::string want = zorb::ContentEtag(body);
    if (!z->HeadFile(req.key) && Unquoted(z->LastResponseHeader.Get("Etag")) == want) {
      LOG_INFO("putBlob {}: stored by an attempt whose answer was lost", req.key);
      out.err = {};
      z->CurrEtag = want;
    }
  }
  if (!out.err) out.value.etag = z->CurrEtag;
  return out;
}

Error ZorbAL::innerInitMPut(const std::string& key, InitMPutReply& out) {
  std::unique_ptr<zorb::ZorbRequest> z = getNewRequest();
  addStorageClass(*z);
  const auto start = PerfClock::now();
  std::string_view mime = getMime(key);
  Result<std::shared_ptr<zorb::MultipartState>> r = z->InitiateMultipartUpload(key, mime);
  if (r.err) {
    LOG_ERROR("init mput {} {} {}", key, r.err, z->DumpResponse(true));
    return r.err;
  }
  perf.tinc(kPerfOSMPutInit, NanosSince(start));
  auto stat = std::make_shared<MPutStat>();
  stat->partSize = r.value->BlkSize;
  stat->mputId = r.value->GetUploadID();
  stat->stat = std::move(r.value);
  out.stat = std::move(stat);
  return {};
}

Result<InitMPutReply> ZorbAL::initMPut(InitMPutRequest& req) {
  Result<InitMPutReply> out;
  out.err = make_request([&] { return innerInitMPut(req.key, out.value); });
  return out;
}

Result<MPutUploadReply> ZorbAL::mputUpload(MPutUploadRequest& req) {
  Result<MPutUploadReply> out;
  zorb::MultipartState& state = CheckedState(req.stat);
  const std::string& id = req.stat->mputId;
  std::unique_ptr<zorb::ZorbRequest> z = getNewRequest();
  LOG_DEBUG("mputUpload {}", req.partNo);
  out.err = make_request([&]() -> Error {
    const auto start = PerfClock::now();
    if (!req.data) {
      Error e = Error::Format("mput id={} part={} is nil", id, req.partNo);
      LOG_ERROR("{}", e);
      return e;
    }
    const PartData& part = *req.data;
    if (!part.isLast && static_cast<int64_t>(part.buffer.size()) < req.stat->partSize) {
      Error e = Error::Format(
          "mput id={} part={} not last part, but buffer size is {}(cap:{}) < PartSize:{}, "
          "key:{}",
          id, req.partNo, part.buffer.size(), part.capacity, req.stat->partSize, req.key);
      LOG_ERROR("{}", e);
      out.value.partSizeErr = true;
      return {};  // nothing sent, nothing to retry
    }
    Error e = z->UploadPart(part.buffer, state, static_cast<int>(req.partNo));
    if (e) LOG_ERROR("mput id={} part={} {} {}", id, req.partNo, e, z->DumpResponse(true));
    perf.tinc(kPerfOSMPutUpload, NanosSince(start));
    return e;
  });
  if (out.err || out.value.partSizeErr) return out;
  std::string_view etag = z->CurrEtag;
  for (;;) {
    size_t comma = etag.find(',');
    out.value.etags.emplace_back(etag.substr(0, comma));
    if (comma == std::string_view::npos) break;
    etag.remove_prefix(comma + 1);
  }
  return out;
}

Result<MPutAbortReply> ZorbAL::mputAbort(MPutAbortRequest& req) {
  Result<MPutAbortReply> out;
  zorb::MultipartState& state = CheckedState(req.stat);
  std::unique_ptr<zorb::ZorbRequest> z = getNewRequest();
  LOG_INFO("mputAbort");
  out.err = make_request([&] {
    Error e = z->AbortMultipartUpload(state);
    if (e) LOG_ERROR("mputAbort {} {}", e, z->DumpResponse(true));
    return e;
  });
  return out;
}

Result<MPutFinishReply> ZorbAL::mputFinish(MPutFinishRequest& req) {
  Result<MPutFinishReply> out;
  const auto* st = StateOf(req.stat);
  if (req.stat == nullptr || !req.stat->stat.has_value() || (st != nullptr && *st == nullptr)) {
    out.err = Error::New("mput not init");
    return out;
  }
  zorb::MultipartState& state = CheckedState(req.stat);
  std::unique_ptr<zorb::ZorbRequest> z = getNewRequest();
  out.err = make_request([&] {
    const auto start = PerfClock::now();
    Error e = z->FinishMultipartUpload(state);
    // No such upload: an earlier completion whose answer was lost (libcurl itself resends a
    // request whose reused connection died unanswered, so that loss may not show here) did
    // the work when the object holds exactly these parts.
    if (zorb::StatusOf(e) == 404 && completedAlready(*z, state)) {
      LOG_INFO("mputFinish {}: completed by an attempt whose answer was lost", state.KeyName());
      e = {};
    }
    if (e) LOG_ERROR("mputFinish {} {}", e, z->DumpResponse(true));
    perf.tinc(kPerfOSMPutFinish, NanosSince(start));
    return e;
  });
  return out;
}

bool ZorbAL::completedAlready(zorb::ZorbRequest& z, const zorb::MultipartState& state) {
  std::string want = state.ObjectEtag();
  if (want.empty() || z.HeadFile(state.KeyName())) return false;
  const std::string have = Unquoted(z.LastResponseHeader.Get("Etag"));
  LOG_DEBUG("mputFinish {}: the store has ETag {}, the parts make {}", state.KeyName(), have, want);
  return have == want;
}

Result<GetBlobReply> ZorbAL::getBlob(GetBlobRequest& req) {
  Result<GetBlobReply> out;
  auto z = std::shared_ptr<zorb::ZorbRequest>(getNewRequest());
  Result<zorb::HttpRequest> hr =
      zorb::NewHttpRequest("GET", z->GetPrivateURL(req.key, kSignedURLValidity));
  if (hr.err) {
    LOG_ERROR("{}", hr.err);
    out.err = hr.err;
    return out;
  }
  auto get = std::make_shared<zorb::HttpRequest>(std::move(hr.value));
  const uint64_t end = req.offset + static_cast<uint64_t>(req.length);
  LOG_DEBUG("getblob {}~{}", req.offset, req.length);
  const auto start = PerfClock::now();

  std::unique_ptr<zorb::HttpResponse> resp;
  int attempts = 0;
  out.err = make_request([&]() -> Error {
    ++attempts;
    Result<std::unique_ptr<zorb::HttpResponse>> r = ranged(*z, *get, req.key, req.offset, end, "");
    if (r.err) return r.err;
    resp = std::move(r.value);
    return {};
  });
  if (out.err) return out;
  perf.tinc(kPerfOSRead, NanosSince(start));
  if (attempts > 1) LOG_INFO("getBlob {} retry:{} ", req.key, attempts - 1);
  // A whole-object reply (200) starts at 0; a resumed one must show the same version.
  const uint64_t from = resp->status() == 206 ? req.offset : 0;
  std::string etag = resp->header().Get("Etag");
  out.value.etag = zorb::ZorbRequest::trimEtag(etag);
  out.value.total = resp->status() == 206 ? RangeTotal(resp->header().Get("Content-Range"))
                                          : resp->content_length();
  auto resume = [this, z, get, key = req.key, end, etag](uint64_t next) {
    return ranged(*z, *get, key, next, end, etag);
  };
  // The body's retries go on counting the call's failures, so the waits grow as in
  // make_request.
  out.value.body = std::make_unique<HttpBody>(
      std::move(resp), from, config_.retry + 1 - attempts, std::move(resume),
      [this, failed = attempts - 1](int n) { sleep((failed + n) * kRetryStep); });
  return out;
}

Result<std::unique_ptr<zorb::HttpResponse>> ZorbAL::ranged(zorb::ZorbRequest& z,
                                                           zorb::HttpRequest& get,
                                                           const std::string& key, uint64_t from,
                                                           uint64_t end, const std::string& etag) {
  Result<std::unique_ptr<zorb::HttpResponse>> out;
  get.header.Set("Range", fmt::format("bytes={}-{}", from, end - 1));
  // requestWithResp sets the agent; the signed URL needs no "Authorization".
  Result<std::unique_ptr<zorb::HttpResponse>> r = z.requestWithResp(get);
  if (r.err) {
    out.err = WithoutSignature(r.err);
    LOG_ERROR("getBlob Error: {}; retry", out.err);
    return out;
  }
  zorb::HttpResponse& resp = *r.value;
  int status = resp.status();
  if (!zorb::IsSuccessStatus(status)) {
    resp.Close();
    out.err = MapStatus(zorb::StatusError(status));
    return out;
  }
  if (resp.content_length() < 0) {
    LOG_ERROR("getBlob {} reply's Content-Length \"{}\" is not a size", key,
              resp.header().Get("Content-Length"));
    out.err = ErrEIO;
    return out;
  }
  if (!etag.empty()) {
    std::string have = resp.header().Get("Etag");
    bool whole = status == 206 && static_cast<uint64_t>(resp.content_length()) <= end - from;
    if (have != etag || !whole) {
      LOG_WARN("getBlob {} changed while it was read (ETag {} then {})", key, etag, have);
      out.err = SysError(ESTALE);
      return out;
    }
  }
  out.value = std::move(r.value);
  return out;
}

Result<DeleteBlobReply> ZorbAL::deleteBlob(DeleteBlobRequest& req) {
  Result<DeleteBlobReply> out;
  std::unique_ptr<zorb::ZorbRequest> z = getNewRequest();
  LOG_INFO("deleteBlob {}", req.key);
  // A lost answer may have been the deletion (when libcurl resent it itself, the loss does
  // not show, and the caller takes a missing object as removed anyway).
  bool unanswered = false;
  out.err = make_request([&]() -> Error {
    Error e = MapStatus(z->DeleteFile(req.key));
    if (e == ErrENOENT && unanswered) return {};
    unanswered = unanswered || (e && zorb::StatusOf(e) == 0);
    return e;
  });
  return out;
}

Result<RenameReply> ZorbAL::rename(RenameRequest& req) {
  Result<RenameReply> out;
  std::unique_ptr<zorb::ZorbRequest> z = getNewRequest();
  LOG_INFO("renameFile {} -> {}", req.src, req.dst);
  out.err = make_request([&]() -> Error {
    const auto start = PerfClock::now();
    Error e = z->Rename(req.src, req.dst, "true");
    if (!e) {
      perf.tinc(kPerfOSRename, NanosSince(start));
      return {};
    }
    // Nothing at the source: it has been moved already.
    if (e.message().find("Remote response code is 404") != std::string::npos) return {};
    LOG_ERROR("rename {}", e);
    return e;
  });
  return out;
}

Result<RestoreReply> ZorbAL::restore(RestoreRequest& req) {
  Result<RestoreReply> out;
  std::unique_ptr<zorb::ZorbRequest> z = getNewRequest();
  LOG_INFO("restore {}", req.name);
  out.err = make_request([&]() -> Error {
    Error e = z->Restore(req.name);
    if (!e || zorb::StatusOf(e) == 409) return {};  // 409: a restore is under way
    LOG_ERROR("restore error: {}", e);
    return MapStatus(e);
  });
  return out;
}

}  // namespace veskfs

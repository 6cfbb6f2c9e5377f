#include "zorb/request.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "common/logger.h"
#include "zorb/utils.h"

namespace veskfs::zorb {

namespace json {
template <>
struct Schema<Config> {
  static constexpr std::string_view kName = "Config";
  static constexpr bool kOmitEmpty = false;
  static constexpr auto kFields = std::make_tuple(
      F("public_key", &Config::PublicKey), F("private_key", &Config::PrivateKey),
      F("bucket_name", &Config::BucketName), F("file_host", &Config::FileHost),
      F("bucket_host", &Config::BucketHost), F("verfiy_upload_md5", &Config::VerifyUploadMD5),
      F("path_style", &Config::PathStyle));
};
}  // namespace json

namespace {

constexpr std::string_view kDefaultAgent = "VESKFS/1.1";

// The current time in the fixed RFC 7231 form, "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDateNow() {
  time_t now = std::time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char buf[64];
  // strftime's %a and %b follow the locale; the store wants the English names.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

const Error ErrNoBucketOrHost =
    Error::New("管理文件上传必须要提供 bucket 名字和所在地域的 Host 域名");

Error UnmarshalJSON(std::string_view data, Config& out) { return json::Unmarshal(data, out); }

Result<std::unique_ptr<ZorbRequest>> NewFileRequest(Config& config,
                                                    std::shared_ptr<HttpClient> client) {
  Result<std::unique_ptr<ZorbRequest>> r;
  std::string_view bucket = TrimSpace(config.BucketName);
  std::string_view host = TrimSpace(config.FileHost);
  if (bucket.size() != config.BucketName.size()) config.BucketName = std::string(bucket);
  if (host.size() != config.FileHost.size()) config.FileHost = std::string(host);
  if (config.BucketName.empty() || config.FileHost.empty()) {
    r.err = ErrNoBucketOrHost;
    return r;
  }
  Result<Endpoint> ep = ParseEndpoint(config.FileHost);
  if (ep.err) {
    r.err = ep.err;
    return r;
  }
  r.value = newRequest(config.PublicKey, config.PrivateKey, config.BucketName, ep.value,
                       config.PathStyle, std::move(client));
  r.value->verifyUploadMD5 = config.VerifyUploadMD5;
  return r;
}

std::unique_ptr<ZorbRequest> newRequest(std::string_view publicKey, std::string_view privateKey,
                                        std::string_view bucket, const Endpoint& endpoint,
                                        bool pathStyle, std::shared_ptr<HttpClient> client) {
  std::unique_ptr<ZorbRequest> z(new ZorbRequest());
  z->Auth = zorb::Auth(std::string(publicKey), std::string(privateKey));
  z->BucketName = std::string(bucket);
  z->Host = endpoint.Authority();
  z->Client = client ? std::move(client) : HttpClient::New();
  z->Context = Context::Background();
  // The scheme's default port unless the endpoint names one.
  z->baseURL.scheme = endpoint.scheme;
  if (pathStyle || endpoint.ip) {
    z->baseURL.host = z->Host;
    z->pathPrefix = "/" + z->BucketName;
  } else {
    z->baseURL.host = z->BucketName + "." + z->Host;
  }
  z->baseURL.path = z->pathPrefix + "/";
  return z;
}

std::string ZorbRequest::trimEtag(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::string ZorbRequest::objectURL(std::string_view key, std::string_view query) {
  baseURL.path = pathPrefix + "/" + std::string(key);
  return baseURL.String() + std::string(query);
}

void ZorbRequest::sign(HttpRequest& req, std::string_view key) const {
  // A signed Date lets the store refuse a captured request replayed later.
  if (!req.header.Has("Date")) req.header.Set("Date", HttpDateNow());
  req.header.Set("Authorization", Auth.Authorization(req.method, BucketName, key, req.header));
}

Error ZorbRequest::simple(std::string_view method, std::string_view key, std::string_view query) {
  Result<HttpRequest> req = NewHttpRequest(std::string(method), objectURL(key, query));
  if (req.err) return req.err;
  sign(req.value, key);
  return request(req.value);
}

Result<std::unique_ptr<HttpResponse>> ZorbRequest::requestWithResp(HttpRequest& req) {
  req.header.Set("User-Agent", Specifi_agent.empty() ? std::string(kDefaultAgent) : Specifi_agent);
  VESKFS_ASSERT(Context.valid(), "ZorbRequest sent without a context");
  Result<std::unique_ptr<HttpResponse>> r = Client->Do(req, Context);
  if (r.err) {
    if (Error cancelled = Context.Err()) r.err = cancelled;
    r.value.reset();
  }
  return r;
}

Error ZorbRequest::responseParse(std::unique_ptr<HttpResponse> resp) {
  std::string body;
  Error err = resp->ReadAll(&body);
  resp->Close();
  if (err) return err;
  LastResponseStatus = resp->status();
  LastResponseHeader = resp->header();
  LastResponseBody = std::move(body);
  lastResponse = std::move(resp);
  return Error();
}

Error ZorbRequest::request(HttpRequest& req) {
  Result<std::unique_ptr<HttpResponse>> r = requestWithResp(req);
  if (r.err) return r.err;
  if (Error err = responseParse(std::move(r.value))) return err;
  if (!IsSuccessStatus(LastResponseStatus)) return StatusError(LastResponseStatus);
  CurrEtag = trimEtag(LastResponseHeader.Get("Etag"));
  return Error();
}

std::string ZorbRequest::DumpResponse(bool includeBody) const {
  if (!lastResponse) return std::string();
  std::string out = lastResponse->proto() + " " + std::to_string(LastResponseStatus) + "\n";
  for (const auto& [name, values] : LastResponseHeader) {
    out += name;
    out += ": ";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += "; ";
      out += values[i];
    }
    out += "\n";
  }
  if (includeBody) out += LastResponseBody;
  return out;
}

}  // namespace veskfs::zorb

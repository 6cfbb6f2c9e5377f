#include "store_client.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

namespace veskfs::bench {

namespace {

std::string Base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
  out.resize(n);
  return out;
}

std::string HmacSha1Base64(const std::string& secret, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return Base64(mac, len);
}

std::string HttpDateNow() {
  char buf[64];
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The text between the first <tag> and its </tag> at or after `from`; npos-safe.
std::string XmlField(const std::string& xml, const std::string& tag, size_t from = 0,
                     size_t* end = nullptr) {
  std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t a = xml.find(open, from);
  if (a == std::string::npos) {
    if (end) *end = std::string::npos;
    return "";
  }
  a += open.size();
  size_t b = xml.find(close, a);
  if (b == std::string::npos) b = xml.size();
  if (end) *end = b + close.size();
  return xml.substr(a, b - a);
}

// Body source: `pattern` repeated up to `total` bytes.
struct BodySource {
  const char* pattern = nullptr;
  size_t pattern_size = 0;
  uint64_t total = 0;
  uint64_t sent = 0;
};

size_t ReadBody(char* out, size_t size, size_t n, void* user) {
  auto* src = static_cast<BodySource*>(user);
  size_t want = std::min<uint64_t>(size * n, src->total - src->sent);
  size_t done = 0;
  while (done < want) {
    size_t at = (src->sent + done) % src->pattern_size;
    size_t chunk = std::min(want - done, src->pattern_size - at);
    memcpy(out + done, src->pattern + at, chunk);
    done += chunk;
  }
  src->sent += done;
  return done;
}

struct Sink {
  StoreReply* reply;
  char* buffer;  // ranged downloads land here; else the body is kept or dropped
  uint64_t capacity;
  bool keep;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->buffer) {
    if (s->reply->received + len > s->capacity) return 0;  // more than was asked for
    memcpy(s->buffer + s->reply->received, data, len);
  } else if (s->keep) {
    s->reply->body.append(data, len);
  }
  s->reply->received += len;
  return len;
}

size_t ReadHeader(char* data, size_t size, size_t n, void* user) {
  auto* reply = static_cast<StoreReply*>(user);
  std::string_view line(data, size * n);
  if (line.size() > 5 && strncasecmp(line.data(), "etag:", 5) == 0) {
    std::string v(line.substr(5));
    v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == '"' || isspace(c); }),
            v.end());
    reply->etag = v;
  }
  return size * n;
}

}  // namespace

std::string StoreReply::Describe() const {
  if (!error.empty()) return error;
  return fmt::format("status {}: {}", status, body.substr(0, 300));
}

struct StoreClient::Request {
  std::string method;
  std::string key;
  std::string query;         // as sent, already encoded
  std::string sub_resource;  // S3 signing: the subresources of the query, sorted
  std::string content_type;
  BodySource body;
  bool has_body = false;
  std::string range;
  char* sink = nullptr;
  uint64_t sink_size = 0;
  bool keep_body = false;
  bool signed_url = false;  // vesk-store downloads: the signature travels in the query
};

StoreClient::StoreClient(const StoreAccount& account)
    : account_(account), curl_(curl_easy_init()) {}

StoreClient::~StoreClient() { curl_easy_cleanup(curl_); }

std::string StoreClient::Escape(const std::string& s) const {
  char* e = curl_easy_escape(curl_, s.data(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

std::string StoreClient::Url(const std::string& key, const std::string& query) const {
  std::string url = fmt::format("{}://{}:{}/", account_.ca_file.empty() ? "http" : "https",
                                account_.host, account_.port);
  if (account_.protocol == Protocol::kS3) url += account_.bucket + (key.empty() ? "" : "/");
  url += key;
  if (!query.empty()) url += "?" + query;
  return url;
}

StoreReply StoreClient::Send(const Request& r) {
  StoreReply reply;
  curl_easy_reset(curl_);
  struct curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  std::string query = r.query;
  if (account_.protocol == Protocol::kVesk) {
    headers = curl_slist_append(
        headers, fmt::format("Host: {}.localhost:{}", account_.bucket, account_.port).c_str());
    std::string resource = fmt::format("/{}/{}", account_.bucket, r.key);
    if (r.signed_url) {
      std::string expires = std::to_string(time(nullptr) + 600);
      std::string sig = HmacSha1Base64(account_.secret_key,
                                       fmt::format("{}\n\n\n{}\n{}", r.method, expires, resource));
      std::string q = fmt::format("Expires={}&Signature={}&VireoPublicKey={}", expires, Escape(sig),
                                  Escape(account_.access_key));
      query = query.empty() ? q : query + "&" + q;
    } else {
      // The store refuses a signed request without a recent Date.
      std::string date = HttpDateNow();
      std::string sig =
          HmacSha1Base64(account_.secret_key,
                         fmt::format("{}\n\n{}\n{}\n{}", r.method, r.content_type, date, resource));
      headers = curl_slist_append(headers, ("Date: " + date).c_str());
      headers = curl_slist_append(
          headers, fmt::format("Authorization: Vireo {}:{}", account_.access_key, sig).c_str());
    }
  } else {
    std::string date = HttpDateNow();
    std::string resource = "/" + account_.bucket + (r.key.empty() ? "" : "/" + r.key);
    if (!r.sub_resource.empty()) resource += "?" + r.sub_resource;
    // The date travels as x-amz-date, so the Date line of the signed text stays empty.
    std::string sig = HmacSha1Base64(
        account_.secret_key,
        fmt::format("{}\n\n{}\n\nx-amz-date:{}\n{}", r.method, r.content_type, date, resource));
    headers = curl_slist_append(headers, ("x-amz-date: " + date).c_str());
    headers = curl_slist_append(
        headers, fmt::format("Authorization: AWS {}:{}", account_.access_key, sig).c_str());
  }
  if (!r.content_type.empty()) {
    headers = curl_slist_append(headers, ("Content-Type: " + r.content_type).c_str());
  }
  std::string url = Url(r.key, query);
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024);
  if (!account_.ca_file.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, account_.ca_file.c_str());
  curl_easy_setopt(curl_, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_PROXY, "");  // loopback only, whatever the environment says

  BodySource body = r.body;
  if (r.method == "PUT") {
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(curl_, CURLOPT_READDATA, &body);
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.total));
  } else if (r.method == "POST") {
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(curl_, CURLOPT_READDATA, &body);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.total));
  } else if (r.method != "GET") {
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (!r.range.empty()) curl_easy_setopt(curl_, CURLOPT_RANGE, r.range.c_str());

  Sink sink{&reply, r.sink, r.sink_size, r.keep_body};
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply);

  CURLcode rc = curl_easy_perform(curl_);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    reply.error = fmt::format("{} {}: {}", r.method, url, curl_easy_strerror(rc));
    return reply;
  }
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
  if (reply.status >= 300 && reply.body.empty() && !r.sink) {
    reply.body = "(no body kept)";
  }
  return reply;
}

StoreReply StoreClient::Put(const std::string& key, const char* pattern, size_t pattern_size,
                            uint64_t total) {
  Request r;
  r.method = "PUT";
  r.key = key;
  r.content_type = "application/octet-stream";
  r.body = {pattern, std::max<size_t>(pattern_size, 1), total, 0};
  r.keep_body = true;
  return Send(r);
}

StoreReply StoreClient::GetRange(const std::string& key, uint64_t offset, uint64_t length,
                                 char* sink) {
  Request r;
  r.method = "GET";
  r.key = key;
  r.range = fmt::format("{}-{}", offset, offset + length - 1);
  r.sink = sink;
  r.sink_size = length;
  r.signed_url = account_.protocol == Protocol::kVesk;
  return Send(r);
}

StoreReply StoreClient::ListPage(const std::string& prefix, const std::string& marker, int max_keys,
                                 std::vector<std::string>* keys, std::string* next_marker,
                                 bool* truncated) {
  Request r;
  r.method = "GET";
  r.keep_body = true;
  // Named values in key order, as the mount's client renders them.
  std::string named = fmt::format("delimiter={}&marker={}&max-keys={}&prefix={}", Escape("/"),
                                  Escape(marker), max_keys, Escape(prefix));
  r.query = account_.protocol == Protocol::kVesk ? "listobjects&" + named : named;
  StoreReply reply = Send(r);
  if (!reply.ok()) return reply;
  if (account_.protocol == Protocol::kVesk) {
    auto j = nlohmann::json::parse(reply.body, nullptr, false);
    if (j.is_discarded()) {
      reply.error = "listing reply is not JSON";
      return reply;
    }
    for (const auto& c : j.value("Contents", nlohmann::json::array())) {
      keys->push_back(c.value("Key", ""));
    }
    for (const auto& p : j.value("CommonPrefixes", nlohmann::json::array())) {
      keys->push_back(p.value("Prefix", ""));
    }
    *truncated = j.value("IsTruncated", false);
    *next_marker = j.value("NextMarker", "");
  } else {
    size_t at = 0;
    std::string last;
    for (;;) {
      size_t end;
      std::string block = XmlField(reply.body, "Contents", at, &end);
      if (end == std::string::npos) break;
      last = XmlField(block, "Key");
      keys->push_back(last);
      at = end;
    }
    at = 0;
    for (;;) {
      size_t end;
      std::string block = XmlField(reply.body, "CommonPrefixes", at, &end);
      if (end == std::string::npos) break;
      keys->push_back(XmlField(block, "Prefix"));
      at = end;
    }
    *truncated = XmlField(reply.body, "IsTruncated") == "true";
    *next_marker = XmlField(reply.body, "NextMarker");
    if (next_marker->empty()) *next_marker = last;
  }
  return reply;
}

int StoreClient::FirstPartNumber() const { return account_.protocol == Protocol::kS3 ? 1 : 0; }

StoreReply StoreClient::StartUpload(const std::string& key, std::string* upload_id) {
  Request r;
  r.method = "POST";
  r.key = key;
  r.query = "uploads";
  r.sub_resource = "uploads";
  r.content_type = "application/octet-stream";
  r.keep_body = true;
  StoreReply reply = Send(r);
  if (!reply.ok()) return reply;
  if (account_.protocol == Protocol::kVesk) {
    auto j = nlohmann::json::parse(reply.body, nullptr, false);
    *upload_id = j.is_discarded() ? "" : j.value("UploadId", "");
  } else {
    *upload_id = XmlField(reply.body, "UploadId");
  }
  if (upload_id->empty()) reply.error = "no upload id in " + reply.body.substr(0, 200);
  return reply;
}

StoreReply StoreClient::UploadPart(const std::string& key, const std::string& upload_id, int number,
                                   const char* data, size_t size) {
  Request r;
  r.method = "PUT";
  r.key = key;
  r.query = fmt::format("partNumber={}&uploadId={}", number, Escape(upload_id));
  r.sub_resource = fmt::format("partNumber={}&uploadId={}", number, upload_id);
  r.content_type = "application/octet-stream";
  r.body = {data, size, size, 0};
  r.keep_body = true;
  return Send(r);
}

StoreReply StoreClient::FinishUpload(const std::string& key, const std::string& upload_id,
                                     const std::vector<std::string>& etags) {
  std::string text;
  if (account_.protocol == Protocol::kVesk) {
    for (const auto& e : etags) text += (text.empty() ? "" : ",") + e;
  } else {
    text = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags.size(); ++i) {
      text += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>\"{}\"</ETag></Part>",
                          i + FirstPartNumber(), etags[i]);
    }
    text += "</CompleteMultipartUpload>";
  }
  Request r;
  r.method = "POST";
  r.key = key;
  r.query = "uploadId=" + Escape(upload_id);
  r.sub_resource = "uploadId=" + upload_id;
  r.content_type =
      account_.protocol == Protocol::kVesk ? "application/octet-stream" : "application/xml";
  r.body = {text.data(), std::max<size_t>(text.size(), 1), text.size(), 0};
  r.keep_body = true;
  return Send(r);
}

StoreReply StoreClient::AbortUpload(const std::string& key, const std::string& upload_id) {
  Request r;
  r.method = "DELETE";
  r.key = key;
  r.query = "uploadId=" + Escape(upload_id);
  r.sub_resource = "uploadId=" + upload_id;
  r.keep_body = true;
  return Send(r);
}

}  // namespace veskfs::bench

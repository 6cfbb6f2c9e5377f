// The multipart upload protocol: start, parts, finish, abort.
#include "zorb/multipart.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "zorb/request.h"
#include "zorb/utils.h"

namespace veskfs::zorb {
namespace {

// Part replies are read this far and thrown away. Each thread has its own, so concurrent part
// uploads never write the same bytes.
thread_local char trashBin[1024];

}  // namespace

namespace {

constexpr size_t kDigest = SHA_DIGEST_LENGTH;

// One block digest of a part ETag (28 characters of URL-safe Base64) as its 20 bytes.
bool DecodeDigest(std::string_view b64, std::string& out) {
  if (b64.size() != 28 || b64.back() != '=') return false;
  std::string std(b64);
  for (char& c : std) c = c == '-' ? '+' : c == '_' ? '/' : c;
  unsigned char raw[21];
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(std.data()), 28) != 21) {
    return false;
  }
  out.append(reinterpret_cast<const char*>(raw), kDigest);
  return true;
}

// The store's whole-object form of these block digests (at least one).
std::string EtagOfDigests(const std::string& digests) {
  const uint32_t blocks = static_cast<uint32_t>(digests.size() / kDigest);
  unsigned char tag[4 + kDigest];
  for (int i = 0; i < 4; ++i) tag[i] = static_cast<unsigned char>(blocks >> (8 * i));
  if (blocks == 1) {
    std::memcpy(tag + 4, digests.data(), kDigest);
  } else {
    SHA1(reinterpret_cast<const unsigned char*>(digests.data()), digests.size(), tag + 4);
  }
  char b64[33];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), tag, sizeof tag);
  std::string out(b64, 32);
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

}  // namespace

std::string ContentEtag(std::string_view data) {
  constexpr size_t kBlock = 4 << 20;
  std::string digests;
  for (size_t at = 0; at == 0 || at < data.size(); at += kBlock) {
    unsigned char d[kDigest];
    std::string_view block = data.substr(at, kBlock);
    SHA1(reinterpret_cast<const unsigned char*>(block.data()), block.size(), d);
    digests.append(reinterpret_cast<const char*>(d), kDigest);
  }
  return EtagOfDigests(digests);
}

std::string MultipartState::ObjectEtag() const {
  std::string digests;
  {
    std::lock_guard lock(mux);
    int next = 0;
    for (const auto& [no, list] : etags) {
      if (no != next++) return {};
      for (std::string_view rest = list;;) {
        size_t comma = rest.find(',');
        if (!DecodeDigest(rest.substr(0, comma), digests)) return {};
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  return digests.empty() ? std::string() : EtagOfDigests(digests);
}

Error MultipartState::UnmarshalJSON(std::string_view data) {
  json::Json j;
  if (Error err = json::Parse(data, j)) return err;
  json::Decoder d;
  if (!j.is_object()) {
    d.Mismatch(j, "MultipartState", "MultipartState");
    return d.err;
  }
  for (const auto& [key, value] : j.items()) {
    if (json::EqualFold(key, "BlkSize")) json::Decode(d, value, BlkSize, "MultipartState.BlkSize");
    if (json::EqualFold(key, "UploadId")) {
      json::Decode(d, value, uploadID, "MultipartState.UploadId");
    }
  }
  return d.err;
}

Result<std::shared_ptr<MultipartState>> ZorbRequest::InitiateMultipartUpload(
    std::string_view key, std::string_view mimeType) {
  Result<std::shared_ptr<MultipartState>> r;
  Result<HttpRequest> req = NewHttpRequest("POST", objectURL(key, "?uploads"));
  if (req.err) {
    r.err = req.err;
    return r;
  }
  req.value.header.Set("Content-Type", std::string(mimeType));
  for (const auto& [name, values] : RequestHeader) {
    for (const auto& v : values) req.value.header.Add(name, v);
  }
  sign(req.value, key);
  if ((r.err = request(req.value))) return r;
  auto state = std::make_shared<MultipartState>();
  if ((r.err = state->UnmarshalJSON(LastResponseBody))) return r;
  state->keyName = std::string(key);
  state->mimeType = std::string(mimeType);
  r.value = std::move(state);
  return r;
}

Error ZorbRequest::UploadPart(std::string_view data, MultipartState& state, int partNumber) {
  Values q{{"partNumber", std::to_string(partNumber)}, {"uploadId", state.uploadID}};
  Result<HttpRequest> req = NewHttpRequest("PUT", objectURL(state.keyName, "?" + EncodeQuery(q)));
  if (req.err) return req.err;
  req.value.SetBody(data);
  if (verifyUploadMD5) req.value.header.Set("Content-MD5", Md5Hex(data));
  req.value.header.Set("Content-Type", state.mimeType);
  sign(req.value, state.keyName);
  req.value.header.Set("Content-Length", std::to_string(data.size()));

  Result<std::unique_ptr<HttpResponse>> resp = requestWithResp(req.value);
  if (resp.err) return resp.err;
  // A short reply is read to its end here, which keeps the connection for the next request.
  (void)resp.value->Read(trashBin, sizeof(trashBin));
  if (!IsSuccessStatus(resp.value->status())) {
    int status = resp.value->status();
    resp.value->Close();
    return StatusError(status);
  }
  std::string etag = trimEtag(resp.value->header().Get("Etag"));
  {
    std::lock_guard lock(state.mux);
    state.etags[partNumber] = etag;
  }
  CurrEtag = std::move(etag);
  resp.value->Close();
  return Error();
}

Error ZorbRequest::FinishMultipartUpload(MultipartState& state) {
  std::string body;
  {
    std::lock_guard lock(state.mux);
    int n = static_cast<int>(state.etags.size());
    for (int i = 0; i < n; ++i) {
      if (i > 0) body += ',';
      auto it = state.etags.find(i);
      if (it != state.etags.end()) body += it->second;
    }
  }
  Values q{{"uploadId", state.uploadID}};
  Result<HttpRequest> req = NewHttpRequest("POST", objectURL(state.keyName, "?" + EncodeQuery(q)));
  if (req.err) return req.err;
  size_t length = body.size();
  req.value.TakeBody(std::move(body));
  req.value.header.Set("Content-Type", state.mimeType);
  sign(req.value, state.keyName);
  req.value.header.Set("Content-Length", std::to_string(length));
  return request(req.value);
}

Error ZorbRequest::AbortMultipartUpload(const MultipartState& state) {
  Values q{{"uploadId", state.uploadID}};
  return simple("DELETE", state.keyName, "?" + EncodeQuery(q));
}

}  // namespace veskfs::zorb

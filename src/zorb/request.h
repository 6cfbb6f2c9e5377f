// The store client object: credentials, bucket, base URL, the shared HTTP client and the
// last reply, with every operation of the store's HTTP API.
//
// Every operation follows one order: set the base URL's path to "/" + key, render it and
// append the query, create the request, add the operation's headers, sign them, add
// "Authorization", send with request() (or requestWithResp()), then decode
// LastResponseBody where the operation returns data. Requests go to the endpoint's scheme
// (plain HTTP without one) on the bucket's virtual host (bucket name, ".", store host), or
// in path style to the store host itself with the bucket as the first path segment: for
// an IP-address endpoint always, since an address takes no bucket label. The signed
// resource is "/bucket/key" either way.
//
// The library does not log; every failure is returned as an Error. Non-2xx replies give the
// status error of StatusError (status.h) and stay in the Last* fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "zorb/auth.h"
#include "zorb/context.h"
#include "zorb/endpoint.h"
#include "zorb/file.h"
#include "zorb/header.h"
#include "zorb/http_client.h"
#include "zorb/multipart.h"
#include "zorb/status.h"
#include "zorb/url.h"

namespace veskfs::zorb {

// The client's settings. JSON keys: "public_key", "private_key", "bucket_name", "file_host",
// "bucket_host", "verfiy_upload_md5", "path_style".
struct Config {
  std::string PublicKey;
  std::string PrivateKey;  // only ever used as the MAC key
  std::string BucketName;
  std::string FileHost;          // the endpoint: [http://|https://]host[:port] (endpoint.h)
  std::string BucketHost;        // carried, not used
  bool VerifyUploadMD5 = false;  // part uploads carry "Content-MD5"
  bool PathStyle = false;        // "/bucket/key" on the store host (always for an IP address)
};

// Reads a Config from JSON (keys matched without regard to case). There is deliberately no
// writer: the record holds the private key.
Error UnmarshalJSON(std::string_view data, Config& out);

// "管理文件上传必须要提供 bucket 名字和所在地域的 Host 域名": no bucket name or no host.
extern const Error ErrNoBucketOrHost;

// ZorbRequest: one per logical operation; not safe for concurrent use (each request
// rewrites the base URL and the Last* fields). The HttpClient it holds is shared.
class ZorbRequest {
 public:
  ZorbRequest(const ZorbRequest&) = delete;
  ZorbRequest& operator=(const ZorbRequest&) = delete;

  zorb::Auth Auth;
  std::string BucketName;
  std::string Host;
  std::shared_ptr<HttpClient> Client;
  zorb::Context Context;  // attached to every request; never cancelled unless replaced
  // Extra headers for uploads and multipart starts (user metadata, storage class); sent
  // under their canonical names and not signed.
  Header RequestHeader;
  int LastResponseStatus = 0;  // status of the last reply read in full; 0 before any
  Header LastResponseHeader;
  std::string LastResponseBody;
  std::string CurrEtag;       // ETag of the last successful request, without quotes
  std::string Specifi_agent;  // "User-Agent"; "VESKFS/1.1" when empty

  // HEAD "/" + key; the object's headers end up in LastResponseHeader.
  Error HeadFile(std::string_view key);
  Error DeleteFile(std::string_view key);
  // PUT "/" + key with `data` as the body, sent from the caller's memory as it is (the
  // bytes must stay valid for the call). An empty key fails with "keyName cannot be empty".
  Error IOPut(std::string_view data, std::string_view key, std::string_view mimeType);
  // Server-side move of key to newKey; force "true" replaces an object at newKey.
  Error Rename(std::string_view key, std::string_view newKey, std::string_view force);
  // Brings an archived object back into readable storage.
  Error Restore(std::string_view key);
  // GET "/?list&limit=..&marker=..&prefix=.."; limit 0 sends 20. The record comes back with
  // the error in all cases: empty when the request failed, partly filled when decoding did.
  Result<FileListResponse> PrefixFileList(std::string_view prefix, std::string_view marker,
                                          int64_t limit);
  // GET "/?listobjects&delimiter=..&marker=..&max-keys=..&prefix=.."; maxKeys 0 sends 100.
  Result<ListObjectsResponse> ListObjects(std::string_view prefix, std::string_view marker,
                                          std::string_view delimiter, int64_t maxKeys);
  // A signed GET URL for key that expires `validity` after `now`; sends nothing.
  std::string GetPrivateURL(
      std::string_view key, std::chrono::seconds validity,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // GET of a URL as given, unsigned (a signed URL carries its own signature); the body ends
  // up in LastResponseBody.
  Error Download(std::string_view url);

  // POST "/" + key + "?uploads": a new upload with the store's part size and upload id.
  Result<std::shared_ptr<MultipartState>> InitiateMultipartUpload(std::string_view key,
                                                                  std::string_view mimeType);
  // PUT one part (numbered from 0) from the caller's memory. Leaves the Last* fields alone:
  // it reads at most 1024 bytes of the reply and discards them. On success the part's ETag
  // is recorded in `state` and in CurrEtag.
  Error UploadPart(std::string_view data, MultipartState& state, int partNumber);
  // POST the ETags of parts 0 .. n-1 (n = parts recorded) joined by ","; a missing part
  // contributes an empty entry. Call only after every part upload has returned.
  Error FinishMultipartUpload(MultipartState& state);
  Error AbortMultipartUpload(const MultipartState& state);

  // Sends req, reads the whole reply into the Last* fields, checks the status (200 to 226)
  // and records the ETag.
  Error request(HttpRequest& req);
  // Sets "User-Agent" and sends req with Client under Context; the reply comes back unread.
  Result<std::unique_ptr<HttpResponse>> requestWithResp(HttpRequest& req);
  // Reads the whole body and stores the reply in the Last* fields; a failed read leaves
  // them as they were.
  Error responseParse(std::unique_ptr<HttpResponse> resp);
  // The last reply read: "<proto> <status>\n", one "Name: v1; v2\n" line per header, then
  // the body when asked. Empty before any reply.
  std::string DumpResponse(bool includeBody) const;

  // An "Etag" header value without its leading and trailing double quotes.
  static std::string trimEtag(std::string_view etag);

  bool PathStyle() const { return !pathPrefix.empty(); }

 private:
  friend Result<std::unique_ptr<ZorbRequest>> NewFileRequest(Config& config,
                                                             std::shared_ptr<HttpClient> client);
  friend std::unique_ptr<ZorbRequest> newRequest(std::string_view publicKey,
                                                 std::string_view privateKey,
                                                 std::string_view bucket, const Endpoint& endpoint,
                                                 bool pathStyle,
                                                 std::shared_ptr<HttpClient> client);
  ZorbRequest() = default;

  // Sets the base URL's path to "/" + key and renders it with `query` appended.
  std::string objectURL(std::string_view key, std::string_view query);
  // Adds "Date" (now) and "Authorization" over the request's headers, signed for key.
  void sign(HttpRequest& req, std::string_view key) const;
  // Creates method on objectURL(key, query), signs it for key and sends it with request().
  Error simple(std::string_view method, std::string_view key, std::string_view query);

  URL baseURL;
  std::string pathPrefix;  // "/" + bucket in path style, else empty
  bool verifyUploadMD5 = false;
  std::unique_ptr<HttpResponse> lastResponse;  // closed; kept for its protocol text
};

// Trims bucket name and host in `config` (writing them back only when trimming changed
// them, so a shared Config that is already trimmed is only read), parses the endpoint and
// builds the object. A null client gets a client of its own with default settings.
Result<std::unique_ptr<ZorbRequest>> NewFileRequest(Config& config,
                                                    std::shared_ptr<HttpClient> client);

std::unique_ptr<ZorbRequest> newRequest(std::string_view publicKey, std::string_view privateKey,
                                        std::string_view bucket, const Endpoint& endpoint,
                                        bool pathStyle, std::shared_ptr<HttpClient> client);

}  // namespace veskfs::zorb

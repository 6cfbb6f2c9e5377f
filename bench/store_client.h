// A minimal object store client for the benchmark's store references: the wire requests of
// either vesk-store (its own signing) or an S3 server (path-style requests, V2 signing), sent
// with libcurl over one kept-alive connection. It shares no code with veskfs on purpose: the
// limits a mount is compared with must not move when the mount's own client changes.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veskfs::bench {

enum class Protocol { kVesk, kS3 };

struct StoreAccount {
  Protocol protocol = Protocol::kVesk;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::string ca_file;  // https, verified against this CA, when set
};

struct StoreReply {
  long status = 0;
  std::string body;  // kept only when the request asked for it
  std::string etag;  // the "ETag" header without its quotes
  uint64_t received = 0;
  std::string error;  // transport failure, empty when the request went through

  bool ok() const { return error.empty() && status >= 200 && status < 300; }
  std::string Describe() const;
};

// One connection's worth of client state. Not thread-safe: one per thread.
class StoreClient {
 public:
  explicit StoreClient(const StoreAccount& account);
  ~StoreClient();
  StoreClient(const StoreClient&) = delete;
  StoreClient& operator=(const StoreClient&) = delete;

  // Whole-object upload of `total` bytes: `pattern` repeated.
  StoreReply Put(const std::string& key, const char* pattern, size_t pattern_size, uint64_t total);
  // A ranged download of [offset, offset + length) into `sink` (at least `length` bytes), as
  // a mount reads: vesk-store through a signed URL, S3 with a signed header.
  StoreReply GetRange(const std::string& key, uint64_t offset, uint64_t length, char* sink);
  // One listing page with delimiter "/"; fills the keys and common prefixes it returned.
  StoreReply ListPage(const std::string& prefix, const std::string& marker, int max_keys,
                      std::vector<std::string>* keys, std::string* next_marker, bool* truncated);

  // Multipart: numbers count from the protocol's first part (0 for vesk-store, 1 for S3).
  int FirstPartNumber() const;
  StoreReply StartUpload(const std::string& key, std::string* upload_id);
  StoreReply UploadPart(const std::string& key, const std::string& upload_id, int number,
                        const char* data, size_t size);
  StoreReply FinishUpload(const std::string& key, const std::string& upload_id,
                          const std::vector<std::string>& etags);
  StoreReply AbortUpload(const std::string& key, const std::string& upload_id);

 private:
  struct Request;
  StoreReply Send(const Request& r);
  std::string Url(const std::string& key, const std::string& query) const;
  std::string Escape(const std::string& s) const;

  StoreAccount account_;
  CURL* curl_;
};

}  // namespace veskfs::bench

// The buckets and their objects: an ordered index per bucket (listings walk keys in byte
// order), object metadata, and, with a data directory, one record file per object so that
// everything survives a restart.
//
// Thread safety: every method may be called from any thread. Each bucket has its own
// reader/writer lock; the bucket table itself is fixed at construction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "blob.h"
#include "common/error.h"

namespace veskfs::store {

struct ObjectMeta {
  std::string content_type;
  std::string storage_class = "STANDARD";        // "STANDARD", "IA" or "ARCHIVE"
  bool archived = false;                         // an "ARCHIVE" object not restored yet
  std::map<std::string, std::string> user_meta;  // canonical "X-Zorb-Meta-*" name to value
  std::string etag;                              // without quotes
  int64_t mtime = 0;                             // Unix seconds
  int64_t ctime = 0;                             // when the key was first created
};

struct StoredObject {
  ObjectMeta meta;
  std::shared_ptr<const Blob> blob;
};

// A request the store turns down: the reply's status, error code word and message.
struct Refusal {
  int status = 0;
  std::string code;
  std::string message;
  explicit operator bool() const { return status != 0; }
};
Refusal NoSuchKey(std::string_view key);
Refusal InternalError(const Error& err);

template <typename T>
struct Outcome {
  T value{};
  Refusal refusal;
};

// One page of a listing. Keys and common prefixes count alike against the page size.
struct ObjectPage {
  std::vector<std::pair<std::string, StoredObject>> contents;
  std::vector<std::string> common_prefixes;
  bool truncated = false;
  std::string next_marker;  // the last key or common prefix of a truncated page, else empty
};

class Store {
 public:
  static std::unique_ptr<Store> InMemory(const std::vector<std::string>& buckets);
  // Objects in files under `dir`, with those of an earlier run loaded.
  static Result<std::unique_ptr<Store>> OnDisk(const std::string& dir,
                                               const std::vector<std::string>& buckets);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  BlobFactory& blobs() { return *blobs_; }
  bool HasBucket(std::string_view bucket) const;

  Outcome<StoredObject> Get(std::string_view bucket, std::string_view key) const;
  // Stores `blob` under `key`. Sets the times: the modification time is now; the creation
  // time is kept when the key already exists. Returns the metadata as stored.
  Outcome<ObjectMeta> Put(std::string_view bucket, const std::string& key, ObjectMeta meta,
                          std::shared_ptr<const Blob> blob);
  Refusal Delete(std::string_view bucket, const std::string& key);
  // Moves the object with its metadata and times; an existing target only when `replace`.
  Refusal Rename(std::string_view bucket, const std::string& key, const std::string& new_key,
                 bool replace);
  // Makes an archived object readable; 409 when it already is.
  Refusal Restore(std::string_view bucket, const std::string& key);
  // Keys under `prefix` after `marker`; with a delimiter, keys sharing the text up to the
  // first delimiter after the prefix become one common prefix.
  ObjectPage List(std::string_view bucket, const std::string& prefix, const std::string& marker,
                  const std::string& delimiter, size_t max) const;

  class Records;
  struct Bucket;

 private:
  Store(std::unique_ptr<BlobFactory> blobs, std::unique_ptr<Records> records);
  Bucket* Find(std::string_view bucket) const;
  Error Save(std::string_view bucket, const std::string& key, StoredObject& obj, uint64_t* seq);

  std::unique_ptr<BlobFactory> blobs_;
  std::unique_ptr<Records> records_;  // null in memory
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> buckets_;
};

}  // namespace veskfs::store

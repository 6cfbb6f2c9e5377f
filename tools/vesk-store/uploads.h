// Multipart uploads: started uploads, their parts, and the completion that checks the part
// ETags the client sends back against the parts received before the object is built.
//
// Thread safety: all methods may be called from any thread; parts of one upload may arrive
// in parallel. Uploads live in memory only: a restart forgets unfinished ones.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "digest.h"
#include "store.h"

namespace veskfs::store {

class Uploads {
 public:
  // `blk_size`: the part size announced by every start.
  Uploads(Store& store, uint64_t blk_size) : store_(store), blk_size_(blk_size) {}

  struct Started {
    std::string upload_id;
    uint64_t blk_size = 0;
  };
  // `meta` holds the content type, storage class and user metadata of the final object.
  Outcome<Started> Start(const std::string& bucket, const std::string& key, ObjectMeta meta);

  // Refuses a part before its body is read: unknown upload, bad number or size.
  Refusal CheckPart(const std::string& upload_id, const std::string& bucket, const std::string& key,
                    int64_t part, uint64_t size) const;
  // Records a part (replacing an earlier one of that number); returns its ETag list.
  Outcome<std::string> AddPart(const std::string& upload_id, const std::string& bucket,
                               const std::string& key, int64_t part,
                               std::shared_ptr<const Blob> blob, std::vector<Sha1Digest> digests);
  // Builds the object when `etags` (the part ETags joined by ",") matches every part
  // received, parts are numbered from 0 without gaps and all but the last are full.
  Outcome<ObjectMeta> Finish(const std::string& upload_id, const std::string& bucket,
                             const std::string& key, std::string_view etags);
  Refusal Abort(const std::string& upload_id, const std::string& bucket, const std::string& key);

 private:
  struct Part {
    std::shared_ptr<const Blob> blob;
    std::vector<Sha1Digest> digests;
  };
  struct Upload {
    std::string bucket;
    std::string key;
    ObjectMeta meta;
    uint64_t blk_size = 0;
    std::map<int64_t, Part> parts;
  };
  // nullptr and the refusal when the id is unknown or belongs to another object.
  const Upload* FindLocked(const std::string& upload_id, const std::string& bucket,
                           const std::string& key, Refusal* refusal) const;

  Store& store_;
  const uint64_t blk_size_;
  mutable std::mutex mu_;
  std::map<std::string, Upload> uploads_;  // guarded by mu_
};

}  // namespace veskfs::store

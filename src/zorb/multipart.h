// The state of one multipart upload, from its start to its finish or abort.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace veskfs::zorb {

class ZorbRequest;

// Made by ZorbRequest::InitiateMultipartUpload and shared (by std::shared_ptr) by the part
// uploads of that upload, which may run on several threads at once, each through its own
// ZorbRequest. BlkSize, the upload id, key and content type are written once at the start;
// the part ETags are guarded by `mux`.
// The ETag the store gives an object holding `data`: the SHA-1 of each 4 MiB block (an
// empty object is one block), combined as MultipartState::ObjectEtag does.
std::string ContentEtag(std::string_view data);

class MultipartState {
 public:
  MultipartState() = default;
  MultipartState(const MultipartState&) = delete;
  MultipartState& operator=(const MultipartState&) = delete;

  // The part size the store asks for: every part but the last has exactly this size.
  int64_t BlkSize = 0;

  const std::string& GetUploadID() const { return uploadID; }
  const std::string& KeyName() const { return keyName; }
  const std::string& MimeType() const { return mimeType; }
  // The ETag the store gives the whole object once these parts are complete, from their
  // recorded block digests: the block count (4 bytes, little-endian) and the SHA-1 of the
  // concatenated digests (the one digest itself for a single block), in URL-safe Base64.
  // Empty when a part ETag is not a list of such digests.
  std::string ObjectEtag() const;

  // Reads "BlkSize" and "UploadId" (keys matched without regard to case); other keys are
  // ignored and the other fields are not touched.
  Error UnmarshalJSON(std::string_view data);

 private:
  friend class ZorbRequest;

  std::string uploadID;
  std::string mimeType;
  std::string keyName;
  std::map<int, std::string> etags;  // GUARDED_BY(mux)
  mutable std::mutex mux;
};

}  // namespace veskfs::zorb

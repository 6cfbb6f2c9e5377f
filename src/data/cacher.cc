#include "data/cacher.h"

#include <algorithm>
#include <utility>

#include "common/logger.h"
#include "data/blob.h"
#include "data/blob_set.h"
#include "data/file_view.h"
#include "data/pending_read.h"
#include "data/sizes.h"

namespace veskfs {

Cacher::Cacher(OsAl* osal, const CacherOptions& options)
    : osal_(osal),
      options_(options),
      qos_(options.parallel),
      pools_(options.max_idle_buffers, options.trim_period, options.release_memory),
      uploader_(*this, osal, qos_, pools_, tasks_, options_),
      // Downloads as wide as the upload pool: threads stay near the configured pools.
      tasks_(std::chrono::seconds(30), static_cast<size_t>(std::max(options.parallel, 1))) {}

Cacher::~Cacher() = default;

BlobSet& Cacher::getBlobSet(FileView& inode) {
  auto& slot = inode.fileData().bset;
  if (!slot) slot = std::make_unique<BlobSet>(&inode, this);
  return *slot;
}

Blob& Cacher::getBlob(BlobSet& bset, int64_t i) {
  auto& slot = bset.blobs[i];
  if (!slot) slot = std::make_shared<Blob>(&bset, i);
  return *slot;
}

Cacher::Extent Cacher::getExtent(uint64_t offset, int64_t length) {
  VESKFS_ASSERT(length > 0, "extent of {} bytes", length);
  return {ReadSpanOf(offset), ReadSpanOf(offset + static_cast<uint64_t>(length) - 1)};
}

}  // namespace veskfs

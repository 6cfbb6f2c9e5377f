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
      put_pool_(static_cast<size_t>(kMaxPutSize), options.max_idle_buffers),
      data_pool_(static_cast<size_t>(kReadSpan), options.max_idle_buffers),
      // Downloads as wide as the upload pool: threads stay near the configured pools.
      tasks_(std::chrono::seconds(30), static_cast<size_t>(std::max(options.parallel, 1))) {
  if (options_.trim_period.count() <= 0) return;
  trimmer_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(trim_mu_);
    while (!trim_cv_.wait_for(lock, options_.trim_period, [&] { return trim_stop_; })) {
      lock.unlock();
      // Memory a burst left in the lists goes back once the burst is over.
      if (trimIdle() > 0 && options_.release_memory) options_.release_memory();
      lock.lock();
    }
  });
}

Cacher::~Cacher() {
  {
    std::lock_guard<std::mutex> lock(trim_mu_);
    trim_stop_ = true;
  }
  trim_cv_.notify_all();
  if (trimmer_.joinable()) trimmer_.join();
}

size_t Cacher::trimIdle() {
  size_t n = put_pool_.trimIdle() + data_pool_.trimIdle();
  std::lock_guard<std::mutex> lock(mput_mu_);
  for (auto& [size, list] : mput_pool_) n += list->trimIdle();
  if (n > 0) LOG_DEBUG("free-lists: {} idle buffers freed", n);
  return n;
}

FreeList& Cacher::mput_pool(int64_t size) {
  VESKFS_ASSERT(size > 0, "part size {}", size);
  std::lock_guard<std::mutex> lock(mput_mu_);
  auto& list = mput_pool_[size];
  if (!list)
    list = std::make_unique<FreeList>(static_cast<size_t>(size), options_.max_idle_buffers);
  return *list;  // lists are never removed, so the reference outlives the lock
}

std::map<int64_t, FreeList::Stats> Cacher::mput_stats() const {
  std::map<int64_t, FreeList::Stats> out;
  std::lock_guard<std::mutex> lock(mput_mu_);
  for (const auto& [size, list] : mput_pool_) out[size] = list->stats();
  return out;
}

void Cacher::put(Buffer buf) {
  FreeList& list = mput_pool(static_cast<int64_t>(buf.capacity()));
  list.put(std::move(buf));
}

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

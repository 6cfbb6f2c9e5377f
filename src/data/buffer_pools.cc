#include "data/buffer_pools.h"

#include <utility>

#include "common/logger.h"
#include "data/sizes.h"

namespace veskfs {

BufferPools::BufferPools(size_t max_idle, std::chrono::milliseconds trim_period,
                         std::function<void()> release_memory)
    : max_idle_(max_idle),
      put_pool_(static_cast<size_t>(kMaxPutSize), max_idle),
      data_pool_(static_cast<size_t>(kReadSpan), max_idle) {
  if (trim_period.count() <= 0) return;
  trimmer_ = std::thread([this, trim_period, release = std::move(release_memory)] {
    std::unique_lock<std::mutex> lock(trim_mu_);
    while (!trim_cv_.wait_for(lock, trim_period, [&] { return trim_stop_; })) {
      lock.unlock();
      // Memory a burst left in the lists goes back once the burst is over.
      if (trimIdle() > 0 && release) release();
      lock.lock();
    }
  });
}

BufferPools::~BufferPools() {
  {
    std::lock_guard<std::mutex> lock(trim_mu_);
    trim_stop_ = true;
  }
  trim_cv_.notify_all();
  if (trimmer_.joinable()) trimmer_.join();
}

size_t BufferPools::trimIdle() {
  size_t n = put_pool_.trimIdle() + data_pool_.trimIdle();
  std::lock_guard<std::mutex> lock(mput_mu_);
  for (auto& [size, list] : mput_pool_) n += list->trimIdle();
  if (n > 0) LOG_DEBUG("free-lists: {} idle buffers freed", n);
  return n;
}

FreeList& BufferPools::mput_pool(int64_t size) {
  VESKFS_ASSERT(size > 0, "part size {}", size);
  std::lock_guard<std::mutex> lock(mput_mu_);
  auto& list = mput_pool_[size];
  if (!list) list = std::make_unique<FreeList>(static_cast<size_t>(size), max_idle_);
  return *list;  // lists are never removed, so the reference outlives the lock
}

std::map<int64_t, FreeList::Stats> BufferPools::mput_stats() const {
  std::map<int64_t, FreeList::Stats> out;
  std::lock_guard<std::mutex> lock(mput_mu_);
  for (const auto& [size, list] : mput_pool_) out[size] = list->stats();
  return out;
}

void BufferPools::put(Buffer buf) {
  FreeList& list = mput_pool(static_cast<int64_t>(buf.capacity()));
  list.put(std::move(buf));
}

}  // namespace veskfs

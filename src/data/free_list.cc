#include "data/free_list.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "common/logger.h"

namespace veskfs {

FreeList::FreeList(size_t buffer_size, size_t max_idle)
    : buffer_size_(buffer_size), max_idle_(max_idle) {
  idle_.reserve(max_idle_);
}

Buffer FreeList::get() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      Buffer b = std::move(idle_.back());
      idle_.pop_back();
      low_water_ = std::min(low_water_, idle_.size());
      ++stats_.hits;
      return b;
    }
    ++stats_.misses;
  }
  return Buffer::Allocate(buffer_size_);  // outside the lock: allocation may fault in pages
}

void FreeList::put(Buffer buf) {
  VESKFS_ASSERT(buf && buf.capacity() == buffer_size_, "free list of {} given a buffer of {}",
                buffer_size_, buf.capacity());
  buf.clear();
  std::lock_guard<std::mutex> lock(mu_);
  ++stats_.puts;
  if (idle_.size() < max_idle_) {
    idle_.push_back(std::move(buf));
  } else {
    ++stats_.drops;  // buf is freed as it goes out of scope
  }
}

void FreeList::trim() {
  std::vector<Buffer> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stats_.drops += idle_.size();
    dropped.swap(idle_);
    idle_.reserve(max_idle_);
  }
}

size_t FreeList::trimIdle() {
  std::vector<Buffer> dropped;  // freed after the lock
  std::lock_guard<std::mutex> lock(mu_);
  const size_t n = std::min(low_water_, idle_.size());
  // The bottom of the stack: the buffers that have waited longest.
  dropped.assign(std::make_move_iterator(idle_.begin()),
                 std::make_move_iterator(idle_.begin() + static_cast<std::ptrdiff_t>(n)));
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
  stats_.drops += n;
  low_water_ = idle_.size();
  return n;
}

FreeList::Stats FreeList::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  Stats s = stats_;
  s.idle = idle_.size();
  return s;
}

}  // namespace veskfs

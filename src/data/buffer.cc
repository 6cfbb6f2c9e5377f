#include "data/buffer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/logger.h"

namespace veskfs {
namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

Buffer Buffer::Allocate(size_t capacity) {
  // aligned_alloc wants a whole number of alignment units; never ask for zero bytes.
  size_t bytes =
      std::max<size_t>(kAlignment, (capacity + kAlignment - 1) / kAlignment * kAlignment);
  void* p = std::aligned_alloc(kAlignment, bytes);
  VESKFS_ASSERT(p != nullptr, "out of memory allocating {} bytes", bytes);
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  Buffer b;
  b.data_ = static_cast<char*>(p);
  b.capacity_ = capacity;
  return b;
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Buffer::~Buffer() { std::free(data_); }

void Buffer::resize(size_t n) {
  VESKFS_ASSERT(n <= capacity_, "buffer resize {} > capacity {}", n, capacity_);
  size_ = n;
}

size_t Buffer::append(std::span<const char> bytes) {
  size_t n = std::min(bytes.size(), capacity_ - size_);
  if (n > 0) std::memcpy(data_ + size_, bytes.data(), n);
  size_ += n;
  return n;
}

uint64_t Buffer::TotalAllocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace veskfs

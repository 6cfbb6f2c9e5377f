// Buffer: one large byte buffer of the data path, with a length and a fixed capacity.
//
// The storage is page-aligned and its capacity is rounded up to whole pages, so a download can
// be received straight into it (curl writes into room(), then the length grows by what came)
// and it could be handed to O_DIRECT I/O. Buffers are meant to be recycled through a FreeList;
// a Buffer made directly is counted in TotalAllocations, so tests can prove that hot paths do
// not allocate.
//
// A Buffer has one owner and is not safe for concurrent use; moving it moves the storage.
// A default-constructed Buffer is absent: no storage, capacity 0, false in a boolean context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace veskfs {

class Buffer {
 public:
  static constexpr size_t kAlignment = 4096;

  Buffer() = default;
  // New page-aligned storage of at least `capacity` bytes (capacity() reports `capacity`).
  static Buffer Allocate(size_t capacity);

  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  explicit operator bool() const { return data_ != nullptr; }

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  // Sets the length; bytes between the old and the new length keep whatever they held.
  // n above capacity() is a program fault.
  void resize(size_t n);
  void clear() { size_ = 0; }
  // Appends as much of `bytes` as fits and returns how much that was.
  size_t append(std::span<const char> bytes);

  // The held bytes [0, size()).
  std::span<char> span() { return {data_, size_}; }
  std::span<const char> span() const { return {data_, size_}; }
  // The room after the held bytes [size(), capacity()), for receiving in place.
  std::span<char> room() { return {data_ + size_, capacity_ - size_}; }

  // Buffers allocated in this process so far, by any path.
  static uint64_t TotalAllocations();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace veskfs

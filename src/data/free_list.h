// FreeList: a pool of reusable buffers of one capacity.
//
// get() hands out an idle buffer (a hit) or allocates a new one (a miss); put() takes a buffer
// back with its length set to 0 and its capacity unchanged. Returned buffers are not zeroed.
// The list keeps at most `max_idle` idle buffers and frees the rest (a drop), so it retains
// the recent peak of use but never bounds how many buffers are out at once. The counters let
// tests and the counter dump show that steady traffic reuses buffers instead of allocating.
//
// Safe for concurrent use; the internal lock is a leaf and is held only to move a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "data/buffer.h"

namespace veskfs {

class FreeList {
 public:
  static constexpr size_t kDefaultMaxIdle = 64;

  explicit FreeList(size_t buffer_size, size_t max_idle = kDefaultMaxIdle);
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  // A buffer of length 0 and capacity buffer_size().
  Buffer get();
  // Takes `buf` back. An absent buffer or one of another capacity is a program fault.
  void put(Buffer buf);
  // Frees every idle buffer.
  void trim();
  // Frees the idle buffers that no get() needed since the last call (the lowest the idle
  // list went meanwhile), so that what a burst left behind goes back within two calls while
  // steady use keeps its buffers. Returns how many were freed.
  size_t trimIdle();

  size_t buffer_size() const { return buffer_size_; }

  struct Stats {
    uint64_t hits = 0;    // get() served from an idle buffer
    uint64_t misses = 0;  // get() allocated a new buffer
    uint64_t puts = 0;    // buffers given back
    uint64_t drops = 0;   // given-back or trimmed buffers freed instead of kept
    size_t idle = 0;      // buffers waiting in the list now
  };
  Stats stats() const;

 private:
  const size_t buffer_size_;
  const size_t max_idle_;

  mutable std::mutex mu_;
  std::vector<Buffer> idle_;  // guarded by mu_
  size_t low_water_ = 0;      // the fewest idle buffers since the last trimIdle; guarded by mu_
  Stats stats_;               // guarded by mu_ (idle is filled in by stats())
};

}  // namespace veskfs

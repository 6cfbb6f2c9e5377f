// Part and Pool: the fixed-size write buffers of the sequential handle writer.
//
// A Part is a buffer whose length is the part size, filled from the front (woff bytes
// written). Pool keeps one free-list of parts per registered size; SeqWritePool is the
// process's pool, with 4 MiB registered from the start and each new part size registered
// when a multipart upload reports it.
//
// A Part has one owner at a time (it moves into its upload task) and is not synchronised.
// Pool is safe for concurrent use: registration takes its lock exclusively, Malloc and Free
// take it shared (then the free-list's own lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <utility>

#include "data/buffer.h"
#include "data/free_list.h"

namespace veskfs {

class Part {
 public:
  Part() = default;  // holds no buffer
  explicit Part(Buffer buf) : buf_(std::move(buf)) {}

  explicit operator bool() const { return static_cast<bool>(buf_); }

  // Copies as much of `p` as fits after the written bytes; returns the count.
  size_t Write(std::span<const char> p);
  // Copies src's written bytes from `off` on, as much as fits; returns the count.
  size_t Copy(const Part& src, size_t off);

  size_t Len() const { return woff_; }
  size_t Cap() const { return buf_.size() - woff_; }
  bool Full() const { return woff_ == buf_.size(); }
  size_t size() const { return buf_.size(); }  // the part size
  // The written bytes, e.g. as an upload body.
  std::span<const char> bytes() const { return {buf_.data(), woff_}; }

 private:
  friend class Pool;
  Buffer buf_;
  size_t woff_ = 0;
};

class Pool {
 public:
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Makes the free-list for parts of `size` unless it exists.
  void RegisterSpec(int64_t size);
  // A part of `size` with nothing written. The size must be registered.
  Part Malloc(int64_t size);
  // Takes a part back into the list of its size.
  void Free(Part part);
  // Stats of the list for `size`, which must be registered.
  FreeList::Stats stats(int64_t size) const;

 private:
  FreeList& list(int64_t size) const;  // with mu_ held

  mutable std::shared_mutex mu_;
  std::map<int64_t, std::unique_ptr<FreeList>> ps_;  // guarded by mu_
};

// The pool of the sequential handle writer, 4 MiB registered.
Pool& SeqWritePool();

}  // namespace veskfs

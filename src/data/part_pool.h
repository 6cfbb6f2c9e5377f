// Part: a fixed-size write buffer of the sequential handle writer, lent by the cacher's part
// free-lists (BufferPools::get / BufferPools::put), so that the sequential writers and the
// write-back cache draw on one set of buffers.
//
// A Part is a buffer whose length is the part size (the capacity of the buffer it was made
// from), filled from the front (woff bytes written). release() hands the buffer back, with
// length 0, for the free-list of its size.
//
// A Part has one owner at a time (it moves into its upload task) and is not synchronised.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include "data/buffer.h"

namespace veskfs {

class Part {
 public:
  Part() = default;  // holds no buffer
  // A part of buf.capacity() bytes with nothing written.
  explicit Part(Buffer buf);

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

  // The buffer, length 0, for its free-list; the part is left absent.
  Buffer release();

 private:
  Buffer buf_;
  size_t woff_ = 0;
};

}  // namespace veskfs

// Sizes shared by the data path: the largest single upload, the default part size and the
// read span are all 4 MiB, fixed for the life of the program.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/config.h"

namespace veskfs {

// Largest file uploaded in one request; also the small-file buffer and the default part size.
inline constexpr int64_t kMaxPutSize = 4194304;
static_assert(kMaxPutSize == static_cast<int64_t>(kConfigMaxPutSize));

// The read cache works in spans of 4 MiB: a file offset belongs to span offset >> 22.
inline constexpr int kReadSpanShift = 22;
inline constexpr uint64_t kReadSpan = uint64_t{1} << kReadSpanShift;

// The read span that holds file offset `off`.
constexpr uint64_t ReadSpanOf(uint64_t off) { return off >> kReadSpanShift; }

// How many of the `len` bytes from `off` lie in the read span of `off`.
constexpr uint64_t ReadSpanPiece(uint64_t off, uint64_t len) {
  return std::min(len, kReadSpan - (off & (kReadSpan - 1)));
}

}  // namespace veskfs

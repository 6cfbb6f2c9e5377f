// Sizes shared by the data path: the largest single upload, the default part size and the
// read span are all 4 MiB, fixed for the life of the program; the part size a multipart
// start reports must lie within (0, kMaxPartSize].
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/config.h"

namespace veskfs {

// Largest file uploaded in one request; also the small-file buffer and the default part size.
inline constexpr int64_t kMaxPutSize = 4194304;
static_assert(kMaxPutSize == static_cast<int64_t>(kConfigMaxPutSize));

// Largest part size taken from the store. Every part is a buffer of that size in memory, up
// to `parallel` of them in flight, so even 5 GiB, the most object stores allow for a part,
// would exhaust the process; 1 GiB is far above any sane answer, and a larger one comes from
// a broken store, which must fail the upload rather than the process.
inline constexpr int64_t kMaxPartSize = int64_t{1} << 30;

// Whether a multipart start's part size can be used; otherwise the upload fails with
// "Wrong blksize".
constexpr bool PartSizeUsable(int64_t size) { return size > 0 && size <= kMaxPartSize; }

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

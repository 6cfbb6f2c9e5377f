// The sequential-read detector with any window size the settings can give (up to 2^64 - 1
// bytes) and any reads the kernel could send.
//
// Input: the window size (8 bytes), then reads of 20 bytes each: offset (8), size (4) and
// the file size (8). Property: a window that is due lies inside the file and is no larger
// than the configured size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/readahead.h"
#include "fuzz_util.h"

namespace {

template <typename T>
T Take(const uint8_t*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  const uint64_t max = Take<uint64_t>(p);
  veskfs::Readahead ra;
  ra.Init(max);
  while (end - p >= 20) {
    const uint64_t offset = Take<uint64_t>(p);
    const int64_t len = Take<int32_t>(p);
    const uint64_t limit = Take<uint64_t>(p);
    veskfs::Readahead::Window w = ra.Update(offset, len, limit);
    if (w.length == 0) continue;  // nothing due
    FUZZ_CHECK(w.length > 0, "window {}~{}", w.start, w.length);
    const uint64_t n = static_cast<uint64_t>(w.length);
    FUZZ_CHECK(n <= max, "window {}~{} larger than {}", w.start, n, max);
    FUZZ_CHECK(w.start < limit && n <= limit - w.start, "window {}~{} past the file's {}", w.start,
               n, limit);
  }
  return 0;
}

#include "data/part_pool.h"

#include <algorithm>
#include <cstring>

#include "common/logger.h"

namespace veskfs {

Part::Part(Buffer buf) : buf_(std::move(buf)) {
  VESKFS_ASSERT(buf_, "part without a buffer");
  buf_.resize(buf_.capacity());
}

size_t Part::Write(std::span<const char> p) {
  size_t n = std::min(p.size(), Cap());
  if (n > 0) std::memcpy(buf_.data() + woff_, p.data(), n);
  woff_ += n;
  return n;
}

size_t Part::Copy(const Part& src, size_t off) {
  if (off >= src.woff_) return 0;
  return Write(src.bytes().subspan(off));
}

Buffer Part::release() {
  VESKFS_ASSERT(buf_, "release of an empty part");
  woff_ = 0;
  buf_.clear();
  return std::exchange(buf_, Buffer());
}

}  // namespace veskfs

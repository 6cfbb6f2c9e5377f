#include "data/xmap.h"

#include <algorithm>
#include <iterator>

#include "common/logger.h"

namespace veskfs {

void XMap::insert(int64_t off, int64_t length) {
  LOG_DEBUG("insert {}~{}", off, length);
  cover(off, length);
}

int64_t XMap::cover(int64_t off, int64_t length) {
  const int64_t before = sum_;
  if (length <= 0) return 0;
  auto it = v_.upper_bound(off);  // first interval starting after off
  if (it != v_.begin()) {
    auto prev = std::prev(it);
    int64_t prev_end = prev->first + prev->second;
    if (off < prev_end) {  // off lies in an interval already written: skip what it covers
      int64_t k = std::min(length, prev_end - off);
      off += k;
      length -= k;
    }
  }
  // Invariant: off is at or before it->first, and nothing below it->first from off is covered.
  while (length > 0) {
    if (it == v_.end() || off < it->first) {
      int64_t k = it == v_.end() ? length : std::min(length, it->first - off);
      v_.emplace_hint(it, off, k);
      sum_ += k;
      off += k;
      length -= k;
    } else {
      int64_t k = std::min(length, it->first + it->second - off);
      off += k;
      length -= k;
      ++it;
    }
  }
  return sum_ - before;
}

int64_t XMap::end(int64_t start) const {
  auto it = v_.find(start);
  VESKFS_ASSERT(it != v_.end(), "xmap has no interval at {}", start);
  return it->first + it->second;
}

}  // namespace veskfs

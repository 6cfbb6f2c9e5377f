#include "common/readahead.h"

#include <algorithm>

namespace veskfs {

void Readahead::Init(uint64_t max) {
  std::lock_guard<std::mutex> lock(mutex);
  last_pos = 0;
  consec_read = 0;
  trigger_req = 1;
  consec_read_bytes = 0;
  readahead_trigger_pos = 0;
  readahead_pos = 0;
  readahead_size = 0;
  max_readahead_size = max;
}

Readahead::Window Readahead::Update(uint64_t offset, int64_t size, uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex);
  const uint64_t s = size > 0 ? static_cast<uint64_t>(size) : 0;
  if (offset == last_pos) {
    ++consec_read;
    consec_read_bytes += s;
  } else {
    consec_read = 0;
    consec_read_bytes = 0;
    readahead_trigger_pos = 0;
    readahead_pos = 0;
    readahead_size = 0;
  }
  last_pos = offset + s;

  if (last_pos >= limit || readahead_pos >= limit) return {};
  if (consec_read < trigger_req || last_pos < readahead_trigger_pos) return {};

  // A run's first window starts at the reader; a reader that overtook the windows pulls the
  // next one up to itself.
  if (readahead_size == 0 || readahead_pos < last_pos) readahead_pos = last_pos;
  const uint64_t start = readahead_pos;
  readahead_size = max_readahead_size;
  // Cut at the file's end without forming start + n, which wraps for the largest settings,
  // and at what a window's signed length holds.
  const uint64_t n = std::min({max_readahead_size, limit - start, uint64_t{INT64_MAX}});
  readahead_trigger_pos = start + n / 2;
  readahead_pos = start + n;
  return {start, static_cast<int64_t>(n)};
}

}  // namespace veskfs

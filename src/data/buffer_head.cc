#include "data/buffer_head.h"

#include <fmt/ranges.h>

#include "common/logger.h"
#include "data/blob.h"
#include "data/blob_set.h"
#include "data/cacher.h"

namespace veskfs {
namespace {

std::vector<const void*> SlotAddresses(const std::vector<std::shared_ptr<ErrorSlot>>& slots) {
  std::vector<const void*> out;
  for (const auto& s : slots) out.push_back(s.get());
  return out;
}

}  // namespace

std::shared_ptr<ErrorSlot> BufferHead::addWaiter() {
  auto slot = std::make_shared<ErrorSlot>();
  waitfor_read.push_back(slot);
  return slot;
}

void BufferHead::wakeAll(const Error& err) {
  for (auto& slot : waitfor_read) slot->Send(err);
  waitfor_read.clear();
}

void BufferHead::clear() {
  LOG_DEBUG("bh clear bh={}", offset);
  VESKFS_ASSERT(waitfor_read.empty(), "{}", SlotAddresses(waitfor_read));
  VESKFS_ASSERT(requests == nullptr, "clear of bh {} with reads waiting", offset);
  if (pins > 0) {
    clear_unpinned = true;  // an answer still reads `data`
    return;
  }
  if (data) {
    VESKFS_ASSERT(attached(), "clear of detached bh {} holding data", offset);
    blob->bset->cacher->pools().put_data(std::move(data));
    data = Buffer();
  }
  state = kCleared;
  // A later download starts a new round of consumption.
  read_clear = XMap();
  read_len = 0;
}

void BufferHead::tryClear(uint64_t off, int64_t len) {
  // Consumption is kept as byte ranges, not per entry offset, so reads that entered at
  // different offsets and overlap still count each byte once and the head is released.
  VESKFS_ASSERT(off >= offset && off + static_cast<uint64_t>(len) <= end(),
                "consumed {}~{} outside bh {}~{}", off, len, offset, length);
  read_len += read_clear.cover(static_cast<int64_t>(off - offset), len);
  if (read_len == length) clear();
}

}  // namespace veskfs

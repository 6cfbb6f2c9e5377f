#include "data/blob.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/logger.h"
#include "data/blob_set.h"
#include "data/cacher.h"
#include "data/sizes.h"

namespace veskfs {

Blob::~Blob() {
  for (auto& [off, bh] : data) bh->blob = nullptr;
}

int64_t Blob::partsize() const {
  return bset->size() > static_cast<uint64_t>(kMaxPutSize) ? bset->partsize : kMaxPutSize;
}

bool Blob::is_full_for_writeback() const { return xmap.sum() == bset->partsize; }

Blob::WriteResult Blob::write(int64_t off, std::span<const char> bytes) {
  const int64_t part = partsize();
  const int64_t len = static_cast<int64_t>(bytes.size());
  const int64_t held = static_cast<int64_t>(buffer.size());
  VESKFS_ASSERT(buffer && static_cast<int64_t>(buffer.capacity()) >= part,
                "blob {} buffer capacity {} below part size {}", index, buffer.capacity(), part);

  if (!bset->cacher->writeback()) {
    VESKFS_ASSERT(off == held, "not sequential write, {}!={}", held, off);
    VESKFS_ASSERT(held < part, "curr blob size >= PARTSIZE!");
    const int64_t n = std::min(part - off, len);
    buffer.append(bytes.first(static_cast<size_t>(n)));
    state = State::kDirty;
    return {n, full()};
  }

  VESKFS_ASSERT(off >= 0 && off < part, "write at {} outside part of {}", off, part);
  if (is_full_for_writeback()) {
    LOG_WARN("write duplicate data offset:{} data'len:{} inode size:{}, discard", off, len,
             bset->size());
  } else {
    state = State::kDirty;
  }
  const bool store = state == State::kDirty;
  const int64_t end = std::min(off + len, part);
  if (held < end) {
    buffer.resize(static_cast<size_t>(end));
    // Pooled buffers are not cleared: zero what this write leaves unfilled, so that holes
    // are uploaded and read back as zeros.
    const int64_t fill_end = store ? std::max(held, off) : end;
    if (fill_end > held) {
      std::memset(buffer.data() + held, 0, static_cast<size_t>(fill_end - held));
    }
  }
  const int64_t n = end - off;
  if (store) {
    const int64_t copied = std::min(n, static_cast<int64_t>(buffer.size()) - off);
    VESKFS_ASSERT(copied == n, "{}!={}", copied, n);
    std::memcpy(buffer.data() + off, bytes.data(), static_cast<size_t>(n));
    xmap.insert(off, n);
  }
  return {n, full()};
}

Blob::ReadResult Blob::Read(std::span<char> dst) {
  const size_t held = buffer.size();
  const size_t n = std::min(dst.size(), held - std::min(lastSeekPos, held));
  if (n > 0) std::memcpy(dst.data(), buffer.data() + lastSeekPos, n);
  lastSeekPos += n;
  return {n, lastSeekPos >= held};
}

BufferHead& Blob::makeAddBh(uint64_t offset, int64_t length) {
  VESKFS_ASSERT(!data.contains(offset), "already {}", offset);
  VESKFS_ASSERT(length > 0 && ReadSpanOf(offset) == ReadSpanOf(offset + length - 1),
                "bh {}~{} crosses a read span", offset, length);
  auto next = data.upper_bound(offset);
  VESKFS_ASSERT(next == data.end() || next->first >= offset + length, "bh {}~{} overlaps {}",
                offset, length, next->first);
  VESKFS_ASSERT(next == data.begin() || std::prev(next)->second->end() <= offset,
                "bh {}~{} overlaps {}", offset, length, std::prev(next)->first);
  auto it = data.emplace_hint(next, offset, std::make_shared<BufferHead>(this, offset, length));
  return *it->second;
}

BufferHead* Blob::dataLowerBound(uint64_t off) const {
  auto it = data.upper_bound(off);  // first head starting after off
  if (it != data.begin()) {
    auto prev = std::prev(it);
    if (off < prev->second->end()) return prev->second.get();
  }
  return it == data.end() ? nullptr : it->second.get();
}

BufferHead* Blob::getNextBh(uint64_t off) const {
  auto it = data.find(off);
  VESKFS_ASSERT(it != data.end(), "no bh at {}", off);
  ++it;
  return it == data.end() ? nullptr : it->second.get();
}

void Blob::erase_buffer() {
  if (buffer) bset->cacher->pools().put(std::move(buffer));
  buffer = Buffer();
  lastSeekPos = 0;
  state = State::kClean;
}

void Blob::clear() {
  for (auto& [off, bh] : data) {
    bh->clear();
    bh->blob = nullptr;
  }
  data.clear();
  erase_buffer();
}

}  // namespace veskfs

#include "data/part_pool.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/logger.h"
#include "data/sizes.h"

namespace veskfs {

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

void Pool::RegisterSpec(int64_t size) {
  VESKFS_ASSERT(size > 0, "part size {}", size);
  std::unique_lock lock(mu_);
  auto& slot = ps_[size];
  if (!slot) slot = std::make_unique<FreeList>(static_cast<size_t>(size));
}

FreeList& Pool::list(int64_t size) const {
  auto it = ps_.find(size);
  VESKFS_ASSERT(it != ps_.end(), "part size {} not registered", size);
  return *it->second;
}

Part Pool::Malloc(int64_t size) {
  Buffer buf;
  {
    std::shared_lock lock(mu_);
    buf = list(size).get();
  }
  buf.resize(static_cast<size_t>(size));
  return Part(std::move(buf));
}

void Pool::Free(Part part) {
  VESKFS_ASSERT(part, "free of an empty part");
  part.woff_ = 0;
  std::shared_lock lock(mu_);
  list(static_cast<int64_t>(part.buf_.size())).put(std::move(part.buf_));
}

FreeList::Stats Pool::stats(int64_t size) const {
  std::shared_lock lock(mu_);
  return list(size).stats();
}

Pool& SeqWritePool() {
  static Pool* pool = [] {
    auto* p = new Pool();  // never destroyed: upload tasks may return parts at exit
    p->RegisterSpec(kMaxPutSize);
    return p;
  }();
  return *pool;
}

}  // namespace veskfs

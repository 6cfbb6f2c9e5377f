#include "data/pending_read.h"

#include <utility>

#include "common/logger.h"

namespace veskfs {

PendingRead& PendingReads::take() {
  std::lock_guard<std::mutex> lock(mu_);
  ++open_;
  if (PendingRead* r = free_) {
    free_ = std::exchange(r->next, nullptr);
    return *r;
  }
  all_.push_back(std::make_unique<PendingRead>());
  return *all_.back();
}

void PendingReads::recycle(PendingRead& r) {
  VESKFS_ASSERT(r.pinned.empty() && r.marks.empty(), "read {}~{} recycled holding heads", r.offset,
                r.length);
  // The file may go with the last of these, and its mutex with it.
  r.file.reset();
  r.src.hold.reset();
  r.src.file = nullptr;
  r.err = {};
  r.pieces.clear();
  r.fresh.clear();
  std::lock_guard<std::mutex> lock(mu_);
  r.next = free_;
  free_ = &r;
  if (--open_ == 0) idle_cv_.notify_all();
}

void PendingReads::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_cv_.wait(lock, [&] { return open_ == 0; });
}

}  // namespace veskfs

#include "data/upool.h"

#include "common/logger.h"

namespace veskfs {

UPool::UPool(int parallel) : capacity_(parallel) {
  VESKFS_ASSERT(parallel > 0, "I/O pool without slots: {}", parallel);
}

void UPool::getWrite(int c) {
  VESKFS_ASSERT(c > 0 && c <= capacity_, "{}", c);
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (int i = 0; i < c; ++i) {
      if (used_ == capacity_) {
        ++waiting_;
        cv_.wait(lock, [&] { return used_ < capacity_; });
        --waiting_;
      }
      ++used_;
    }
  }
  waitfor_.Add(c);
}

void UPool::putWrite() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    VESKFS_ASSERT(used_ > 0, "putWrite without a slot held");
    --used_;
  }
  cv_.notify_one();
  waitfor_.Done();
}

int UPool::in_use() const {
  std::lock_guard<std::mutex> lock(mu_);
  return used_;
}

int UPool::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

}  // namespace veskfs

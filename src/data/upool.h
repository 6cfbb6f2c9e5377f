// UPool: the I/O pool, a counting semaphore of `parallel` upload slots.
//
// Every part upload holds one slot from before it starts until it ends, so at most `parallel`
// uploads run at once through one pool. getWrite blocks while the pool is full; putWrite gives
// one slot back. Take slots part by part as each upload starts: asking for more than the pool
// holds at once can never be served and is a program fault. Downloads take no slot.
//
// Safe for concurrent use. The internal lock is a leaf; never call getWrite holding a lock
// that a slot holder needs to finish, since getWrite may block.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "data/wait_group.h"

namespace veskfs {

class UPool {
 public:
  explicit UPool(int parallel);
  UPool(const UPool&) = delete;
  UPool& operator=(const UPool&) = delete;

  // Takes c slots one by one (blocking while none is free), then counts them in flight.
  void getWrite(int c);
  // Gives one slot back.
  void putWrite();
  // Blocks until no slot is held.
  void Wait() { waitfor_.Wait(); }

  int capacity() const { return capacity_; }
  int in_use() const;
  int waiting() const;  // callers blocked in getWrite

 private:
  const int capacity_;
  WaitGroup waitfor_;  // slots held by uploads

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int used_ = 0;     // guarded by mu_
  int waiting_ = 0;  // guarded by mu_
};

}  // namespace veskfs

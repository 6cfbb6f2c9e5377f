// BufferPools: the free-lists every large buffer of the data path comes from.
//
// put_pool holds small-file buffers (4 MiB), data_pool the read buffers of buffer heads
// (4 MiB), and the part lists one list per part size, made the first time that size is asked
// for. Buffers go back with length 0, so steady traffic does not allocate (see the lists'
// stats). A trimmer thread frees, every trim period, the buffers that stayed idle since the
// last trim, so the memory of a burst goes back once the burst is over.
//
// Threads: any. Each free-list is safe for concurrent use by itself; the map of part-size lists
// has its own leaf lock (held only to find or make a list, never while a buffer moves). The
// pools must outlive every buffer holder that gives buffers back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "data/buffer.h"
#include "data/free_list.h"

namespace veskfs {

class BufferPools {
 public:
  // max_idle: idle buffers kept per list. trim_period: how often trimIdle runs; 0: never.
  // release_memory (if set) runs after a trim that freed some, to hand the allocator's free
  // pages back.
  BufferPools(size_t max_idle, std::chrono::milliseconds trim_period,
              std::function<void()> release_memory);
  ~BufferPools();  // stops the trimmer
  BufferPools(const BufferPools&) = delete;
  BufferPools& operator=(const BufferPools&) = delete;

  FreeList& put_pool() { return put_pool_; }
  FreeList& data_pool() { return data_pool_; }
  // The part free-list for `size`, made on first use.
  FreeList& mput_pool(int64_t size);
  // Stats of every part free-list made so far, by size.
  std::map<int64_t, FreeList::Stats> mput_stats() const;

  // A part buffer of length 0 and capacity `size`.
  Buffer get(int64_t size) { return mput_pool(size).get(); }
  // Returns a part buffer to the list of its capacity.
  void put(Buffer buf);

  // A read buffer of length 0 and capacity 4 MiB, and back.
  Buffer get_data() { return data_pool_.get(); }
  void put_data(Buffer buf) { data_pool_.put(std::move(buf)); }

  // Frees the buffers of every free-list that stayed idle since the last call; the count.
  size_t trimIdle();

 private:
  const size_t max_idle_;
  FreeList put_pool_;
  FreeList data_pool_;

  mutable std::mutex mput_mu_;                              // leaf lock
  std::map<int64_t, std::unique_ptr<FreeList>> mput_pool_;  // GUARDED_BY(mput_mu_); never shrinks

  // The trimmer: trimIdle every trim period until the destructor stops it.
  std::mutex trim_mu_;
  std::condition_variable trim_cv_;
  bool trim_stop_ = false;  // GUARDED_BY(trim_mu_)
  std::thread trimmer_;     // last: it uses everything above
};

}  // namespace veskfs

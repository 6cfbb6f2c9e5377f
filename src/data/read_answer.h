// ReadAnswer: where the bytes of one read go, given exactly once by whichever thread has them.
//
// A cached read is answered by the thread that finds its bytes: the asking thread at once when
// every byte is in memory, else the download that completes it. `pieces` point into the read
// cache's buffers, pinned only while the call runs: the callee hands them on (to the kernel)
// before it returns and keeps no pointer. An error comes with no pieces. A plain function and
// a context, copied by value, so that answering a read allocates nothing.
#pragma once

#include <sys/uio.h>

#include <span>

#include "common/error.h"
#include "common/perf_counter.h"

namespace veskfs {

struct ReadAnswer {
  using Fn = void (*)(void* ctx, std::span<const iovec> pieces, const Error& err);
  Fn fn = nullptr;
  void* ctx = nullptr;
  // The latency counter of successful reads, from `start` to the answer; none when null.
  Perf* perf = nullptr;
  int perf_id = 0;
  PerfClock::time_point start{};

  void bytes(std::span<const iovec> pieces) const {
    if (perf != nullptr) perf->tinc(perf_id, NanosSince(start));
    fn(ctx, pieces, {});
  }
  // Bytes of a buffer of the caller's own (the copying paths).
  void copied(std::span<const char> b) const {
    const iovec piece{const_cast<char*>(b.data()), b.size()};
    bytes({&piece, b.empty() ? 0u : 1u});
  }
  void fail(const Error& err) const { fn(ctx, {}, err); }
};

}  // namespace veskfs

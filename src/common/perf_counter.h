// Latency counters for the costly operations (downloads, part uploads, renames, cache writes,
// upload waits), summarised to the log once per period and then counted afresh.
//
// Recording is two atomic adds and a compare-and-swap loop on a fixed slot: no lock, no
// allocation, so the counters stay on in normal operation. The three fields of a slot are
// independent atomics; a summary may pair a count with a sum that holds one sample more or
// less, which is fine for a latency overview.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/duration.h"
#include "common/logger.h"

namespace veskfs {

// Counter ids. Valid ids lie strictly between Perf::lower_bound and Perf::upper_bound.
enum PerfCounter : int {
  kPerfOSRead = 101,
  kPerfOSMPutUpload = 102,
  kPerfWrite = 103,
  kPerfRead = 104,  // registered, recorded by nobody
  kPerfFhRead = 105,
  kPerfRename = 106,
  kPerfOSRename = 107,
  kPerfWriteWait = 108,
  kPerfUploadFinish = 109,
  kPerfOSMPutInit = 110,
  kPerfOSMPutFinish = 111,
};

// One counter. Own cache line: different counters are hit from different threads.
struct alignas(64) PerfData {
  std::atomic<uint64_t> u64{0};       // sum of samples since the last dump, ns
  std::atomic<uint64_t> avgcount{0};  // samples since the last dump
  std::atomic<uint64_t> max{0};       // largest sample since the last dump, ns
  std::string name;                   // empty: never dumped
};

// The counter set. One per file system, shared by reference with the storage layer; the
// owner keeps it alive longer than every recorder.
//
// Threads: addTime only during start-up, before tick; tinc from any thread at any time;
// dump from the tick thread, or from one caller at a time when no tick thread runs.
// The destructor stops the tick thread and waits for it.
class Perf {
 public:
  static constexpr int lower_bound = 100;
  static constexpr int upper_bound = 112;
  static constexpr size_t kSlots = upper_bound - lower_bound - 1;

  Perf() = default;
  ~Perf();
  Perf(const Perf&) = delete;
  Perf& operator=(const Perf&) = delete;

  // Names the counter id. An invalid id stops the process.
  void addTime(int id, std::string name);

  // Records one sample of `nanos` for id. An invalid id stops the process.
  void tinc(int id, uint64_t nanos) {
    PerfData& d = data_[index(id)];
    d.avgcount.fetch_add(1, std::memory_order_relaxed);
    d.u64.fetch_add(nanos, std::memory_order_relaxed);
    uint64_t seen = d.max.load(std::memory_order_relaxed);
    while (seen < nanos && !d.max.compare_exchange_weak(seen, nanos, std::memory_order_relaxed)) {
    }
  }

  // Logs "DUMP PERF DATA:" and one line per named counter with samples, emptying each
  // counter it logs.
  void dump();

  // Starts the task that dumps once per period, the first one period from now. A period
  // of zero or less means one hour. Called at most once.
  void tick(Nanos period);

  // The period of the running tick task (zero before tick).
  Nanos tick_period() const { return period_; }

  // Live view of one counter (tests, the profiling endpoint).
  const PerfData& data(int id) const { return data_[index(id)]; }

 private:
  static size_t index(int id) {
    VESKFS_ASSERT(id > lower_bound && id < upper_bound, "");
    return static_cast<size_t>(id - lower_bound - 1);
  }
  void run();

  std::array<PerfData, kSlots> data_;

  Nanos period_{0};  // set by tick before the thread starts
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread ticker_;
};

// Names the eleven counters in the order the file system registers them.
void RegisterPerfCounters(Perf& perf);

// Monotonic clock for samples, and the elapsed nanoseconds since a start point.
using PerfClock = std::chrono::steady_clock;
inline uint64_t NanosSince(PerfClock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<Nanos>(PerfClock::now() - start).count());
}

}  // namespace veskfs

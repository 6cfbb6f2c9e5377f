#include "common/perf_counter.h"

#include <utility>

namespace veskfs {

using namespace std::chrono_literals;

Perf::~Perf() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void Perf::addTime(int id, std::string name) { data_[index(id)].name = std::move(name); }

void Perf::dump() {
  LOG_INFO("DUMP PERF DATA:");
  for (PerfData& d : data_) {
    if (d.name.empty() || d.avgcount.load(std::memory_order_relaxed) == 0) continue;
    // Reading by exchange empties the slot in the same step, so a sample that lands
    // during the dump is counted in this period or the next, never dropped.
    uint64_t count = d.avgcount.exchange(0, std::memory_order_relaxed);
    uint64_t sum = d.u64.exchange(0, std::memory_order_relaxed);
    uint64_t max = d.max.exchange(0, std::memory_order_relaxed);
    if (count == 0) continue;
    LOG_INFO("{}: count={} avg={} max={}", d.name, count,
             Dur{Nanos(static_cast<int64_t>(sum / count))}, Dur{Nanos(static_cast<int64_t>(max))});
  }
}

void Perf::tick(Nanos period) {
  VESKFS_ASSERT(!ticker_.joinable(), "perf tick started twice");
  period_ = period > Nanos(0) ? period : Nanos(1h);
  ticker_ = std::thread([this] { run(); });
}

void Perf::run() {
  auto next = PerfClock::now() + period_;
  std::unique_lock<std::mutex> lock(mu_);
  while (!cv_.wait_until(lock, next, [this] { return stop_; })) {
    lock.unlock();
    dump();
    lock.lock();
    // Like a ticker, a late dump skips the ticks it missed instead of catching up.
    next += period_;
    auto now = PerfClock::now();
    if (next <= now) next = now + period_;
  }
}

void RegisterPerfCounters(Perf& perf) {
  perf.addTime(kPerfRead, "Read");
  perf.addTime(kPerfOSRead, "OSRead");
  perf.addTime(kPerfFhRead, "FhRead");
  perf.addTime(kPerfOSMPutUpload, "OSMPutUpload");
  perf.addTime(kPerfWrite, "Write");
  perf.addTime(kPerfRename, "Rename");
  perf.addTime(kPerfOSRename, "OSRename");
  perf.addTime(kPerfWriteWait, "WriteWait");
  perf.addTime(kPerfUploadFinish, "UploadFinish");
  perf.addTime(kPerfOSMPutFinish, "OSMPutFinish");
  perf.addTime(kPerfOSMPutInit, "OSMPutInit");
}

}  // namespace veskfs

// Sequential reads of a 1 GiB file through the read path, as the FUSE host sends them (128 KiB
// requests at the default kernel read-ahead, 1 MiB with a raised one), for several read-ahead
// windows, against the in-memory store:
//
//   mem    MemAl as it is: every download is a memory copy, so this shows the read path's own
//          cost (locks, task hand-offs, copies).
//   paced  MemAl behind a store that answers like one loopback HTTP stream: 150 us to the
//          first byte, then 1.2 GB/s per download (no cap on parallel downloads). This shows
//          whether the read-ahead keeps enough downloads in flight.
//
// Run: build/bench/read_path_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/logger.h"
#include "common/readahead.h"
#include "data/cacher.h"
#include "data/read_path.h"
#include "storage/mem_al.h"
#include "unit/data/body_filter_al.h"
#include "unit/data/fake_readable.h"
#include "unit/data/read_collector.h"

namespace veskfs {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kFileSize = uint64_t{1} << 30;
constexpr auto kFirstByte = std::chrono::microseconds(150);
constexpr double kStreamBytesPerSecond = 1.2e9;

// A download body delivered no faster than one stream of the store.
class PacedBody final : public ReadCloser {
 public:
  explicit PacedBody(std::unique_ptr<ReadCloser> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(char* dst, size_t n) override {
    Result<size_t> r = inner_->Read(dst, std::min<size_t>(n, 256 * 1024));
    sent_ += r.value;
    std::this_thread::sleep_until(start_ +
                                  std::chrono::nanoseconds(static_cast<int64_t>(
                                      static_cast<double>(sent_) * 1e9 / kStreamBytesPerSecond)));
    return r;
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<ReadCloser> inner_;
  Clock::time_point start_ = Clock::now();
  uint64_t sent_ = 0;
};

MemAl& Store() {
  static MemAl* store = [] {
    auto* s = new MemAl();
    std::string data(kFileSize, '\0');
    for (size_t i = 0; i < data.size(); i += 4096) std::memset(&data[i], int(i >> 12), 4096);
    s->Put("big", std::move(data));
    return s;
  }();
  return *store;
}

// Args: request KiB, read-ahead MiB, paced (0/1).
void BM_SequentialRead(benchmark::State& state) {
  ResetDlogForTesting(logger::kWarning, nullptr);
  const size_t request = static_cast<size_t>(state.range(0)) * 1024;
  const uint64_t window = static_cast<uint64_t>(state.range(1)) << 20;
  // MemAl behind the latency and bandwidth of one HTTP stream per download.
  testing::BodyFilterAl paced(Store(), [](const GetBlobRequest&, std::unique_ptr<ReadCloser> b) {
    std::this_thread::sleep_for(kFirstByte);
    return std::unique_ptr<ReadCloser>(std::make_unique<PacedBody>(std::move(b)));
  });
  OsAl* al = state.range(2) ? static_cast<OsAl*>(&paced) : &Store();
  Cacher cacher(al, CacherOptions{});
  std::string dst(request, '\0');
  uint64_t downloads_before = Store().Calls(AlOp::getBlob);
  for (auto _ : state) {
    auto file = std::make_shared<testing::FakeReadable>(kFileSize, "big");
    Readahead ra;
    ra.Init(window);
    for (uint64_t off = 0; off < kFileSize; off += request) {
      Result<int64_t> r = testing::ReadInto(cacher, file, ra, static_cast<int64_t>(off), dst);
      if (!r.ok() || r.value != static_cast<int64_t>(request) ||
          dst[0] != static_cast<char>(off >> 12)) {
        state.SkipWithError("bad read");
        break;
      }
    }
    cacher.tasks().Wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  state.counters["downloads"] =
      benchmark::Counter(static_cast<double>(Store().Calls(AlOp::getBlob) - downloads_before),
                         benchmark::Counter::kAvgIterations);
  state.counters["buffers"] = static_cast<double>(cacher.pools().data_pool().stats().misses);
  state.counters["threads"] = static_cast<double>(cacher.tasks().stats().threads_started);
}

void Args(benchmark::internal::Benchmark* b) {
  for (int paced : {0, 1}) {
    for (int request : {128, 1024}) {
      for (int window : {0, 8, 16, 32, 64}) b->Args({request, window, paced});
    }
  }
  b->ArgNames({"req_kib", "ra_mib", "paced"});
  b->Unit(benchmark::kMillisecond);
  b->UseRealTime();
  b->Iterations(3);
}

BENCHMARK(BM_SequentialRead)->Apply(Args);

}  // namespace
}  // namespace veskfs

BENCHMARK_MAIN();

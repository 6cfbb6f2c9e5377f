// Sequential writes of a 1 GiB file through the write-back cache, as the FUSE host sends them
// (1 MiB requests, queued in file order and taken by one or four host threads), then the
// flush:
//
//   sink   a store that takes every part at once: the write path's own cost (copies into
//          pooled parts, task hand-offs, locks). etag 0, so no checksums either side.
//   paced  a store that takes each part like one loopback HTTP stream (150 us, then
//          1.2 GB/s per part, parts in parallel) and answers with the real part ETag, with
//          the default sampled check (etag 50): shows whether the background uploads keep up.
//
// The number to compare is bytes_per_second against the FUSE write ceiling (about 0.65 GB/s
// with the kernel's write-back cache). Run: build/bench/write_path_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "data/buffer.h"
#include "data/cacher.h"
#include "data/checksum.h"
#include "data/write_back.h"
#include "storage/osal.h"
#include "unit/data/fake_file.h"

namespace veskfs {
namespace {

constexpr size_t kFileSize = size_t{1} << 30;
constexpr size_t kRequest = size_t{1} << 20;

// Accepts every upload; multipart state is only the part size.
class SinkAl final : public OsAl {
 public:
  explicit SinkAl(bool paced) : paced_(paced) {}

  Result<InitMPutReply> initMPut(InitMPutRequest&) override {
    auto stat = std::make_shared<MPutStat>();
    stat->partSize = 4194304;
    stat->mputId = "sink";
    return {InitMPutReply{std::move(stat)}, {}};
  }
  Result<MPutUploadReply> mputUpload(MPutUploadRequest& req) override {
    MPutUploadReply reply;
    if (paced_) {
      const auto start = std::chrono::steady_clock::now();
      reply.etags = get_etag_for_mput(std::span<const char>(req.data->buffer));
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(150) +
          std::chrono::nanoseconds(static_cast<int64_t>(req.data->buffer.size() / 1.2)));
    }
    return {std::move(reply), {}};
  }
  Result<MPutFinishReply> mputFinish(MPutFinishRequest&) override { return {}; }
  Result<MPutAbortReply> mputAbort(MPutAbortRequest&) override { return {}; }
  Result<PutBlobReply> putBlob(PutBlobRequest&) override { return {}; }

  Error init(const StorageConfig&) override { return {}; }
  Result<DeleteBlobReply> deleteBlob(DeleteBlobRequest&) override { return {}; }
  Result<GetBlobReply> getBlob(GetBlobRequest&) override { return {}; }
  Result<HeadFileReply> headFile(HeadFileRequest&) override { return {}; }
  Result<ListFileTreeResp> listFileTree(ListFileTreeRequest&) override { return {}; }
  Result<ListObjectsReply> listObjects(ListObjectsRequest&) override { return {}; }
  Result<RenameReply> rename(RenameRequest&) override { return {}; }
  Result<RestoreReply> restore(RestoreRequest&) override { return {}; }

 private:
  const bool paced_;
};

void BM_SequentialWrite(benchmark::State& state) {
  const bool paced = state.range(0) != 0;
  const int writers = static_cast<int>(state.range(1));
  ResetDlogForTesting(logger::kWarning, nullptr);  // info lines per flush only
  SinkAl store(paced);
  CacherOptions options;
  options.etag = paced ? 50 : 0;
  Cacher cacher(&store, options);
  WriteBack wb(cacher, nullptr);
  const std::string data(kFileSize, 'w');
  uint64_t allocations = 0;
  int round = 0;
  for (auto _ : state) {
    auto file = std::make_shared<testing::FakeFile>(0, "bench/" + std::to_string(round++));
    const uint64_t before = Buffer::TotalAllocations();
    // The host queues requests in file order and each free thread takes the next one.
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
      threads.emplace_back([&] {
        for (size_t off; (off = next.fetch_add(kRequest)) < kFileSize;) {
          Error e = wb.write(*file, static_cast<int64_t>(off), {data.data() + off, kRequest});
          if (e) state.SkipWithError(e.message().c_str());
        }
      });
    }
    for (auto& th : threads) th.join();
    if (Error e = wb.flush(*file)) state.SkipWithError(e.message().c_str());
    if (round > 1) allocations += Buffer::TotalAllocations() - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  state.counters["allocs_after_first"] = static_cast<double>(allocations);
}
BENCHMARK(BM_SequentialWrite)
    ->ArgNames({"paced", "writers"})
    ->Args({0, 1})
    ->Args({0, 4})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace
}  // namespace veskfs

BENCHMARK_MAIN();

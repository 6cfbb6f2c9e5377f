#include "common/perf_counter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unit/common/capture_sink.h"

namespace veskfs {
namespace {

using namespace std::chrono_literals;
using testing::CaptureSink;

constexpr char kHeader[] = "DUMP PERF DATA:";

// The message of a captured line: between the level word and the call site.
std::string Message(const std::string& line) {
  size_t start = line.find(" INFO ");
  size_t end = line.rfind(' ');
  if (start == std::string::npos || end <= start + 6) return line;
  return line.substr(start + 6, end - start - 6);
}

// Captures dlog and wakes waiters on every dump header, so tick tests wait for dumps
// instead of sleeping.
class DumpSink : public CaptureSink {
 public:
  void Write(std::string_view line) override {
    CaptureSink::Write(line);
    if (line.find(kHeader) == std::string_view::npos) return;
    std::lock_guard<std::mutex> lock(mu_);
    ++dumps_;
    cv_.notify_all();
  }
  bool WaitForDumps(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return dumps_ >= n; });
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(Message(l));
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int dumps_ = 0;
};

class PerfTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDlogForTesting(logger::kInfo, sink_); }
  void TearDown() override { ResetDlogForTesting(logger::kInfo, nullptr); }

  std::shared_ptr<DumpSink> sink_ = std::make_shared<DumpSink>();
};

TEST_F(PerfTest, DumpGoesBySlotAndEmptiesWhatItLogged) {
  Perf perf;
  RegisterPerfCounters(perf);
  perf.tinc(kPerfWrite, 3'000'000);
  perf.tinc(kPerfWrite, 5'000'000);
  perf.tinc(kPerfWrite, 1'000'000);
  perf.tinc(kPerfOSMPutFinish, 2'250'000'000);  // last slot
  perf.tinc(kPerfOSRead, 1000);                 // first slot; the average is cut to whole ns
  perf.tinc(kPerfOSRead, 1001);
  perf.tinc(kPerfOSRead, 1001);
  perf.dump();
  EXPECT_EQ(sink_->messages(), (std::vector<std::string>{
                                   kHeader,
                                   "OSRead: count=3 avg=1µs max=1.001µs",
                                   "Write: count=3 avg=3ms max=5ms",
                                   "OSMPutFinish: count=1 avg=2.25s max=2.25s",
                               }));

  // Only the counters with new samples appear; the header comes every time.
  perf.tinc(kPerfRename, 63'500'000'000);
  perf.dump();
  perf.dump();
  auto msgs = sink_->messages();
  EXPECT_EQ(std::vector<std::string>(msgs.begin() + 4, msgs.end()),
            (std::vector<std::string>{kHeader, "Rename: count=1 avg=1m3.5s max=1m3.5s", kHeader}));
  EXPECT_EQ(perf.data(kPerfWrite).avgcount.load(), 0u);
  EXPECT_EQ(perf.data(kPerfWrite).u64.load(), 0u);
  EXPECT_EQ(perf.data(kPerfWrite).max.load(), 0u);
}

TEST_F(PerfTest, UnnamedCounterIsNeverDumped) {
  Perf perf;
  perf.addTime(kPerfFhRead, "FhRead");
  perf.tinc(kPerfOSRename, 850);  // recorded, but nobody named it
  perf.tinc(kPerfFhRead, 850);
  perf.tinc(kPerfFhRead, 3'600'000'000'000);
  perf.dump();
  EXPECT_EQ(sink_->messages(),
            (std::vector<std::string>{kHeader, "FhRead: count=2 avg=30m0.000000425s max=1h0m0s"}));
  EXPECT_EQ(perf.data(kPerfOSRename).avgcount.load(), 1u);
}

TEST_F(PerfTest, ConcurrentSamplesAreAllCountedEvenDuringDumps) {
  Perf perf;
  RegisterPerfCounters(perf);
  constexpr int kThreads = 8, kSamples = 20000;
  std::atomic<bool> done{false};
  std::thread dumper([&] {
    while (!done.load()) perf.dump();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kSamples; ++i) perf.tinc(kPerfOSMPutUpload, uint64_t(i) * kThreads + t);
    });
  for (auto& th : threads) th.join();
  done = true;
  dumper.join();

  uint64_t counted = perf.data(kPerfOSMPutUpload).avgcount.load();
  for (const auto& m : sink_->messages()) {
    if (!m.starts_with("OSMPutUpload: count=")) continue;
    counted += std::stoull(m.substr(m.find('=') + 1));
  }
  EXPECT_EQ(counted, uint64_t(kThreads) * kSamples);

  // Without a dump in between, the sum and the maximum are exact.
  Perf quiet;
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kSamples; ++i) quiet.tinc(kPerfWrite, uint64_t(i) * kThreads + t);
    });
  for (auto& th : threads) th.join();
  uint64_t n = uint64_t(kThreads) * kSamples;
  EXPECT_EQ(quiet.data(kPerfWrite).avgcount.load(), n);
  // The samples are kThreads .. kThreads * (kSamples + 1) - 1, each once.
  EXPECT_EQ(quiet.data(kPerfWrite).u64.load(), n * (kThreads + kThreads * (kSamples + 1) - 1) / 2);
  EXPECT_EQ(quiet.data(kPerfWrite).max.load(), uint64_t(kThreads) * (kSamples + 1) - 1);
}

TEST_F(PerfTest, TickDumpsEveryPeriod) {
  Perf perf;
  RegisterPerfCounters(perf);
  perf.tinc(kPerfWriteWait, 1500);
  perf.tick(1ms);
  ASSERT_TRUE(sink_->WaitForDumps(3));
  auto msgs = sink_->messages();
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], kHeader);
  EXPECT_EQ(msgs[1], "WriteWait: count=1 avg=1.5µs max=1.5µs");
  EXPECT_EQ(msgs[2], kHeader);
  EXPECT_EQ(msgs[3], kHeader);
}

TEST_F(PerfTest, TickStopsWithItsOwnerBeforeTheFirstPeriod) {
  auto perf = std::make_unique<Perf>();
  perf->tick(Nanos(0));
  EXPECT_EQ(perf->tick_period(), 1h);
  perf.reset();  // would hang for an hour if the task did not wake on stop
  EXPECT_TRUE(sink_->lines().empty());
}

using PerfDeathTest = PerfTest;

TEST_F(PerfDeathTest, IdOutsideTheBoundsStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Perf perf;
  EXPECT_EXIT(perf.tinc(Perf::upper_bound, 1), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(perf.addTime(Perf::lower_bound, "x"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace veskfs

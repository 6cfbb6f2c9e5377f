// LogWaiter: takes over the file system's log for one test and lets the test wait until a
// line with a given text was written (a thread reached a point that only a log line shows).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger.h"

namespace veskfs::testing {

class LogWaiter {
 public:
  explicit LogWaiter(uint32_t level = logger::kDebug) : sink_(std::make_shared<Sink>()) {
    ResetDlogForTesting(level, sink_);
  }
  ~LogWaiter() { ResetDlogForTesting(logger::kInfo, nullptr); }
  LogWaiter(const LogWaiter&) = delete;
  LogWaiter& operator=(const LogWaiter&) = delete;

  // Waits until some line contains `text`; false after 20 s.
  bool WaitFor(const std::string& text) {
    std::unique_lock<std::mutex> lock(sink_->mu);
    return sink_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return sawLocked(text); });
  }
  bool Saw(const std::string& text) {
    std::lock_guard<std::mutex> lock(sink_->mu);
    return sawLocked(text);
  }

 private:
  struct Sink : logger::Sink {
    void Write(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  bool sawLocked(const std::string& text) const {
    for (const auto& l : sink_->lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<Sink> sink_;
};

}  // namespace veskfs::testing

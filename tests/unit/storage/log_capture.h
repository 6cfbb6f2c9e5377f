// Captures the file system's log lines for the life of the object (tests only).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "unit/common/capture_sink.h"

namespace veskfs::testing {

class LogCapture {
 public:
  explicit LogCapture(uint32_t level = logger::kInfo) : sink_(std::make_shared<CaptureSink>()) {
    ResetDlogForTesting(level, sink_);
  }
  ~LogCapture() { ResetDlogForTesting(logger::kInfo, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() { return sink_->lines(); }
  // Lines holding text.
  size_t Count(std::string_view text) {
    size_t n = 0;
    for (const auto& l : sink_->lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Logged(std::string_view text) { return Count(text) > 0; }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace veskfs::testing

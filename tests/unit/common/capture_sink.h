// A log sink that keeps every line, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/logger.h"

namespace veskfs::testing {

class CaptureSink : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace veskfs::testing

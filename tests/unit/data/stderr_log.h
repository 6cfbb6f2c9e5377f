// Death tests match what the dying process wrote to stderr; the log goes to stdout.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "common/logger.h"

namespace veskfs::testing {

class StderrSink : public logger::Sink {
 public:
  void Write(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
};

// Call inside EXPECT_DEATH's statement, so only the child process changes its log.
inline void LogToStderr() { ResetDlogForTesting(logger::kInfo, std::make_shared<StderrSink>()); }

}  // namespace veskfs::testing

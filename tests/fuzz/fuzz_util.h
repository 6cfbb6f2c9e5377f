// Helpers shared by the fuzz targets: a property check that stops the run with the input's
// story, a quiet logger, and a cursor that splits one input into several values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/logger.h"

namespace veskfs::fuzz {

// A broken property is a finding like a crash: abort so libFuzzer saves the input.
#define FUZZ_CHECK(cond, ...)                                  \
  do {                                                         \
    if (!(cond)) {                                             \
      std::fprintf(stderr, "property failed: %s\n%s\n", #cond, \
                   ::fmt::format(__VA_ARGS__).c_str());        \
      std::abort();                                            \
    }                                                          \
  } while (0)

// Every log line is formatted (debug level), then dropped: the formatting of hostile text
// is exercised without flooding the output.
class DropSink : public logger::Sink {
 public:
  void Write(std::string_view line) override { bytes_ += line.size(); }

 private:
  size_t bytes_ = 0;
};

inline void QuietLogs() { ResetDlogForTesting(logger::kDebug, std::make_shared<DropSink>()); }

// Splits an input at its first "\n": the head is a small parameter, the rest the payload.
inline std::pair<std::string_view, std::string_view> SplitLine(std::string_view in) {
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return {std::string_view(), in};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace veskfs::fuzz

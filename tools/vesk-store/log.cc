#include "log.h"

#include <unistd.h>

#include <memory>

namespace veskfs::store {
namespace {

class StderrSink : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = write(STDERR_FILENO, line.data(), line.size());
      if (n <= 0) return;
      line.remove_prefix(n);
    }
  }
};

std::unique_ptr<logger::LogHandle>& Handle() {
  static std::unique_ptr<logger::LogHandle> handle;
  return handle;
}

}  // namespace

void InitLog(uint32_t level) {
  Handle() = std::make_unique<logger::LogHandle>(level, std::make_shared<StderrSink>());
}

logger::LogHandle& Log() {
  if (!Handle()) InitLog(logger::kInfo);
  return *Handle();
}

}  // namespace veskfs::store

#include "data/handler.h"

#include <cerrno>
#include <utility>

#include "common/logger.h"

namespace veskfs {

Handler::Handler(uint64_t hid, std::string key, std::unique_ptr<OSWriter> writer)
    : hid_(hid), key_(std::move(key)), writer_(std::move(writer)) {}

Result<size_t> Handler::write(int64_t offset, std::span<const char> data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!writeable_ || !writer_) return {0, ErrEIO};
  const int64_t nwo = nwo_.load();
  if (offset != nwo) {
    LOG_ERROR("only support sequential write {}, {} != {}, size:{}", key_, nwo, offset,
              data.size());
    return {0, SysError(ENOTSUP)};
  }
  if (Error e = writer_->Write(data)) return {0, e};
  nwo_ = nwo + static_cast<int64_t>(data.size());
  return {data.size(), {}};
}

Error Handler::flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if ((nwo_ == 0 && !truncated_) || !writeable_) return {};
  if (!writer_) return ErrEIO;  // freed with data that never went up
  Result<bool> r = nwo_ == 0 ? writer_->PutEmpty() : writer_->Flush();
  if (!r.ok()) return r.err;
  if (r.value) {
    writeable_ = false;
    LOG_DEBUG("handle:{} is set to unwriteable", hid_);
  }
  return {};
}

void Handler::discard() {
  std::lock_guard<std::mutex> lock(mu_);
  if (writer_) writer_->Discard();
  writer_.reset();
  writeable_ = false;
}

void Handler::Gc() {
  std::lock_guard<std::mutex> lock(mu_);
  writer_.reset();
}

}  // namespace veskfs

// ReadCollector: a ReadAnswer that copies the answer's pieces into a buffer of the test's and
// lets it wait for the answer, from whichever thread gives it. It counts answers, so that a
// test sees a read answered twice, and checks the pieces while they are pinned.
#pragma once

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "common/error.h"
#include "common/readahead.h"
#include "data/read_answer.h"
#include "data/read_path.h"

namespace veskfs::testing {

class ReadCollector {
 public:
  explicit ReadCollector(std::span<char> dst) : dst_(dst) {}
  ReadCollector(const ReadCollector&) = delete;
  ReadCollector& operator=(const ReadCollector&) = delete;

  ReadAnswer answer() { return ReadAnswer{.fn = &Answer, .ctx = this}; }

  // Runs inside the answer, before the bytes are copied (while their heads are pinned).
  std::function<void()> during;

  // Waits for the answer: the count of bytes or the error.
  Result<int64_t> wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return answers_ > 0; });
    return {n_, err_};
  }
  bool answered() const {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_ > 0;
  }
  int answers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_;
  }

 private:
  static void Answer(void* ctx, std::span<const iovec> pieces, const Error& err) {
    auto& self = *static_cast<ReadCollector*>(ctx);
    if (self.during) self.during();
    int64_t n = 0;
    for (const iovec& p : pieces) {
      const size_t k = std::min(p.iov_len, self.dst_.size() - static_cast<size_t>(n));
      std::memcpy(self.dst_.data() + n, p.iov_base, k);
      n += static_cast<int64_t>(p.iov_len);
    }
    std::lock_guard<std::mutex> lock(self.mu_);
    ++self.answers_;
    self.n_ = n;
    self.err_ = err;
    self.cv_.notify_all();
  }

  const std::span<char> dst_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int answers_ = 0;  // guarded by mu_
  int64_t n_ = 0;    // guarded by mu_
  Error err_;        // guarded by mu_
};

// A handle's read into dst, waited for.
inline Result<int64_t> ReadInto(Cacher& cacher, const std::shared_ptr<ReadableFile>& file,
                                Readahead& readahead, int64_t offset, std::span<char> dst) {
  ReadCollector c(dst);
  handleRead(cacher, file, readahead, offset, static_cast<int64_t>(dst.size()), c.answer());
  return c.wait();
}

}  // namespace veskfs::testing

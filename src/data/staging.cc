#include "data/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "data/checksum.h"
#include "data/private_dir.h"
#include "data/sizes.h"
#include "storage/osal.h"

namespace veskfs {
namespace {

Error Errno() { return SysError(errno); }

// One download range, the read span of the read cache.
constexpr uint64_t kRange = kReadSpan;

}  // namespace

StagedCopy::~StagedCopy() { ::close(fd_); }

Error StagedCopy::write(uint64_t off, std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Errno();
      LOG_ERROR("staged copy write at {}: {}", off, e);
      return e;
    }
    data = data.subspan(static_cast<size_t>(n));
    off += static_cast<uint64_t>(n);
  }
  return {};
}

Result<size_t> StagedCopy::read(uint64_t off, std::span<char> dst) {
  size_t got = 0;
  while (got < dst.size()) {
    ssize_t n = ::pread(fd_, dst.data() + got, dst.size() - got, static_cast<off_t>(off + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {got, Errno()};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return {got, {}};
}

Error StagedCopy::readAt(uint64_t off, std::span<char> dst) {
  Result<size_t> r = read(off, dst);
  if (r.err) return r.err;
  if (r.value != dst.size()) {
    return Error::Format("staged copy short read at {}: {} of {}", off, r.value, dst.size());
  }
  return {};
}

Error StagedCopy::truncate(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return {};
  Error e = Errno();
  LOG_ERROR("staged copy truncate to {}: {}", size, e);
  return e;
}

Error StagedCopy::download(OsAl& osal, const std::string& key, uint64_t size,
                           const std::string& etag, int streams) {
  // Room first: a full disk shows now, before any byte is fetched.
  if (size > 0 && ::posix_fallocate(fd_, 0, static_cast<off_t>(size)) == ENOSPC) {
    LOG_ERROR("staging {} ({} bytes): {}", key, size, SysError(ENOSPC));
    return SysError(ENOSPC);
  }
  const uint64_t ranges = (size + kRange - 1) / kRange;
  std::atomic<uint64_t> next{0};
  std::mutex mu;
  Error first;  // guarded by mu
  auto failed = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<bool>(first);
  };
  auto fail = [&](Error e) {
    std::lock_guard<std::mutex> lock(mu);
    if (!first) first = std::move(e);
  };
  auto worker = [&] {
    std::vector<char> buf(kRange);
    for (uint64_t i; (i = next.fetch_add(1)) < ranges && !failed();) {
      const uint64_t off = i * kRange;
      const int64_t len = static_cast<int64_t>(std::min(kRange, size - off));
      GetBlobRequest req{off, len, key};
      Result<GetBlobReply> got = osal.getBlob(req);
      if (got.err) return fail(got.err);
      size_t have = 0;
      Error err;
      while (!err) {
        // One byte of room past the range shows a longer body.
        const size_t room = static_cast<size_t>(len) + 1 - have;
        Result<size_t> r =
            got.value.body->Read(buf.data() + have, std::min(room, buf.size() - have));
        if (r.err) err = r.err;
        if (r.err || r.value == 0) break;
        have += r.value;
        if (have > static_cast<size_t>(len) || have == buf.size()) break;
      }
      got.value.body->Close();
      if (!err && have != static_cast<size_t>(len)) {
        err = Error::Format("staging {}: range {}~{} came with {} bytes", key, off, len, have);
      }
      const std::string& version = got.value.etag;
      const bool moved = (!etag.empty() && !version.empty() && version != etag) ||
                         (got.value.total >= 0 && static_cast<uint64_t>(got.value.total) != size);
      if (!err && moved) {
        LOG_WARN("staging {}: the object changed meanwhile (ETag {} then {})", key, etag, version);
        err = SysError(ESTALE);
      }
      if (!err && ranges == 1 && etagBlockCount(etag) == 1u &&
          getEtag({buf.data(), have}) != etag) {
        err = Error::Format("staging {}: the bytes do not match ETag {}", key, etag);
      }
      if (!err) err = write(off, {buf.data(), have});
      if (err) return fail(err);
    }
  };
  const int n = static_cast<int>(std::clamp<uint64_t>(ranges, 1, std::max(streams, 1)));
  std::vector<std::thread> threads;
  for (int t = 1; t < n; ++t) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
  if (first) LOG_ERROR("staging {} failed: {}", key, first);
  return first;
}

Error StagingArea::init() {
  if (limit_ == 0) return {};
  return EnsurePrivateDir(dir_, "staging directory");
}

Result<std::unique_ptr<StagedCopy>> StagingArea::create() const {
  int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a named one, removed at once.
    std::string name = dir_ + (dir_.ends_with('/') ? "" : "/") + "copy.XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) {
    Error e = Errno();
    LOG_ERROR("staged copy in {}: {}", dir_, e);
    return {nullptr, e};
  }
  return {std::make_unique<StagedCopy>(fd), {}};
}

}  // namespace veskfs

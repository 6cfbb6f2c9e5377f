// RecordingAl: an OsAl in front of another (MemAl) that records what the write path sends (part
// numbers, sizes, the last-part mark, how many part uploads overlap) and can change the
// store's answers (a wrong ETag, a part-size refusal) to show how the uploads react.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <vector>

#include "unit/data/forwarding_al.h"

namespace veskfs::testing {

class RecordingAl final : public ForwardingAl {
 public:
  struct PartCall {
    int64_t no = 0;
    size_t size = 0;
    bool isLast = false;
    bool operator==(const PartCall&) const = default;
    friend void PrintTo(const PartCall& p, std::ostream* os) {
      *os << "{" << p.no << ", " << p.size << (p.isLast ? ", last}" : "}");
    }
  };

  explicit RecordingAl(OsAl& inner) : ForwardingAl(inner) {}

  // Run on every answer before the caller sees it.
  std::function<void(const MPutUploadRequest&, MPutUploadReply&)> tamperPart;
  std::function<void(PutBlobReply&)> tamperPut;
  // Runs inside every part upload, counted as in flight.
  std::function<void(const MPutUploadRequest&)> duringPart;

  std::vector<PartCall> parts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return parts_;
  }
  std::vector<int64_t> partNumbers() const {
    std::vector<int64_t> out;
    for (const PartCall& p : parts()) out.push_back(p.no);
    return out;
  }
  int maxInFlight() const {
    std::lock_guard<std::mutex> lock(mu_);
    return maxInFlight_;
  }
  // Waits until n part uploads have returned; false after 20 s (the test then fails).
  bool WaitParts(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done_ >= n; });
  }

  Result<MPutUploadReply> mputUpload(MPutUploadRequest& req) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      parts_.push_back(
          {req.partNo, req.data ? req.data->buffer.size() : 0, req.data && req.data->isLast});
    }
    if (duringPart) duringPart(req);
    Result<MPutUploadReply> r = inner_.mputUpload(req);
    if (tamperPart && r.ok()) tamperPart(req, r.value);
    {
      std::lock_guard<std::mutex> lock(mu_);
      --inFlight_;
      ++done_;
    }
    cv_.notify_all();
    return r;
  }
  Result<PutBlobReply> putBlob(PutBlobRequest& req) override {
    Result<PutBlobReply> r = inner_.putBlob(req);
    if (tamperPut && r.ok()) tamperPut(r.value);
    return r;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PartCall> parts_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  size_t done_ = 0;
};

// Gate: callers of Pass block until the test opens it; Entered counts who arrived.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until n callers have arrived; false after 20 s.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace veskfs::testing

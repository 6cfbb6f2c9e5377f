// Fault injection for reliability tests, and the request counters tests assert on.
//
// A fault applies to requests of chosen operations (and optionally keys matching a glob),
// every time, with a probability (`rate`) and/or a limited number of times (`count`).
// Kinds: "status" (answer with that status), "reset" (cut the connection with a TCP reset
// in the middle of a body), "short" (announce the full Content-Length, send less, close),
// "latency" (wait before answering), "bandwidth" (cap the body rate in both directions),
// "stall" (stop sending the reply for a while), "drop" (do the operation, then reset instead
// of answering: a lost answer), "header" (send a reply header with another value), "flip"
// (invert one byte of the reply body, framing intact).
// Text form (--fault), documented in --help and the README:
//   OPS:KIND[=VALUE][,rate=R][,count=N][,key=GLOB][,after=BYTES]
//
// Thread safety: FaultTable and Stats may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace veskfs::store {

// The operation names used by faults and counters.
extern const std::vector<std::string_view> kOperations;

enum class FaultKind {
  kStatus,
  kReset,
  kShort,
  kLatency,
  kBandwidth,
  kStall,
  kDrop,
  kHeader,
  kFlip
};

struct FaultSpec {
  std::set<std::string> operations;  // empty: every operation
  FaultKind kind = FaultKind::kStatus;
  int status = 0;             // kStatus
  int64_t latency_ms = 0;     // kLatency
  int64_t bytes_per_sec = 0;  // kBandwidth
  int64_t stall_ms = 0;       // kStall
  // kReset, kShort, kFlip: reply body bytes that pass first, -1 for half; kStall: -1 stalls
  // before the reply's header.
  int64_t after_bytes = -1;
  std::string header_name, header_value;  // kHeader
  double rate = 1.0;
  int64_t count = -1;  // -1: no limit
  std::string key_glob;
};

Result<FaultSpec> ParseFaultSpec(std::string_view text);
// {"operation": "get" or [...], "kind": ..., "status", "latency_ms", "bytes_per_sec",
//  "stall_ms", "after_bytes", "header", "value", "rate", "count", "key"}, or
// {"spec": "<text form>"}.
Result<FaultSpec> FaultFromJson(const nlohmann::json& j);
std::string FaultText(const FaultSpec& spec);

// What the faults decided for one request.
struct FaultPlan {
  int status = 0;
  bool reset = false;
  bool cut_short = false;
  int64_t after_bytes = -1;
  int64_t latency_ms = 0;
  int64_t bytes_per_sec = 0;  // 0: no cap
  bool drop = false;          // answer lost: reset where the reply would go
  int64_t stall_ms = 0;
  int64_t stall_after = -1;  // reply body bytes sent before the stall; -1: before the header
  int64_t flip_at = -2;      // reply body byte to invert; -1: the middle one; -2: none
  std::vector<std::pair<std::string, std::string>> headers;  // reply headers to send instead
};

class FaultTable {
 public:
  int Add(FaultSpec spec);
  bool Remove(int id);
  void Clear();
  nlohmann::json List() const;
  // Draws the faults for one request and uses up their counts. At most one of status,
  // reset, short and drop applies (the first added that fires); the others add up.
  FaultPlan Decide(std::string_view operation, std::string_view key);

 private:
  struct Active {
    int id;
    FaultSpec spec;
    int64_t fired = 0;
  };
  mutable std::mutex mu_;
  std::vector<Active> faults_;                   // guarded by mu_
  int next_id_ = 1;                              // guarded by mu_
  std::mt19937_64 rng_{std::random_device{}()};  // guarded by mu_
  std::atomic<bool> any_{false};
};

// Requests counted per operation and status.
class Stats {
 public:
  void Record(std::string_view operation, int status);
  void Reset();
  // {"requests": {"get": {"200": 3, "206": 1}, ...}}
  nlohmann::json ToJson() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<int, int64_t>, std::less<>> counts_;  // guarded by mu_
};

}  // namespace veskfs::store

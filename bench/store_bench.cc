// store_bench: what one store gives a plain client on this machine, measured straight from the
// wire (ranged GETs from one and many streams, part uploads, small PUTs, listing pages), and
// the loader that puts the objects the mount workloads read into a store. Each command prints
// one JSON line on standard output; a failed request ends it with status 1.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store_client.h"

namespace veskfs::bench {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kPart = 4 * kMiB;

const char kUsage[] = R"(Usage: store_bench (--vesk | --s3) --endpoint HOST:PORT --bucket NAME
                   --keys ACCESS:SECRET [--ca-file PEM] COMMAND ARGS...

--ca-file speaks https to the endpoint, verifying it against that CA.

Commands (sizes in bytes):
  fill KEY SIZE                one object of SIZE bytes (4 MiB parts from 8 streams when
                               larger than 4 MiB on vesk-store; one PUT on S3)
  populate PREFIX COUNT SIZE   COUNT objects PREFIXf00000... from 16 streams, plus the
                               directory object PREFIX when it ends in "/"
  get KEY SIZE STREAMS [BLOCK] [PASSES]
                               the whole object PASSES times (1) in BLOCK ranges (4 MiB),
                               STREAMS at once
  parts COUNT [BLOCK]          one stream of COUNT part uploads of one upload (then aborted)
  puts PREFIX COUNT SIZE       one stream of COUNT whole-object uploads
  list PREFIX [PAGE]           every key below PREFIX in pages of PAGE (1000), delimiter "/"
)";

struct Measure {
  uint64_t bytes = 0;
  uint64_t requests = 0;
  uint64_t keys = 0;
  double seconds = 0;
};

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The bytes every upload sends: 4 MiB that no compressor or deduplicator can shrink.
const std::vector<char>& Pattern() {
  static const std::vector<char> bytes = [] {
    std::vector<char> b(kPart);
    std::mt19937_64 rng(20240607);
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t v = rng();
      memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return bytes;
}

// Runs `work(client, streams)` on `streams` threads, each with its own connection; the first
// failure wins and stops the others at their next check.
class Streams {
 public:
  Streams(const StoreAccount& account, int streams) : account_(account), streams_(streams) {}

  // Returns when every stream has ended; error() then holds the first failure, if any.
  template <typename Work>
  void Run(Work work) {
    std::vector<std::thread> threads;
    for (int i = 0; i < streams_; ++i) {
      threads.emplace_back([this, &work] {
        StoreClient client(account_);
        work(client, *this);
      });
    }
    for (auto& t : threads) t.join();
  }

  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    if (error_.empty()) error_ = what;
    failed_ = true;
  }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  const StoreAccount& account_;
  int streams_;
  std::mutex mu_;
  std::string error_;
  std::atomic<bool> failed_{false};
};

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "store_bench: {}\n", what);
  exit(1);
}

uint64_t Number(const std::string& text) {
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') Die(fmt::format("not a number: {}", text));
  return v;
}

std::string ObjectName(const std::string& prefix, uint64_t i) {
  return fmt::format("{}f{:05d}", prefix, i);
}

Measure Fill(const StoreAccount& account, const std::string& key, uint64_t size) {
  const auto& pattern = Pattern();
  auto start = Clock::now();
  if (account.protocol == Protocol::kS3 || size <= kPart) {
    StoreClient client(account);
    StoreReply r = client.Put(key, pattern.data(), pattern.size(), size);
    if (!r.ok()) Die("fill " + key + ": " + r.Describe());
    return {size, 1, 1, Since(start)};
  }
  StoreClient client(account);
  std::string id;
  StoreReply r = client.StartUpload(key, &id);
  if (!r.ok()) Die("start upload " + key + ": " + r.Describe());
  uint64_t parts = (size + kPart - 1) / kPart;
  std::vector<std::string> etags(parts);
  std::atomic<uint64_t> next{0};
  Streams streams(account, 8);
  streams.Run([&](StoreClient& c, Streams& s) {
    for (uint64_t i; !s.failed() && (i = next++) < parts;) {
      uint64_t len = std::min(kPart, size - i * kPart);
      StoreReply p =
          c.UploadPart(key, id, static_cast<int>(i) + c.FirstPartNumber(), pattern.data(), len);
      if (!p.ok()) return s.Fail(fmt::format("part {} of {}: {}", i, key, p.Describe()));
      etags[i] = p.etag;
    }
  });
  if (!streams.error().empty()) Die(streams.error());
  r = client.FinishUpload(key, id, etags);
  if (!r.ok()) Die("finish upload " + key + ": " + r.Describe());
  return {size, parts + 2, 1, Since(start)};
}

Measure Populate(const StoreAccount& account, const std::string& prefix, uint64_t count,
                 uint64_t size) {
  const auto& pattern = Pattern();
  if (size > pattern.size()) Die("populate: objects of at most 4 MiB");
  auto start = Clock::now();
  if (!prefix.empty() && prefix.back() == '/') {
    StoreClient client(account);
    StoreReply r = client.Put(prefix, pattern.data(), 1, 0);
    if (!r.ok()) Die("directory object " + prefix + ": " + r.Describe());
  }
  std::atomic<uint64_t> next{0};
  Streams streams(account, 16);
  streams.Run([&](StoreClient& c, Streams& s) {
    for (uint64_t i; !s.failed() && (i = next++) < count;) {
      StoreReply r = c.Put(ObjectName(prefix, i), pattern.data(), pattern.size(), size);
      if (!r.ok()) return s.Fail("populate " + ObjectName(prefix, i) + ": " + r.Describe());
    }
  });
  if (!streams.error().empty()) Die(streams.error());
  return {count * size, count, count, Since(start)};
}

Measure Get(const StoreAccount& account, const std::string& key, uint64_t size, int streams_n,
            uint64_t block, uint64_t passes) {
  uint64_t per_pass = (size + block - 1) / block;
  uint64_t blocks = per_pass * passes;
  std::atomic<uint64_t> next{0}, bytes{0};
  Streams streams(account, streams_n);
  auto start = Clock::now();
  streams.Run([&](StoreClient& c, Streams& s) {
    std::vector<char> sink(block);
    for (uint64_t i; !s.failed() && (i = next++) < blocks;) {
      uint64_t offset = (i % per_pass) * block;
      uint64_t len = std::min(block, size - offset);
      StoreReply r = c.GetRange(key, offset, len, sink.data());
      if (!r.ok() || r.received != len) {
        return s.Fail(fmt::format("get {} block {}: got {} of {} bytes, {}", key, i, r.received,
                                  len, r.Describe()));
      }
      bytes += len;
    }
  });
  double seconds = Since(start);
  if (!streams.error().empty()) Die(streams.error());
  return {bytes, blocks, 1, seconds};
}

Measure Parts(const StoreAccount& account, uint64_t count, uint64_t block) {
  const auto& pattern = Pattern();
  if (block > pattern.size()) Die("parts: a part of at most 4 MiB");
  StoreClient client(account);
  std::string key = fmt::format("store-bench-parts-{}", getpid());
  std::string id;
  StoreReply r = client.StartUpload(key, &id);
  if (!r.ok()) Die("start upload: " + r.Describe());
  auto start = Clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    r = client.UploadPart(key, id, static_cast<int>(i) + client.FirstPartNumber(), pattern.data(),
                          block);
    if (!r.ok()) Die(fmt::format("part {}: {}", i, r.Describe()));
  }
  double seconds = Since(start);
  client.AbortUpload(key, id);
  return {count * block, count, 0, seconds};
}

Measure Puts(const StoreAccount& account, const std::string& prefix, uint64_t count,
             uint64_t size) {
  const auto& pattern = Pattern();
  StoreClient client(account);
  auto start = Clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    StoreReply r = client.Put(ObjectName(prefix, i), pattern.data(), pattern.size(), size);
    if (!r.ok()) Die(fmt::format("put {}: {}", ObjectName(prefix, i), r.Describe()));
  }
  return {count * size, count, count, Since(start)};
}

Measure List(const StoreAccount& account, const std::string& prefix, int page) {
  StoreClient client(account);
  std::vector<std::string> keys;
  std::string marker;
  uint64_t requests = 0;
  auto start = Clock::now();
  for (bool more = true; more;) {
    std::string next;
    StoreReply r = client.ListPage(prefix, marker, page, &keys, &next, &more);
    ++requests;
    if (!r.ok()) Die("list " + prefix + ": " + r.Describe());
    if (more && next.empty()) Die("list " + prefix + ": truncated page without a marker");
    marker = next;
  }
  return {0, requests, keys.size(), Since(start)};
}

int Main(int argc, char** argv) {
  StoreAccount account;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    } else if (a == "--vesk") {
      account.protocol = Protocol::kVesk;
    } else if (a == "--s3") {
      account.protocol = Protocol::kS3;
    } else if (a == "--endpoint") {
      std::string e = value();
      size_t colon = e.rfind(':');
      if (colon == std::string::npos) Die("--endpoint HOST:PORT");
      account.host = e.substr(0, colon);
      account.port = static_cast<int>(Number(e.substr(colon + 1)));
    } else if (a == "--bucket") {
      account.bucket = value();
    } else if (a == "--ca-file") {
      account.ca_file = value();
    } else if (a == "--keys") {
      std::string k = value();
      size_t colon = k.find(':');
      if (colon == std::string::npos) Die("--keys ACCESS:SECRET");
      account.access_key = k.substr(0, colon);
      account.secret_key = k.substr(colon + 1);
    } else {
      words.push_back(a);
    }
  }
  if (words.empty() || account.port == 0 || account.bucket.empty()) {
    fputs(kUsage, stderr);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string& cmd = words[0];
  auto arg = [&](size_t i, const char* fallback = nullptr) -> std::string {
    if (i < words.size()) return words[i];
    if (fallback) return fallback;
    Die(cmd + ": missing arguments (see --help)");
  };
  Measure m;
  if (cmd == "fill") {
    m = Fill(account, arg(1), Number(arg(2)));
  } else if (cmd == "populate") {
    m = Populate(account, arg(1), Number(arg(2)), Number(arg(3)));
  } else if (cmd == "get") {
    m = Get(account, arg(1), Number(arg(2)), static_cast<int>(Number(arg(3))),
            Number(arg(4, "4194304")), Number(arg(5, "1")));
  } else if (cmd == "parts") {
    m = Parts(account, Number(arg(1)), Number(arg(2, "4194304")));
  } else if (cmd == "puts") {
    m = Puts(account, arg(1), Number(arg(2)), Number(arg(3)));
  } else if (cmd == "list") {
    m = List(account, arg(1), static_cast<int>(Number(arg(2, "1000"))));
  } else {
    Die("unknown command " + cmd);
  }
  fmt::print(
      "{{\"command\": \"{}\", \"bytes\": {}, \"requests\": {}, \"keys\": {}, "
      "\"seconds\": {:.6f}}}\n",
      cmd, m.bytes, m.requests, m.keys, m.seconds);
  curl_global_cleanup();
  return 0;
}

}  // namespace
}  // namespace veskfs::bench

int main(int argc, char** argv) { return veskfs::bench::Main(argc, argv); }

#include "options.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <cstring>
#include <regex>

#include "common/logger.h"
#include "wire.h"

namespace veskfs::store {
namespace {

bool ValidBucket(const std::string& name) {
  static const std::regex kName("[a-z0-9][a-z0-9-]{0,62}");
  return std::regex_match(name, kName);
}

// A YAML list of {public_key, private_key, buckets: [...]}.
Error LoadAccounts(const std::string& path, Options& o) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const YAML::Exception& e) {
    return Error::Format("--accounts {}: {}", path, e.what());
  }
  if (!root.IsSequence()) return Error::Format("--accounts {}: expected a list of accounts", path);
  try {
    for (const auto& item : root) {
      Account a{item["public_key"].as<std::string>(""), item["private_key"].as<std::string>("")};
      if (a.public_key.empty() || a.private_key.empty()) {
        return Error::Format("--accounts {}: every account needs public_key and private_key", path);
      }
      if (const auto& buckets = item["buckets"]) {
        for (const auto& b : buckets) o.buckets.emplace_back(b.as<std::string>(), a.public_key);
      }
      o.accounts.push_back(std::move(a));
    }
  } catch (const YAML::Exception& e) {
    return Error::Format("--accounts {}: {}", path, e.what());
  }
  return {};
}

}  // namespace

std::string DefaultDataDir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/vesk-store";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/vesk-store";
}

std::string HelpText() {
  return fmt::format(
      R"(Usage: vesk-store [options]

A local Vesk object store for development and tests: virtual-host buckets
(BUCKET.HOST[:PORT]), signed requests, objects with metadata, listings,
rename, copy, restore, multipart uploads and fault injection.

Options:
  --listen ADDR:PORT      serve here; may repeat (default 127.0.0.1:9000;
                          port 0 picks a free port)
  --memory                keep objects in memory only
  --data DIR              keep objects and their metadata in DIR
                          (the default, in {})
  --account PUBLIC:PRIVATE
                          an account's key pair; may repeat
  --accounts FILE         YAML list of accounts:
                            - public_key: AK1
                              private_key: SK1
                              buckets: [photos, logs]
  --bucket NAME           a bucket of the first account; may repeat
  --blk-size BYTES        part size announced by a multipart start
                          (default 4194304)
  --admin ADDR:PORT       control listener on a loopback address:
                          POST/GET/DELETE /faults, GET/DELETE /stats
  --fault SPEC            a fault from the start; may repeat
  --log-level LEVEL       debug (one line per request), info, warn, error
                          (default info); logs go to standard error
  --idle-timeout SECONDS  close idle connections after this (default 120)
  --tls-cert FILE         serve HTTPS on every --listen address with this PEM
                          certificate chain (the admin listener stays plain)
  --tls-key FILE          the certificate's PEM private key
  --max-clock-skew SECONDS
                          refuse a header-signed request whose Date is further
                          than this from the server's clock (default 900; 0: no check)
  --help                  this text

Fault SPEC:  OPS:KIND[=VALUE][,rate=R][,count=N][,key=GLOB][,after=BYTES]
  OPS    * or operations joined by "+": {}
  KIND   status=CODE      answer with that status (400 to 599)
         reset            TCP reset in the middle of the request or reply body
         short            full Content-Length, fewer bytes, then close
         latency=MS       wait before answering
         bandwidth=BPS    cap body bytes per second, both directions
         stall=MS         send nothing for MS milliseconds: before the reply,
                          or after N reply body bytes with after=N
         drop             do the operation, then reset instead of answering
         header=NAME:VAL  send reply header NAME with the value VAL
         flip             invert one reply body byte (after=N: byte N,
                          default the middle one)
  rate=R   fire with probability R (0 to 1; default 1)
  count=N  fire N times, then stop
  key=GLOB only keys matching the glob (* also matches "/")
  after=N  reset/short: pass N body bytes first (default half the body)
  Examples: get:status=503,count=2   put+mppart:reset,rate=0.1
            head:status=404,key=private/*   get:bandwidth=1048576

When ready it prints one line on standard output:
  vesk-store ready listen=ADDR:PORT [listen=ADDR:PORT]... [admin=ADDR:PORT]
SIGINT or SIGTERM stop it.
)",
      DefaultDataDir(), fmt::join(kOperations, ", "));
}

Result<Options> ParseArgs(int argc, char** argv) {
  Options o;
  bool data_given = false;
  std::vector<std::string> plain_buckets;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    char* value_slot = has_value ? argv[i] + arg.size() + 1 : nullptr;
    auto next = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      value_slot = argv[i];
      return true;
    };
    auto fail = [&](std::string_view why) {
      return Result<Options>{{}, Error::Format("{}: {}", arg, why)};
    };
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg == "--memory") {
      o.memory = true;
      continue;
    }
    static const char* const kWithValue[] = {
        "--listen",   "--data",    "--account",       "--accounts",  "--bucket",
        "--blk-size", "--admin",   "--fault",         "--log-level", "--idle-timeout",
        "--tls-cert", "--tls-key", "--max-clock-skew"};
    bool known = false;
    for (const char* k : kWithValue) known = known || arg == k;
    if (!known) return fail("unknown option (see --help)");
    if (!next()) return fail("needs a value");
    if (arg == "--listen") {
      o.listen.push_back(value);
    } else if (arg == "--data") {
      o.data_dir = value;
      data_given = true;
    } else if (arg == "--account") {
      size_t colon = value.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
        return fail("expected PUBLIC:PRIVATE");
      }
      o.accounts.push_back({value.substr(0, colon), value.substr(colon + 1)});
      // Scrub the private key from the visible command line.
      std::memset(value_slot + colon + 1, 'x', value.size() - colon - 1);
    } else if (arg == "--accounts") {
      if (Error e = LoadAccounts(value, o)) return {{}, e};
    } else if (arg == "--bucket") {
      plain_buckets.push_back(value);
    } else if (arg == "--blk-size") {
      auto n = ParseDecimal(value);
      if (!n || *n < 1024) return fail("needs a number of bytes, at least 1024");
      o.blk_size = *n;
    } else if (arg == "--admin") {
      o.admin = value;
    } else if (arg == "--fault") {
      auto spec = ParseFaultSpec(value);
      if (!spec.ok()) return {{}, spec.err};
      o.faults.push_back(spec.value);
    } else if (arg == "--log-level") {
      if (value != "debug" && value != "info" && value != "warn" && value != "error") {
        return fail("use debug, info, warn or error");
      }
      o.log_level = logger::LevelFromWord(value);
    } else if (arg == "--idle-timeout") {
      auto n = ParseDecimal(value);
      if (!n || *n == 0 || *n > 86400) return fail("needs 1 to 86400 seconds");
      o.idle_timeout_s = static_cast<int>(*n);
    } else if (arg == "--tls-cert") {
      o.tls_cert = value;
    } else if (arg == "--tls-key") {
      o.tls_key = value;
    } else if (arg == "--max-clock-skew") {
      auto n = ParseDecimal(value);
      if (!n || *n > 86400 * 366) return fail("needs 0 to 31622400 seconds");
      o.max_clock_skew_s = static_cast<int64_t>(*n);
    }
  }
  if (o.help) return {std::move(o), {}};
  if (o.memory && data_given) return {{}, Error::New("--memory and --data exclude each other")};
  if (!o.memory && !data_given) o.data_dir = DefaultDataDir();
  if (o.listen.empty()) o.listen.push_back("127.0.0.1:9000");
  if (o.tls_cert.empty() != o.tls_key.empty()) {
    return {{}, Error::New("--tls-cert and --tls-key go together")};
  }
  if (o.accounts.empty()) {
    return {{}, Error::New("no account: give --account PUBLIC:PRIVATE or --accounts FILE")};
  }
  for (const auto& b : plain_buckets) o.buckets.emplace_back(b, o.accounts.front().public_key);
  for (const auto& [b, _] : o.buckets) {
    if (!ValidBucket(b)) {
      return {{}, Error::Format("bucket \"{}\": use 1 to 63 of a-z, 0-9 and \"-\"", b)};
    }
  }
  if (!o.admin.empty()) {
    std::string host(HostWithoutPort(o.admin));
    if (host != "localhost" && host != "[::1]" && host.rfind("127.", 0) != 0) {
      return {{},
              Error::Format("--admin {}: the control listener has no authentication; "
                            "give a loopback address",
                            o.admin)};
    }
  }
  return {std::move(o), {}};
}

}  // namespace veskfs::store

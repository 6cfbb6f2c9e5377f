// vesk-store: the local object store server for development and tests.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "admin.h"
#include "api.h"
#include "http_server.h"
#include "log.h"
#include "options.h"
#include "store.h"
#include "uploads.h"

namespace veskfs::store {
namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The request target for the log, with a signed URL's signature left out.
std::string Redacted(std::string_view target) {
  size_t at = target.find("Signature=");
  if (at == std::string_view::npos) return std::string(target);
  size_t end = target.find('&', at);
  return fmt::format("{}Signature=-{}", target.substr(0, at),
                     end == std::string_view::npos ? "" : target.substr(end));
}

// mkdir -p, 0700 for what it creates.
Error MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::Format("mkdir {}: {}", part, std::strerror(errno));
    }
  }
  return {};
}

int Run(int argc, char** argv) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // every thread inherits the mask
  signal(SIGPIPE, SIG_IGN);

  auto parsed = ParseArgs(argc, argv);
  if (!parsed.ok()) {
    std::fprintf(stderr, "vesk-store: %s\n", parsed.err.message().c_str());
    return 2;
  }
  Options& o = parsed.value;
  if (o.help) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  InitLog(o.log_level);

  Accounts accounts;
  for (auto& a : o.accounts) {
    if (Error e = accounts.Add(a)) {
      STORE_ERROR("{}", e);
      return 2;
    }
  }
  for (const auto& [bucket, owner] : o.buckets) {
    if (Error e = accounts.AddBucket(bucket, owner)) {
      STORE_ERROR("{}", e);
      return 2;
    }
  }

  std::unique_ptr<Store> store;
  if (o.memory) {
    store = Store::InMemory(accounts.Buckets());
  } else {
    if (Error e = MakeDirs(o.data_dir)) {
      STORE_ERROR("{}", e);
      return 1;
    }
    auto s = Store::OnDisk(o.data_dir, accounts.Buckets());
    if (!s.ok()) {
      STORE_ERROR("data directory {}: {}", o.data_dir, s.err);
      return 1;
    }
    store = std::move(s.value);
  }
  Uploads uploads(*store, o.blk_size);
  FaultTable faults;
  for (auto& f : o.faults) faults.Add(f);
  Stats stats;
  StoreApi api(*store, uploads, accounts, faults, NowSeconds, o.max_clock_skew_s);

  HttpServer::Options server_options;
  server_options.idle_timeout = std::chrono::seconds(o.idle_timeout_s);
  auto done = [&stats](const Exchange& ex, int status, std::chrono::microseconds took) {
    if (ex.operation().empty()) return;
    stats.Record(ex.operation(), status);
    const HttpRequest& r = ex.request();
    STORE_DEBUG("{} {} {} host={} status={} in={} took={}us", ex.operation(), r.method,
                Redacted(r.target), r.Header("Host"), status, r.content_length, took.count());
  };
  HttpServer server([&api](Exchange& ex) { return api.Handle(ex); }, done, server_options);
  HttpServer admin([&](Exchange& ex) { return HandleAdmin(ex, faults, stats); }, nullptr,
                   server_options);

  if (!o.tls_cert.empty()) {
    if (Error e = server.UseTls(o.tls_cert, o.tls_key)) {
      STORE_ERROR("{}", e);
      return 1;
    }
  }
  std::string ready = "vesk-store ready";
  for (const auto& addr : o.listen) {
    auto bound = server.Listen(addr);
    if (!bound.ok()) {
      STORE_ERROR("--listen {}", bound.err);
      return 1;
    }
    ready += " listen=" + bound.value;
  }
  if (!o.admin.empty()) {
    auto bound = admin.Listen(o.admin);
    if (!bound.ok()) {
      STORE_ERROR("--admin {}", bound.err);
      return 1;
    }
    ready += " admin=" + bound.value;
  }
  server.Start();
  admin.Start();
  STORE_INFO("serving {} bucket(s) from {}, part size {}", accounts.Buckets().size(),
             o.memory ? std::string("memory") : o.data_dir, o.blk_size);
  std::printf("%s\n", ready.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  STORE_INFO("stopping on {}", sig == SIGINT ? "SIGINT" : "SIGTERM");
  server.Stop();
  admin.Stop();
  return 0;
}

}  // namespace
}  // namespace veskfs::store

int main(int argc, char** argv) { return veskfs::store::Run(argc, argv); }

// The profiling endpoint: an HTTP server with the pages that pprof and a Prometheus scraper
// read from a running mount (CPU and heap profiles, threads, command line, symbol lookup,
// the latency counters). It only reads the process: nothing it serves changes state beyond
// running the CPU profiler for the time a request asks.
//
// Heap profiles carry data only when the process was started with TCMALLOC_SAMPLE_PARAMETER
// set (for example 524288): tcmalloc reads it before main runs, and samples nothing without it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace veskfs {

class Perf;

// Serves on a thread of its own from Start until destruction. The mount keeps it for the life
// of the mount and only logs a failure to start:
//
//   auto pprof = PprofServer::Start(addr, nullptr);
//   if (!pprof.ok()) LOG_WARN("pprof server: {}", pprof.err);
//   ...  // once the file system has its counters: pprof.value->SetPerf(&perf)
//
// Failures inside the server (a client that misbehaves, a page that cannot be read) stay
// inside it.
//
// Threads: Start, SetPerf, port and the destructor from any thread, one at a time; the
// owner of the PprofServer owns the server thread. The Perf is borrowed: it must outlive the
// server, or be replaced by SetPerf before it goes away.
class PprofServer {
 public:
  // Listens on addr, "host:port" ("127.0.0.1:8899", "[::1]:8899", ":8899" for every
  // interface; port 0 picks a free one) and starts serving. The settings' default
  // (kDefaultPprofAddr, common/config.h) is loopback only. perf may be null: the counter
  // pages are then empty until SetPerf. An address that cannot be bound is an error, with
  // nothing left running.
  static Result<std::unique_ptr<PprofServer>> Start(std::string_view addr, const Perf* perf);

  // Stops at once: closes the listener and every connection, ends a running CPU profile
  // and waits for the server thread.
  ~PprofServer();
  PprofServer(const PprofServer&) = delete;
  PprofServer& operator=(const PprofServer&) = delete;

  // The bound port (the chosen one when addr asked for port 0).
  uint16_t port() const;

  // Replaces the counter set the pages read; null empties them. Once it returns, the server
  // no longer reads the previous one.
  void SetPerf(const Perf* perf);

 private:
  struct Impl;
  explicit PprofServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veskfs

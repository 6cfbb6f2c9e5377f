#include "app/mount_entry.h"

#include <csignal>
#include <iostream>

#include "app/build_info.h"
#include "app/mount_linux.h"
#include "app/pprof/pprof_server.h"
#include "app/service.h"
#include "app/update/update.h"
#include "common/log_file.h"
#include "common/logger.h"

namespace veskfs {

Error MountEntry(const std::string& bucket, const std::string& /*mountpoint*/,
                 const FSConfig& config) {
  // Before any thread starts: the fork, and the signal mask every thread inherits.
  const bool background = RunsInBackground(config);
  std::unique_ptr<Background> detached = background ? Background::Detach() : nullptr;
  if (const std::string dir = LogDirectory(config, background); !dir.empty()) {
    auto sink = logger::RotatingFileSink::Open(dir, "veskfs-" + bucket, config.LogRotationTime,
                                               config.LogMaxAge);
    if (!sink.ok()) return sink.err;
    logger::RedirectOutput(sink.value);
  }
  // So that only the stop handler sees the stop signals.
  BlockStopSignals();
  // A peer that closes a connection must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  Result<std::unique_ptr<PprofServer>> pprof = PprofServer::Start(config.pprof_addr, nullptr);
  // Optional, and taken by the first of several volumes on the default address: the mount
  // goes on without it.
  if (!pprof.ok()) LOG_INFO("pprof server: {}", pprof.err);
  MountHooks hooks;
  hooks.mounted = [&detached] {
    NotifyReady();
    if (detached) detached->Mounted();
  };
  hooks.stopping = NotifyStopping;
  return Mount(config, bucket, VESKFS_VERSION, pprof.value.get(), hooks);
}

Error UpdateEntry(const cli::Context& /*c*/) {
  return RunUpdateFromEnvironment(std::cout, std::cerr);
}

}  // namespace veskfs

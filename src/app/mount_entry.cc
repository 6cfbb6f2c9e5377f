#include "app/mount_entry.h"

#include <csignal>
#include <iostream>

#include "app/build_info.h"
#include "app/mount_linux.h"
#include "app/pprof/pprof_server.h"
#include "app/update/update.h"
#include "common/logger.h"

namespace veskfs {

Error MountEntry(const std::string& bucket, const std::string& /*mountpoint*/,
                 const FSConfig& config) {
  // Before any thread starts, so that only the stop handler sees the stop signals.
  BlockStopSignals();
  // A peer that closes a connection must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  Result<std::unique_ptr<PprofServer>> pprof = PprofServer::Start(config.pprof_addr, nullptr);
  if (!pprof.ok()) LOG_WARN("pprof server: {}", pprof.err);
  return Mount(config, bucket, VESKFS_VERSION, pprof.value.get());
}

Error UpdateEntry(const cli::Context& /*c*/) {
  return RunUpdateFromEnvironment(std::cout, std::cerr);
}

}  // namespace veskfs

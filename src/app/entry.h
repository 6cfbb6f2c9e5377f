// The program's one run: parse the command line, answer help and version, then either
// update the program or build the settings, start the loggers and mount.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli.h"
#include "common/config.h"
#include "common/error.h"

namespace veskfs {

// What the run hands over to once the command line is understood. main passes the real
// ones (MountEntry, UpdateEntry); tests pass their own.
struct Actions {
  // Blocks while the volume is mounted; returns what the mount returns.
  std::function<Error(const std::string& bucket, const std::string& mountpoint,
                      const FSConfig& config)>
      mount;
  // The self-update action, selected by --update.
  std::function<Error(const cli::Context& c)> update;
};

// Runs the program with `argv` (the program name first) and returns the exit status.
// `out` and `err` stand for standard output and standard error.
int RunMain(const std::vector<std::string>& argv, const std::string& version,
            const Actions& actions, std::ostream& out, std::ostream& err);

}  // namespace veskfs

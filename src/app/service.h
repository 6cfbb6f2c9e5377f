// Running as a service. In the background (mount(8), fstab) the program forks before any
// thread starts; the first process waits until the volume is mounted and exits 0, or exits
// with the status of the start-up that failed (its reason already on standard error).
// Under systemd (Type=notify) it stays in the foreground and tells the service manager
// READY=1 once mounted and STOPPING=1 as the unmount begins.
#pragma once

#include <memory>
#include <string>

#include "common/config.h"

namespace veskfs {

// Whether the volume runs in the background: without -f, unless a service manager that
// waits for READY=1 started it.
bool RunsInBackground(const FSConfig& config);

// The directory of the log files: --log_dir, or for a volume in the background the system's
// place for them (/var/log/veskfs for root, ~/.cache/veskfs/log otherwise); empty for
// standard output.
std::string LogDirectory(const FSConfig& config, bool background);

// The process of a volume in the background. Detach must run before any thread starts.
class Background {
 public:
  // Forks. The first process never returns: it waits for Mounted or the end of the second
  // and exits with 0 or with that end's status. The second starts a session of its own.
  static std::unique_ptr<Background> Detach();
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The volume is mounted: the first process exits 0; standard input, output and error go
  // to /dev/null, so that whoever waits on them (mount(8)) is released.
  void Mounted();

 private:
  explicit Background(int fd) : fd_(fd) {}
  int fd_;  // the pipe to the first process; -1 once Mounted
};

// The service manager's notifications (sd_notify); nothing without NOTIFY_SOCKET.
void NotifyReady();
void NotifyStopping();

}  // namespace veskfs

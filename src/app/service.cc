#include "app/service.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace veskfs {

namespace {
constexpr char kMounted = 'M';
}

bool RunsInBackground(const FSConfig& config) {
  return !config.Foreground && std::getenv("NOTIFY_SOCKET") == nullptr;
}

std::string LogDirectory(const FSConfig& config, bool background) {
  if (!config.LogDir.empty() || !background) return config.LogDir;
  if (geteuid() == 0) return "/var/log/veskfs";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.cache/veskfs/log";
}

std::unique_ptr<Background> Background::Detach() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "veskfs: cannot go to the background: %s\n", std::strerror(errno));
    std::exit(1);
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "veskfs: cannot go to the background: %s\n", std::strerror(errno));
    std::exit(1);
  }
  if (pid == 0) {
    close(fds[0]);
    setsid();
    return std::unique_ptr<Background>(new Background(fds[1]));
  }
  close(fds[1]);
  char c = 0;
  ssize_t n;
  while ((n = read(fds[0], &c, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1 && c == kMounted) _exit(0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1);
}

Background::~Background() {
  if (fd_ >= 0) close(fd_);
}

void Background::Mounted() {
  if (fd_ < 0) return;
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ssize_t n;
  while ((n = write(fd_, &kMounted, 1)) < 0 && errno == EINTR) {
  }
  close(fd_);
  fd_ = -1;
}

void NotifyReady() { sd_notify(0, "READY=1"); }
void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace veskfs

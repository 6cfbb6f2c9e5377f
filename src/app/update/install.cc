#include "app/update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace veskfs {

namespace {

// The new file while it is not yet installed: closed and removed unless Commit() ran.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes all of data; a write that stops short is an error, never a smaller file.
  Error WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Error why = n < 0 ? SysError(errno) : Error::New("short write");
        return Error::Format("write {}: {}", path_, why);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // fsync and close: write errors that the file system reports late surface here.
  Error Close() {
    Error e;
    if (fsync(fd_) != 0) e = Error::Format("sync {}: {}", path_, SysError(errno));
    if (close(fd_) != 0 && e.ok()) e = Error::Format("close {}: {}", path_, SysError(errno));
    fd_ = -1;
    return e;
  }

  void Commit() { committed_ = true; }

 private:
  int fd_;
  std::string path_;
  bool committed_ = false;
};

// Makes the rename itself durable; a failure here changes nothing already done.
void SyncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

Error InstallRelease(std::string_view release, const std::string& target, std::ostream& console) {
  std::filesystem::path parent = std::filesystem::path(target).parent_path();
  std::string dir = parent.empty() ? std::string(".") : parent.string();
  std::string path = dir + "/veskfs-update-XXXXXX";
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    Error e = Error::Format("createtemp {}/veskfs-update-*: {}", dir, SysError(errno));
    console << fmt::format("Update Create tempfile Error: {}\n", e);
    return e;
  }
  TempFile tmp(fd, path);

  if (Error e = tmp.WriteAll(release)) {
    console << fmt::format("Update write tempfile Error: {}\n", e);
    return e;
  }
  // Before the rename: the installed file must never exist without its execute bits.
  if (fchmod(tmp.fd(), 0755) != 0) {
    Error e = Error::Format("chmod {}: {}", path, SysError(errno));
    console << fmt::format("Update chmod err {}\n", e);
    return e;
  }
  if (Error e = tmp.Close()) {
    console << fmt::format("Update write tempfile Error: {}\n", e);
    return e;
  }
  if (rename(path.c_str(), target.c_str()) != 0) {
    Error e = Error::Format("rename {} {}: {}", path, target, SysError(errno));
    console << fmt::format("Update rename Error: {}\n", e);
    return e;
  }
  tmp.Commit();
  SyncDirectory(dir);
  return {};
}

}  // namespace veskfs

#include "data/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/logger.h"

namespace veskfs {

Error MakeMissingDirs(const std::string& path, mode_t mode, std::string* failed) {
  for (size_t pos = 0; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || ::mkdir(part.c_str(), mode) == 0 || errno == EEXIST) continue;
    Error e = SysError(errno);
    if (failed) *failed = std::move(part);
    return e;
  }
  return {};
}

Error EnsurePrivateDir(const std::string& dir, std::string_view what) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty() || d == "/") return SysError(EINVAL);
  std::string part;
  if (Error e = MakeMissingDirs(d, 0700, &part)) {
    LOG_ERROR("{} {}: mkdir {}: {}", what, d, part, e);
    return e;
  }
  struct stat st;
  if (::lstat(d.c_str(), &st) != 0) {
    Error e = SysError(errno);
    LOG_ERROR("{} {}: {}", what, d, e);
    return e;
  }
  const uid_t me = ::geteuid();
  if (!S_ISDIR(st.st_mode)) {
    LOG_ERROR("{} {} is not a directory", what, d);
    return SysError(ENOTDIR);
  }
  if (st.st_uid != me) {
    LOG_ERROR("{} {} is owned by uid {}, not by the mounting user {}", what, d, st.st_uid, me);
    return SysError(EPERM);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    LOG_ERROR("{} {} is writable by others (mode {:o})", what, d, st.st_mode & 07777);
    return SysError(EPERM);
  }
  return {};
}

}  // namespace veskfs

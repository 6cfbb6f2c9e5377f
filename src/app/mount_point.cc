#include "app/mount_point.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace veskfs {

namespace {

// The kernel writes blanks, tabs, newlines and backslashes of a path as \ooo.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string oct = field.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(oct, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::string ReadMountTable() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool HasEntries(DIR* dir) {
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return true;
  }
  return false;
}

}  // namespace

bool IsMountPoint(const std::string& path, const std::string& mountinfo) {
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // mount id, parent id, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string f[5];
    for (std::string& x : f) fields >> x;
    if (Unescape(f[4]) == path) return true;
  }
  return false;
}

Error CheckMountPoint(const std::string& path, bool nonempty) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // A volume whose program died leaves its mount behind: every access fails this way.
    if (err == ENOTCONN) {
      return Error::Format(
          "mount point {} is a mount point already, of a volume that is gone "
          "(fusermount3 -u {} removes it)",
          path, path);
    }
    return Error::Format("mount point {}: {}", path, std::strerror(err));
  }
  if (!S_ISDIR(st.st_mode)) return Error::Format("mount point {} is not a directory", path);
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) != nullptr && IsMountPoint(real, ReadMountTable())) {
    return Error::Format("mount point {} is a mount point already", path);
  }
  if (!nonempty) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return Error::Format("mount point {}: {}", path, std::strerror(errno));
    const bool full = HasEntries(dir);
    closedir(dir);
    if (full) {
      return Error::Format(
          "mount point {} is not empty: its files would be hidden (-o nonempty mounts anyway)",
          path);
    }
  }
  return {};
}

}  // namespace veskfs

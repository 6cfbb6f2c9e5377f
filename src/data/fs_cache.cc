#include "data/fs_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/logger.h"
#include "data/blob_set.h"
#include "data/sizes.h"
#include "storage/osal.h"

namespace veskfs {
namespace {

std::string NormalizeRoot(const std::string& path) {
  if (path.empty() || path.back() != '/') return path + "/";
  return path;
}

Error Errno() { return SysError(errno); }

// Makes `path` and its missing parents with `mode`; an existing directory is fine.
Error MkdirAll(const std::string& path, mode_t mode) {
  std::string::size_type pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || ::mkdir(part.c_str(), mode) == 0 || errno == EEXIST) continue;
    return Errno();
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Errno();
  if (!S_ISDIR(st.st_mode)) return SysError(ENOTDIR);
  return {};
}

// Key paths come from the namespace; one with an empty, "." or ".." component must not
// reach outside the cache directory.
bool SafeKey(const std::string& key) {
  if (key.empty()) return false;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type end = key.find('/', start);
    std::string_view part = std::string_view(key).substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::string DirOf(const std::string& key) {
  auto slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

// A copy on disk as an upload body.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* dst, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, dst, n);
      if (got >= 0) return {static_cast<size_t>(got), {}};
      if (errno != EINTR) return {0, Errno()};
    }
  }

 private:
  const int fd_;
};

Error WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Errno();
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

}  // namespace

FsCache::FsCache(OsAl* osal, const std::string& local_path, Sleep sleep)
    : osal_(osal), root_(NormalizeRoot(local_path)), sleep_(std::move(sleep)) {}

FsCache::~FsCache() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cond_.notify_all();
  if (retry_.joinable()) retry_.join();
}

Error FsCache::init() {
  LOG_INFO("init {}", root_);
  if (Error e = checkRoot()) return e;
  if (Error e = scan()) return e;
  retry_ = std::thread([this] { retry_entry(); });
  return {};
}

Error FsCache::checkRoot() {
  if (root_ == "/") {
    LOG_ERROR("local path / refused: the cache directory must be a directory of its own");
    return SysError(EINVAL);
  }
  const std::string dir = root_.substr(0, root_.size() - 1);  // lstat must see a symlink
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Errno();
    if (Error e = MkdirAll(dir, 0700)) {
      LOG_ERROR("mkdir local path error: {}", e);
      return e;
    }
    if (::lstat(dir.c_str(), &st) != 0) return Errno();
  }
  const uid_t me = ::geteuid();
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != me) {
      LOG_ERROR("local path {} is a link owned by uid {}, not by the mounting user {}", dir,
                st.st_uid, me);
      return SysError(EPERM);
    }
    if (::stat(dir.c_str(), &st) != 0) return Errno();
  }
  if (!S_ISDIR(st.st_mode)) return SysError(EEXIST);
  if (st.st_uid != me) {
    LOG_ERROR("local path {} is owned by uid {}, not by the mounting user {}", dir, st.st_uid, me);
    return SysError(EPERM);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    LOG_ERROR("local path {} is writable by others (mode {:o})", dir, st.st_mode & 07777);
    return SysError(EPERM);
  }
  return {};
}

// Queues every copy of at most 4 MiB under root_, directory by directory in lexical order.
// Links and other non-regular entries are not followed and not queued.
Error FsCache::scan() {
  std::vector<std::string> dirs = {""};  // relative, with a final "/" when not empty
  std::set<std::string> found;
  while (!dirs.empty()) {
    std::string rel = std::move(dirs.back());
    dirs.pop_back();
    DIR* d = ::opendir((root_ + rel).c_str());
    if (d == nullptr) {
      Error e = Errno();
      LOG_ERROR("init read root failed. {}", e);
      LOG_ERROR("init walk failed. {}", e);
      return e;
    }
    std::vector<std::pair<std::string, struct stat>> entries;
    Error err;
    while (dirent* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = Errno();
        break;
      }
      entries.emplace_back(std::move(name), st);
    }
    ::closedir(d);
    if (err) {
      LOG_ERROR("init read root failed. {}", err);
      LOG_ERROR("init walk failed. {}", err);
      return err;
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> subdirs;
    for (const auto& [name, st] : entries) {
      const std::string key = rel + name;
      if (S_ISDIR(st.st_mode)) {
        subdirs.push_back(key + "/");
      } else if (!S_ISREG(st.st_mode)) {
        LOG_WARN("local cache init skips {}: not a regular file", root_ + key);
      } else if (st.st_size > kMaxPutSize) {
        LOG_INFO("local cache init find big file {} size={}", root_ + key, st.st_size);
      } else {
        LOG_INFO("Init add file {} to put", key);
        found.insert(key);
      }
    }
    // Depth first, in name order: the stack pops the first name first.
    dirs.insert(dirs.end(), subdirs.rbegin(), subdirs.rend());
  }
  std::lock_guard<std::mutex> lock(mu_);
  to_retry_ = std::move(found);
  return {};
}

Error FsCache::makeDir(const std::string& rel) {
  if (rel.empty() || used_.contains(rel)) return {};
  if (Error e = MkdirAll(root_ + rel, 0700)) {
    LOG_ERROR("mkdir {}", e);
    return e;
  }
  used_.insert(rel);
  return {};
}

Error FsCache::write(const std::string& path, BlobSet& bset) {
  if (!SafeKey(path)) {
    Error e = SysError(EINVAL);
    LOG_ERROR("open {}: key {} is not a relative path", e, path);
    return e;
  }
  {
    std::unique_lock<std::mutex> lock(mu_);
    withdrawLocked(lock, path);  // the new bytes supersede a queued copy
    if (Error e = makeDir(DirOf(path))) return e;
  }
  int fd =
      ::open((root_ + path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Error e = Errno();
    LOG_ERROR("open {}", e);
    return e;
  }
  Error e;
  if (bset.put_buffer && bset.put_buffer->buffer) {
    const Buffer& buf = bset.put_buffer->buffer;
    e = WriteAll(fd, buf.data(), buf.size());
    if (e) LOG_ERROR("write {}", e);
  }
  ::close(fd);
  return e;
}

void FsCache::unlink(const std::string& path) {
  const std::string full = root_ + path;
  LOG_DEBUG("unlink {}", full);
  if (::unlink(full.c_str()) != 0) LOG_ERROR("unlink {}", Errno());
}

void FsCache::insert(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (to_retry_.empty()) cond_.notify_all();
  to_retry_.insert(path);
}

void FsCache::erase(const std::string& path) {
  std::vector<std::string> held;
  {
    std::unique_lock<std::mutex> lock(mu_);
    held = withdrawLocked(lock, path);
  }
  // Not queued: a successful attempt has already deleted the copy.
  for (const auto& p : held) unlink(p);
}

Error FsCache::handle_file_retry(const std::string& path) {
  LOG_INFO("handle_file_retry {}", path);
  int fd = ::open((root_ + path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    Error e = Errno();
    LOG_ERROR("handle_file_retry open {}", e);
    return e;
  }
  FdReader body(fd);
  PutBlobRequest req;
  req.buf = &body;
  req.key = path;
  Result<PutBlobReply> r = osal_->putBlob(req);
  if (r.err) LOG_ERROR("handle_file_retry put {}", r.err);
  ::close(fd);
  return r.err;
}

std::vector<std::string> FsCache::withdrawLocked(std::unique_lock<std::mutex>& lock,
                                                 const std::string& path) {
  const bool dir = path.ends_with('/');
  auto covers = [&](const std::string& p) { return dir ? p.starts_with(path) : p == path; };
  busy_cond_.wait(lock, [&] { return busy_.empty() || !covers(busy_); });
  std::vector<std::string> held;
  for (auto it = to_retry_.lower_bound(path); it != to_retry_.end() && covers(*it);) {
    held.push_back(*it);
    it = to_retry_.erase(it);
  }
  return held;
}

Error FsCache::remove(const std::string& path, const std::function<Error()>& op) {
  std::vector<std::string> held;
  {
    std::unique_lock<std::mutex> lock(mu_);
    held = withdrawLocked(lock, path);
  }
  Error e = op();
  if (e) {
    for (const auto& p : held) insert(p);
    return e;
  }
  for (const auto& p : held) unlink(p);
  return {};
}

Error FsCache::rename(const std::string& from, const std::string& to,
                      const std::function<Error()>& op) {
  std::vector<std::string> held;
  {
    std::unique_lock<std::mutex> lock(mu_);
    held = withdrawLocked(lock, from);
  }
  Error e = op();
  for (const auto& p : held) {
    if (e) {
      insert(p);
      continue;
    }
    const std::string moved = to + p.substr(from.size());
    Error me;
    if (!SafeKey(moved)) {
      me = SysError(EINVAL);
    } else {
      std::lock_guard<std::mutex> lock(mu_);
      me = makeDir(DirOf(moved));
    }
    if (!me && ::rename((root_ + p).c_str(), (root_ + moved).c_str()) != 0) me = Errno();
    if (me) {
      // Queued under the old name it would bring the file back there: drop it.
      LOG_ERROR("rename local copy {} to {}: {}, dropped", p, moved, me);
      unlink(p);
      continue;
    }
    insert(moved);
  }
  return e;
}

std::vector<std::string> FsCache::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {to_retry_.begin(), to_retry_.end()};
}

void FsCache::retry_entry() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (to_retry_.empty()) {
      cond_.wait(lock, [&] { return stop_ || !to_retry_.empty(); });
      continue;
    }
    const std::vector<std::string> pass(to_retry_.begin(), to_retry_.end());
    for (const std::string& path : pass) {
      if (stop_) break;
      if (!to_retry_.contains(path)) continue;  // withdrawn meanwhile
      busy_ = path;
      lock.unlock();
      Error e = handle_file_retry(path);
      if (!e) {
        {
          std::lock_guard<std::mutex> relock(mu_);
          to_retry_.erase(path);
        }
        unlink(path);
      }
      lock.lock();
      busy_.clear();
      busy_cond_.notify_all();
      if (sleep_) {
        lock.unlock();
        sleep_(kRetryPause);
        lock.lock();
      } else {
        cond_.wait_for(lock, kRetryPause, [&] { return stop_; });
      }
    }
  }
}

}  // namespace veskfs

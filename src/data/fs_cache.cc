#include "data/fs_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/logger.h"
#include "data/blob_set.h"
#include "data/cacher.h"
#include "data/private_dir.h"
#include "data/sizes.h"
#include "data/staging.h"
#include "storage/meta.h"
#include "storage/osal.h"

namespace veskfs {
namespace {

std::string NormalizeRoot(const std::string& path) {
  if (path.empty() || path.back() != '/') return path + "/";
  return path;
}

Error Errno() { return SysError(errno); }

constexpr char kVolumePrefix[] = "v-";
// What a copy's record may hold: a few lines of user metadata headers.
constexpr size_t kMaxRecord = 4096;
// A record is written under this name in the volume directory, then renamed into place.
constexpr char kRecordTemp[] = "record.";

// The record that names a volume directory's owner. Text, so that a person can tell.
std::string VolumeRecord(const LocalVolume& v) {
  return "endpoint " + v.endpoint + "\nbucket " + v.bucket + "\nprefix " + v.prefix + "\n";
}

// "v-" and 32 hex digits of the SHA-256 of the record: a fixed, safe name for any endpoint,
// bucket and prefix.
std::string VolumeDirName(const LocalVolume& v) {
  const std::string rec = VolumeRecord(v);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(rec.data()), rec.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = kVolumePrefix;
  for (int i = 0; i < 16; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// Makes `path` and its missing parents with `mode`; an existing directory is fine.
Error MkdirAll(const std::string& path, mode_t mode) {
  if (Error e = MakeMissingDirs(path, mode)) return e;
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

std::string VolumeDir(const std::string& local_path, const LocalVolume& volume) {
  return NormalizeRoot(local_path) + VolumeDirName(volume) + "/";
}

FsCache::FsCache(Cacher* cacher, const std::string& local_path, const LocalVolume& volume,
                 int workers, Sleep sleep)
    : cacher_(cacher),
      root_(NormalizeRoot(local_path)),
      volume_(volume),
      volume_dir_(VolumeDir(local_path, volume)),
      copies_(volume_dir_ + "copies/"),
      meta_(volume_dir_ + "meta/"),
      max_workers_(std::max(workers, 1)),
      sleep_(std::move(sleep)) {}

FsCache::~FsCache() {
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    workers = std::move(workers_);
  }
  cond_.notify_all();
  for (Worker& w : workers) w.thread.join();
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the flock
}

Error FsCache::init() {
  LOG_INFO("init {}", root_);
  if (Error e = checkRoot()) return e;
  if (Error e = lockVolume()) return e;
  noteForeignEntries();
  if (Error e = scan()) return e;
  std::lock_guard<std::mutex> lock(mu_);
  kickLocked();
  return {};
}

Error FsCache::lockVolume() {
  const std::string dir = volume_dir_.substr(0, volume_dir_.size() - 1);
  if (Error e = EnsurePrivateDir(dir, "volume directory")) return e;
  lock_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock_fd_ < 0) {
    Error e = Errno();
    LOG_ERROR("open {}: {}", dir, e);
    return e;
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    Error e = errno == EWOULDBLOCK ? SysError(EBUSY) : Errno();
    LOG_ERROR("local cache {} is in use by another live volume of bucket {} (prefix \"{}\"): {}",
              dir, volume_.bucket, volume_.prefix, e);
    return e;
  }
  // The record says whose copies these are; one that names another volume means a digest
  // collision or a tampered directory, and its copies must not go up here.
  const std::string want = VolumeRecord(volume_);
  const std::string path = volume_dir_ + "volume";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    std::string have(want.size() + 1, '\0');
    ssize_t n = ::read(fd, have.data(), have.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(want.size()) || have.compare(0, want.size(), want) != 0) {
      LOG_ERROR("local cache {} belongs to another volume (see its record {})", dir, path);
      return SysError(EEXIST);
    }
  } else if (errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Errno();
    Error e = WriteAll(fd, want.data(), want.size());
    ::close(fd);
    if (e) return e;
  } else {
    return Errno();
  }
  for (const std::string& tree : {copies_, meta_}) {
    if (Error e = MkdirAll(tree.substr(0, tree.size() - 1), 0700)) {
      LOG_ERROR("mkdir {}", e);
      return e;
    }
  }
  // A record being written when the last run ended never reached its place.
  if (DIR* d = ::opendir(volume_dir_.c_str())) {
    while (dirent* ent = ::readdir(d)) {
      if (std::string_view(ent->d_name).starts_with(kRecordTemp)) {
        ::unlinkat(::dirfd(d), ent->d_name, 0);
      }
    }
    ::closedir(d);
  }
  LOG_INFO("local cache of bucket {} (prefix \"{}\") in {}", volume_.bucket, volume_.prefix,
           volume_dir_);
  return {};
}

// Copies of the layout without volume directories belong to no known bucket: they are
// left alone, and said so once.
void FsCache::noteForeignEntries() const {
  DIR* d = ::opendir(root_.c_str());
  if (d == nullptr) return;
  size_t foreign = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == ".." || name.starts_with(kVolumePrefix)) continue;
    ++foreign;
  }
  ::closedir(d);
  if (foreign > 0) {
    LOG_WARN("local cache {} holds {} entries outside any volume directory; left alone", root_,
             foreign);
  }
}

Error FsCache::checkRoot() {
  if (root_ == "/") {
    LOG_ERROR("local path / refused: the cache directory must be a directory of its own");
    return SysError(EINVAL);
  }
  std::string dir = root_.substr(0, root_.size() - 1);  // lstat must see a symlink
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // The user's own link to the cache directory is followed; the directory is checked.
    if (st.st_uid != ::geteuid()) {
      LOG_ERROR("local path {} is a link owned by uid {}, not by the mounting user {}", dir,
                st.st_uid, ::geteuid());
      return SysError(EPERM);
    }
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return Errno();
    dir = real;
    ::free(real);
  }
  return EnsurePrivateDir(dir, "local path");
}

// Queues every copy of at most 4 MiB under copies_, directory by directory in lexical order.
// Links and other non-regular entries are not followed and not queued.
Error FsCache::scan() {
  std::vector<std::string> dirs = {""};  // relative, with a final "/" when not empty
  std::set<std::string> found;
  while (!dirs.empty()) {
    std::string rel = std::move(dirs.back());
    dirs.pop_back();
    DIR* d = ::opendir((copies_ + rel).c_str());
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
        LOG_WARN("local cache init skips {}: not a regular file", copies_ + key);
      } else if (st.st_size > kMaxPutSize) {
        LOG_INFO("local cache init find big file {} size={}", copies_ + key, st.st_size);
      } else {
        LOG_INFO("Init add file {} to put", key);
        found.insert(key);
      }
    }
    // Depth first, in name order: the stack pops the first name first.
    dirs.insert(dirs.end(), subdirs.rbegin(), subdirs.rend());
  }
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = Clock::now();
  for (const std::string& key : found) to_retry_.emplace(key, now);
  queued_count_ = to_retry_.size();
  return {};
}

Error FsCache::makeDir(const std::string& rel) {
  if (rel.empty() || used_.contains(rel)) return {};
  for (const std::string& tree : {copies_, meta_}) {
    if (Error e = MkdirAll(tree + rel, 0700)) {
      LOG_ERROR("mkdir {}", e);
      return e;
    }
  }
  used_.insert(rel);
  return {};
}

// One "name: value" line per header. Written beside the volume's trees and renamed into
// place, so a reader finds the old record or the new one, whole.
Error FsCache::writeRecord(const std::string& path,
                           const std::map<std::string, std::string>& metadata) {
  std::string text;
  for (const auto& [name, value] : metadata) text += name + ": " + value + "\n";
  std::string tmp = volume_dir_ + kRecordTemp + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    Error e = Errno();
    LOG_ERROR("record of {}: {}", path, e);
    return e;
  }
  Error e = WriteAll(fd, text.data(), text.size());
  ::close(fd);
  if (!e && ::rename(tmp.c_str(), recordPath(path).c_str()) != 0) e = Errno();
  if (e) {
    LOG_ERROR("record of {}: {}", path, e);
    ::unlink(tmp.c_str());
  }
  return e;
}

// The headers of the record of `path`; none when there is no record (a copy of an older
// version) or when it holds anything but metadata headers, which are never sent.
std::map<std::string, std::string> FsCache::readRecord(const std::string& path) const {
  std::map<std::string, std::string> out;
  int fd = ::open(recordPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  std::string text;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < kMaxRecord) {
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string_view line = std::string_view(text).substr(at, end - at);
    const size_t colon = line.find(": ");
    const auto printable = [](std::string_view v) {
      return std::all_of(v.begin(), v.end(), [](char c) { return c > ' ' && c < 0x7f; });
    };
    if (end == std::string::npos || colon == std::string_view::npos ||
        !line.starts_with(kMetaHeaderPrefix) || !printable(line.substr(0, colon)) ||
        !printable(line.substr(colon + 2))) {
      LOG_WARN("record {} is not a metadata record; its copy goes up without it", recordPath(path));
      return {};
    }
    out.emplace(line.substr(0, colon), line.substr(colon + 2));
    at = end + 1;
  }
  return out;
}

Error FsCache::write(const std::string& path, BlobSet& bset,
                     const std::map<std::string, std::string>& metadata) {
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
  if (Error e = writeRecord(path, metadata)) return e;
  int fd =
      ::open(copyPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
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

bool FsCache::updateRecord(const std::string& path,
                           const std::function<std::map<std::string, std::string>()>& metadata) {
  std::unique_lock<std::mutex> lock(mu_);
  busy_cond_.wait(lock, [&] { return !busy_.contains(path); });
  if (!to_retry_.contains(path)) return false;
  return !writeRecord(path, metadata());
}

void FsCache::unlink(const std::string& path) {
  const std::string full = copyPath(path);
  LOG_DEBUG("unlink {}", full);
  if (::unlink(full.c_str()) != 0) LOG_ERROR("unlink {}", Errno());
  if (::unlink(recordPath(path).c_str()) != 0 && errno != ENOENT) {
    LOG_ERROR("unlink {}: {}", recordPath(path), Errno());
  }
}

void FsCache::insert(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  to_retry_[path] = Clock::now();
  queued_count_ = to_retry_.size();
  cond_.notify_all();
  kickLocked();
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
  int fd = ::open(copyPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    Error e = Errno();
    if (e.sys_errno() != ENOENT) LOG_ERROR("handle_file_retry open {}", e);
    return e;
  }
  StagedCopy copy(fd);  // the copy as a file source; closes fd
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error e = Errno();
    LOG_ERROR("handle_file_retry stat {}", e);
    return e;
  }
  // The cacher's upload path, with its buffers, slots and ETag checks, and the headers the
  // upload from memory carried.
  Uploader::UploadTarget target{path, readRecord(path)};
  Error e = cacher_->uploader().uploadWhole(copy, static_cast<uint64_t>(st.st_size), target);
  if (e) LOG_ERROR("handle_file_retry put {}", e);
  return e;
}

std::vector<std::string> FsCache::withdrawLocked(std::unique_lock<std::mutex>& lock,
                                                 const std::string& path) {
  const bool dir = path.ends_with('/');
  auto covers = [&](const std::string& p) { return dir ? p.starts_with(path) : p == path; };
  busy_cond_.wait(lock, [&] {
    auto it = busy_.lower_bound(path);  // sorted: the first covered path comes first
    return it == busy_.end() || !covers(*it);
  });
  std::vector<std::string> held;
  for (auto it = to_retry_.lower_bound(path); it != to_retry_.end() && covers(it->first);) {
    held.push_back(it->first);
    it = to_retry_.erase(it);
  }
  queued_count_ = to_retry_.size();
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
    // The record first: a copy never stands under a name whose record is another file's.
    if (!me && ::rename(recordPath(p).c_str(), recordPath(moved).c_str()) != 0 && errno != ENOENT) {
      me = Errno();
    }
    if (!me && ::rename(copyPath(p).c_str(), copyPath(moved).c_str()) != 0) me = Errno();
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
  std::vector<std::string> out;
  for (const auto& [path, due] : to_retry_) out.push_back(path);
  return out;
}

std::optional<uint64_t> FsCache::copySize(const std::string& path) const {
  if (queued_count_.load() == 0) return std::nullopt;  // the common case costs no lock
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!to_retry_.contains(path)) return std::nullopt;
  }
  struct stat st;
  if (::stat(copyPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

Result<int64_t> FsCache::readCopy(const std::string& path, uint64_t offset,
                                  std::span<char> dst) const {
  if (queued_count_.load() == 0) return {0, ErrENOENT};
  int fd;
  {
    // Opened under mu_, so that a worker cannot delete it between the test and the open;
    // once open it reads whole even when its upload ends and it is deleted.
    std::lock_guard<std::mutex> lock(mu_);
    if (!to_retry_.contains(path)) return {0, ErrENOENT};
    fd = ::open(copyPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return {0, ErrENOENT};
  size_t n = 0;
  Error err;
  while (n < dst.size()) {
    ssize_t got = ::pread(fd, dst.data() + n, dst.size() - n, static_cast<off_t>(offset + n));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      err = Errno();
      break;
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  ::close(fd);
  if (err) return {0, err};
  return {static_cast<int64_t>(n), {}};
}

void FsCache::kickLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();  // it has left its loop: the join is immediate
    it = workers_.erase(it);
  }
  while (!stop_ && active_ < max_workers_ && static_cast<size_t>(active_) < to_retry_.size()) {
    Worker& w = workers_.emplace_back();
    ++active_;
    w.thread = std::thread([this, &w] {
      worker();
      std::lock_guard<std::mutex> lock(mu_);
      --active_;
      w.done = true;
    });
  }
}

// Takes the first due copy that no other worker has, uploads it, and goes on until the
// queue is empty; waits while every queued copy is paused or taken.
void FsCache::worker() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_ && !to_retry_.empty()) {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    std::string path;
    for (const auto& [p, due] : to_retry_) {
      if (busy_.contains(p)) continue;
      if (due <= now) {
        path = p;
        break;
      }
      if (!next || due < *next) next = due;
    }
    if (path.empty()) {
      // The queue is not empty: something is paused or taken by another worker. One worker
      // per queued copy at most, so every waiting worker has a copy to wait for.
      if (next) {
        cond_.wait_until(lock, *next);
      } else {
        cond_.wait(lock);
      }
      continue;
    }
    busy_.insert(path);
    lock.unlock();
    Error e = handle_file_retry(path);
    if (!e) unlink(path);  // deleted before it leaves the queue: reads find it or the store
    // Only the copy's own absence drops it; a store that answers "not found" is retried.
    struct stat st;
    const bool gone = e && ::lstat(copyPath(path).c_str(), &st) != 0 && errno == ENOENT;
    lock.lock();
    busy_.erase(path);
    busy_cond_.notify_all();
    if (!e || gone) {
      if (gone) LOG_WARN("local copy {} is gone, dropped from the upload queue", copyPath(path));
      to_retry_.erase(path);
      queued_count_ = to_retry_.size();
      cond_.notify_all();
      continue;
    }
    auto it = to_retry_.find(path);
    if (it == to_retry_.end()) continue;  // withdrawn meanwhile
    if (sleep_) {
      it->second = Clock::time_point::max();  // until the test lets the pause end
      lock.unlock();
      sleep_(kRetryPause);
      lock.lock();
      it = to_retry_.find(path);
      if (it != to_retry_.end()) it->second = Clock::now();
    } else {
      it->second = Clock::now() + kRetryPause;
    }
    cond_.notify_all();
  }
}

}  // namespace veskfs

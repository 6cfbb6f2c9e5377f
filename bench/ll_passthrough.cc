// bench_ll_passthrough: the benchmark's FUSE ceiling on libfuse's low-level API. It mirrors a
// local directory as bench_passthrough does, but the way a node-id file system works: the
// kernel's node ids are entries of an inode table (each holding the kernel's file handle of its
// file, name_to_handle_at(2), kept while the kernel's lookup count is above zero), names are
// resolved one component at a time against their parent, listings answer with attributes
// (readdirplus, which takes a lookup per entry), and reads are answered with a
// descriptor-backed buffer that libfuse splices into the device with no copy through user
// memory. Handles rather than open descriptors, since a listing of a million files would need
// a million descriptors; reopening one needs CAP_DAC_READ_SEARCH (the benchmark runs as root).
//
// It takes the same -o option word as a veskfs mount: entry_timeout, attr_timeout and
// negative_timeout are the file system's own here (the high-level library consumes them
// otherwise); the rest goes to libfuse. --writeback-cache asks for the kernel's write-back
// cache; --no-splice answers reads from a buffer instead, for comparison.
//
//   bench_ll_passthrough [--writeback-cache] [--no-splice] ROOT MOUNTPOINT [-f] [-o OPTIONS]
#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// One file the kernel holds a node id of.
struct Inode {
  std::string handle;  // a struct file_handle, as name_to_handle_at gave it
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t lookups = 0;  // guarded by Fs::mu_
};

// An O_PATH descriptor of an inode for the length of one operation.
class PathFd {
 public:
  PathFd(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~PathFd() {
    if (owned_ && fd_ >= 0) close(fd_);
  }
  PathFd(const PathFd&) = delete;
  PathFd& operator=(const PathFd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    owned_ = false;
    return fd_;
  }

 private:
  const int fd_;
  bool owned_;
};

constexpr int kPathFlags = O_PATH | O_NOFOLLOW;
constexpr size_t kReplyHeader = 4096;  // room for the reply's header in the pipe

struct Settings {
  double entry_timeout = 1;
  double attr_timeout = 1;
  double negative_timeout = 0;
  unsigned max_read = 0;
  bool writeback_cache = false;
  bool splice = true;
};

class Fs {
 public:
  Fs(Settings s, int root_fd) : settings_(s), root_fd_(root_fd) {
    struct stat st;
    if (fstat(root_fd, &st) == 0) {
      root_dev_ = st.st_dev;
      root_ino_ = st.st_ino;
    }
    HandleBuffer h;
    name_to_handle_at(root_fd, "", &h.fh, &root_mount_, AT_EMPTY_PATH);
  }

  ~Fs() { close(root_fd_); }

  const Settings& settings() const { return settings_; }

  // A descriptor of the inode opened with `flags` (the kernel keeps a node id valid until
  // its forget); an O_PATH one of the root is the root's own.
  PathFd Open(fuse_ino_t id, int flags = kPathFlags) {
    if (id == FUSE_ROOT_ID) {
      if (flags == kPathFlags) return PathFd(root_fd_, false);
      return PathFd(openat(root_fd_, ".", flags & ~O_NOFOLLOW), true);
    }
    HandleBuffer h;
    const std::string& bytes = InodeOf(id).handle;
    memcpy(&h.fh, bytes.data(), bytes.size());
    return PathFd(open_by_handle_at(root_fd_, &h.fh, flags), true);
  }

  // The entry of `name` in the directory `dir_fd` (of node `parent`), its lookup count
  // raised by one; an errno on failure.
  int LookupIn(int dir_fd, const char* name, fuse_entry_param* e) {
    *e = {};
    e->attr_timeout = settings_.attr_timeout;
    e->entry_timeout = settings_.entry_timeout;
    if (fstatat(dir_fd, name, &e->attr, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (e->attr.st_dev == root_dev_ && e->attr.st_ino == root_ino_) {
      e->ino = FUSE_ROOT_ID;
      return 0;
    }
    if ((e->ino = Known(e->attr))) return 0;
    HandleBuffer h;
    int mount = -1;
    if (name_to_handle_at(dir_fd, name, &h.fh, &mount, 0) != 0) return errno;
    if (mount != root_mount_) return EXDEV;  // another file system mounted below the root
    std::string bytes(reinterpret_cast<const char*>(&h.fh), sizeof(h.fh) + h.fh.handle_bytes);
    e->ino = Register(std::move(bytes), e->attr);
    return 0;
  }

  void Forget(fuse_ino_t id, uint64_t n) {
    if (id == FUSE_ROOT_ID) return;
    std::lock_guard<std::mutex> lock(mu_);
    Inode& inode = InodeOf(id);
    inode.lookups -= std::min(n, inode.lookups);
    if (inode.lookups == 0) inodes_.erase({inode.dev, inode.ino});
  }

 private:
  union HandleBuffer {
    HandleBuffer() { fh.handle_bytes = MAX_HANDLE_SZ; }
    file_handle fh;
    char space[sizeof(file_handle) + MAX_HANDLE_SZ];
  };

  using FileId = std::pair<dev_t, ino_t>;
  struct FileIdHash {
    size_t operator()(const FileId& id) const { return std::hash<ino_t>()(id.second) ^ id.first; }
  };

  static Inode& InodeOf(fuse_ino_t id) {
    return *reinterpret_cast<Inode*>(static_cast<uintptr_t>(id));
  }

  // The node id of a file the kernel holds already, its count raised; 0 when it holds none.
  fuse_ino_t Known(const struct stat& st) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = inodes_.find({st.st_dev, st.st_ino});
    if (it == inodes_.end()) return 0;
    ++it->second->lookups;
    return reinterpret_cast<uintptr_t>(it->second.get());
  }

  fuse_ino_t Register(std::string handle, const struct stat& st) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, inserted] = inodes_.try_emplace({st.st_dev, st.st_ino});
    if (inserted) {
      it->second = std::make_unique<Inode>();
      it->second->handle = std::move(handle);
      it->second->dev = st.st_dev;
      it->second->ino = st.st_ino;
    }
    ++it->second->lookups;
    return reinterpret_cast<uintptr_t>(it->second.get());
  }

  const Settings settings_;
  const int root_fd_;  // the root is never forgotten
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  int root_mount_ = -1;
  std::mutex mu_;
  std::unordered_map<FileId, std::unique_ptr<Inode>, FileIdHash> inodes_;  // guarded by mu_
};

Fs& Self(fuse_req_t req) { return *static_cast<Fs*>(fuse_req_userdata(req)); }

// The path that reopens an O_PATH descriptor with real access.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void ReplyEntry(fuse_req_t req, int dir_fd, const char* name) {
  fuse_entry_param e;
  if (int err = Self(req).LookupIn(dir_fd, name, &e)) {
    if (err == ENOENT && Self(req).settings().negative_timeout > 0) {
      e = {};
      e.entry_timeout = Self(req).settings().negative_timeout;
      fuse_reply_entry(req, &e);
      return;
    }
    fuse_reply_err(req, err);
    return;
  }
  fuse_reply_entry(req, &e);
}

void ReplyAttr(fuse_req_t req, int fd) {
  struct stat st;
  if (fstatat(fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_attr(req, &st, Self(req).settings().attr_timeout);
}

void Init(void* userdata, fuse_conn_info* conn) {
  const Settings& s = static_cast<Fs*>(userdata)->settings();
  if (s.max_read) conn->max_read = conn->max_write = s.max_read;
  if (conn->capable & FUSE_CAP_READDIRPLUS) {
    conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  }
  if (s.splice) {
    conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  } else {
    conn->want &= ~(FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  }
  if (s.writeback_cache && (conn->capable & FUSE_CAP_WRITEBACK_CACHE)) {
    conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  } else {
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  }
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  PathFd dir = Self(req).Open(parent);
  if (!dir.ok()) {
    fuse_reply_err(req, errno);
    return;
  }
  ReplyEntry(req, dir.get(), name);
}

void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t n) {
  Self(req).Forget(ino, n);
  fuse_reply_none(req);
}

void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* list) {
  for (size_t i = 0; i < count; ++i) Self(req).Forget(list[i].ino, list[i].nlookup);
  fuse_reply_none(req);
}

void Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (fi) {
    ReplyAttr(req, static_cast<int>(fi->fh));
    return;
  }
  PathFd fd = Self(req).Open(ino);
  if (!fd.ok()) {
    fuse_reply_err(req, errno);
    return;
  }
  ReplyAttr(req, fd.get());
}

int ApplyAttr(int path_fd, const struct stat* attr, int to_set, fuse_file_info* fi) {
  std::string path = ProcPath(path_fd);
  if ((to_set & FUSE_SET_ATTR_MODE) && chmod(path.c_str(), attr->st_mode) != 0) return errno;
  if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
    gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
    if (fchownat(path_fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return errno;
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    int rc = fi ? ftruncate(static_cast<int>(fi->fh), attr->st_size)
                : truncate(path.c_str(), attr->st_size);
    if (rc != 0) return errno;
  }
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
      ts[0].tv_nsec = UTIME_NOW;
    } else if (to_set & FUSE_SET_ATTR_ATIME) {
      ts[0] = attr->st_atim;
    }
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
      ts[1].tv_nsec = UTIME_NOW;
    } else if (to_set & FUSE_SET_ATTR_MTIME) {
      ts[1] = attr->st_mtim;
    }
    int rc = fi ? futimens(static_cast<int>(fi->fh), ts) : utimensat(AT_FDCWD, path.c_str(), ts, 0);
    if (rc != 0) return errno;
  }
  return 0;
}

void Setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  PathFd fd = Self(req).Open(ino);
  if (!fd.ok()) {
    fuse_reply_err(req, errno);
    return;
  }
  if (int err = ApplyAttr(fd.get(), attr, to_set, fi)) {
    fuse_reply_err(req, err);
    return;
  }
  ReplyAttr(req, fd.get());
}

void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  PathFd dir = Self(req).Open(parent);
  if (!dir.ok() || mkdirat(dir.get(), name, mode) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  ReplyEntry(req, dir.get(), name);
}

void Remove(fuse_req_t req, fuse_ino_t parent, const char* name, int flags) {
  PathFd dir = Self(req).Open(parent);
  fuse_reply_err(req, dir.ok() && unlinkat(dir.get(), name, flags) == 0 ? 0 : errno);
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { Remove(req, parent, name, 0); }

void Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Remove(req, parent, name, AT_REMOVEDIR);
}

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
            const char* newname, unsigned int flags) {
  Fs& fs = Self(req);
  PathFd from = fs.Open(parent), to = fs.Open(newparent);
  bool ok = from.ok() && to.ok() && renameat2(from.get(), name, to.get(), newname, flags) == 0;
  fuse_reply_err(req, ok ? 0 : errno);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  PathFd fd = Self(req).Open(ino, fi->flags & ~(O_NOFOLLOW | O_CREAT | O_EXCL));
  if (!fd.ok()) {
    fuse_reply_err(req, errno);
    return;
  }
  fi->fh = static_cast<uint64_t>(fd.release());
  fuse_reply_open(req, fi);
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  PathFd dir = Self(req).Open(parent);
  int fd = dir.ok() ? openat(dir.get(), name, (fi->flags | O_CREAT) & ~O_NOFOLLOW, mode) : -1;
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_entry_param e;
  if (int err = Self(req).LookupIn(dir.get(), name, &e)) {
    close(fd);
    fuse_reply_err(req, err);
    return;
  }
  fi->fh = static_cast<uint64_t>(fd);
  fuse_reply_create(req, &e, fi);
}

// libfuse splices a descriptor-backed reply through a pipe that must hold the reply whole; a
// larger one it copies through a buffer allocated per request. Those are read into a buffer
// of the worker thread instead, allocated once.
size_t SpliceLimit() {
  static const size_t limit = [] {
    size_t max = 0;
    if (FILE* f = fopen("/proc/sys/fs/pipe-max-size", "r")) {
      if (fscanf(f, "%zu", &max) != 1) max = 0;
      fclose(f);
    }
    return max > kReplyHeader ? max - kReplyHeader : 0;
  }();
  return limit;
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  int fd = static_cast<int>(fi->fh);
  if (Self(req).settings().splice && size <= SpliceLimit()) {
    fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = fd;
    buf.buf[0].pos = off;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
    return;
  }
  thread_local std::vector<char> buffer;
  if (buffer.size() < size) buffer.resize(size);
  ssize_t n = pread(fd, buffer.data(), size, off);
  if (n < 0) {
    fuse_reply_err(req, errno);
  } else {
    fuse_reply_buf(req, buffer.data(), static_cast<size_t>(n));
  }
}

void WriteBuf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t off, fuse_file_info* fi) {
  fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = static_cast<int>(fi->fh);
  out.buf[0].pos = off;
  ssize_t n = fuse_buf_copy(&out, in, fuse_buf_copy_flags{});
  if (n < 0) {
    fuse_reply_err(req, static_cast<int>(-n));
  } else {
    fuse_reply_write(req, static_cast<size_t>(n));
  }
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  fuse_reply_err(req, 0);
}

void Fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  int fd = static_cast<int>(fi->fh);
  fuse_reply_err(req, (datasync ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : errno);
}

// An open directory: its stream and the entry read from it that did not fit the last reply.
struct DirHandle {
  DIR* dir = nullptr;
  off_t offset = 0;  // of the stream's position, as readdir's offsets count
  dirent* pending = nullptr;
};

DirHandle* DirOf(fuse_file_info* fi) { return reinterpret_cast<DirHandle*>(fi->fh); }

void Opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  int fd = Self(req).Open(ino, O_RDONLY | O_DIRECTORY).release();
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    int err = errno;
    if (fd >= 0) close(fd);
    fuse_reply_err(req, err);
    return;
  }
  auto* d = new DirHandle{dir};
  fi->fh = reinterpret_cast<uintptr_t>(d);
  if (fuse_reply_open(req, fi) != 0) {  // the opener is gone: nobody will release it
    closedir(dir);
    delete d;
  }
}

bool IsDot(const char* name) { return !strcmp(name, ".") || !strcmp(name, ".."); }

// One page of entries from the handle's position `off`; with `plus` each entry (but "." and
// "..", which the kernel takes no count of) carries its attributes and a lookup.
void ReadDirectory(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  Fs& fs = Self(req);
  DirHandle* d = DirOf(fi);
  if (off != d->offset) {
    seekdir(d->dir, off);
    d->pending = nullptr;
    d->offset = off;
  }
  std::vector<char> buf(size);
  size_t used = 0;
  int err = 0;
  for (;;) {
    if (!d->pending) {
      errno = 0;
      d->pending = readdir(d->dir);
      if (!d->pending) {
        err = errno;
        break;
      }
    }
    const dirent* de = d->pending;
    size_t need;
    if (plus) {
      fuse_entry_param e{};
      if (IsDot(de->d_name)) {
        e.attr.st_ino = de->d_ino;
        e.attr.st_mode = static_cast<mode_t>(de->d_type) << 12;
      } else if (int lookup_err = fs.LookupIn(dirfd(d->dir), de->d_name, &e)) {
        d->pending = nullptr;  // gone since it was read
        d->offset = de->d_off;
        if (lookup_err == ENOENT) continue;
        err = lookup_err;
        break;
      }
      need = fuse_add_direntry_plus(req, buf.data() + used, size - used, de->d_name, &e, de->d_off);
      if (need > size - used && e.ino) fs.Forget(e.ino, 1);  // not sent: not counted
    } else {
      struct stat st {};
      st.st_ino = de->d_ino;
      st.st_mode = static_cast<mode_t>(de->d_type) << 12;
      need = fuse_add_direntry(req, buf.data() + used, size - used, de->d_name, &st, de->d_off);
    }
    if (need > size - used) break;
    used += need;
    d->offset = de->d_off;
    d->pending = nullptr;
  }
  if (err && used == 0) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_buf(req, buf.data(), used);
  }
}

void Readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  ReadDirectory(req, size, off, fi, false);
}

void Readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  ReadDirectory(req, size, off, fi, true);
}

void Releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  DirHandle* d = DirOf(fi);
  closedir(d->dir);
  delete d;
  fuse_reply_err(req, 0);
}

void Statfs(fuse_req_t req, fuse_ino_t ino) {
  struct statvfs st;
  PathFd fd = Self(req).Open(ino);
  if (!fd.ok() || fstatvfs(fd.get(), &st) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_statfs(req, &st);
}

// Unset operations answer "not implemented", which the kernel then stops asking for.
fuse_lowlevel_ops Operations() {
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.forget = Forget;
  ops.forget_multi = ForgetMulti;
  ops.getattr = Getattr;
  ops.setattr = Setattr;
  ops.mkdir = Mkdir;
  ops.unlink = Unlink;
  ops.rmdir = Rmdir;
  ops.rename = Rename;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write_buf = WriteBuf;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.opendir = Opendir;
  ops.readdir = Readdir;
  ops.readdirplus = Readdirplus;
  ops.releasedir = Releasedir;
  ops.statfs = Statfs;
  return ops;
}

// Takes the file system's own words out of each "-o" word, keeping the rest for libfuse.
std::vector<std::string> TakeOwnOptions(std::vector<std::string> args, Settings* s) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-o") continue;
    std::string kept;
    const std::string& word = args[i + 1];
    for (size_t at = 0; at <= word.size();) {
      size_t comma = std::min(word.find(',', at), word.size());
      std::string opt = word.substr(at, comma - at);
      at = comma + 1;
      auto value = [&](const char* name) -> const char* {
        size_t n = strlen(name);
        return opt.compare(0, n, name) == 0 ? opt.c_str() + n : nullptr;
      };
      if (const char* v = value("entry_timeout=")) {
        s->entry_timeout = atof(v);
      } else if (const char* v = value("attr_timeout=")) {
        s->attr_timeout = atof(v);
      } else if (const char* v = value("negative_timeout=")) {
        s->negative_timeout = atof(v);
      } else if (!opt.empty()) {
        if (const char* v = value("max_read=")) s->max_read = strtoul(v, nullptr, 10);
        kept += (kept.empty() ? "" : ",") + opt;
      }
    }
    args[i + 1] = kept.empty() ? "fsname=bench" : kept;
  }
  return args;
}

// Every inode the kernel holds keeps a descriptor: a listing of many files needs many.
void RaiseFileLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = 1 << 20;
  if (lim.rlim_max < want) {
    rlimit raised{want, want};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

int Serve(int argc, char** argv) {
  Settings settings;
  int first = 1;
  for (; first < argc && argv[first][0] == '-' && argv[first][1] == '-'; ++first) {
    if (strcmp(argv[first], "--writeback-cache") == 0) {
      settings.writeback_cache = true;
    } else if (strcmp(argv[first], "--no-splice") == 0) {
      settings.splice = false;
    } else {
      break;
    }
  }
  if (argc - first < 2) {
    fprintf(stderr,
            "usage: %s [--writeback-cache] [--no-splice] ROOT MOUNTPOINT [-f] [-o OPTIONS]\n",
            argv[0]);
    return 2;
  }
  int root_fd = open(argv[first], O_RDONLY | O_DIRECTORY);  // open_by_handle_at refuses O_PATH
  if (root_fd < 0) {
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[first], strerror(errno));
    return 1;
  }
  std::vector<std::string> words{argv[0]};
  for (int i = first + 1; i < argc; ++i) words.emplace_back(argv[i]);
  words = TakeOwnOptions(std::move(words), &settings);
  std::vector<char*> ptrs;
  for (auto& w : words) ptrs.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(ptrs.size()), ptrs.data());
  fuse_cmdline_opts opts{};
  if (fuse_parse_cmdline(&args, &opts) != 0 || !opts.mountpoint) {
    fprintf(stderr, "%s: bad arguments\n", argv[0]);
    close(root_fd);
    return 2;
  }
  RaiseFileLimit();
  Fs fs(settings, root_fd);
  fuse_lowlevel_ops ops = Operations();
  int rc = 1;
  if (fuse_session* se = fuse_session_new(&args, &ops, sizeof(ops), &fs)) {
    if (fuse_set_signal_handlers(se) == 0) {
      if (fuse_session_mount(se, opts.mountpoint) == 0) {
        fuse_daemonize(opts.foreground);
        fuse_loop_config* cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(cfg, static_cast<unsigned>(opts.clone_fd));
        fuse_loop_cfg_set_max_threads(cfg, opts.max_threads);
        rc = (opts.singlethread ? fuse_session_loop(se) : fuse_session_loop_mt(se, cfg)) ? 1 : 0;
        fuse_loop_cfg_destroy(cfg);
        fuse_session_unmount(se);
      }
      fuse_remove_signal_handlers(se);
    }
    fuse_session_destroy(se);
  }
  free(opts.mountpoint);
  fuse_opt_free_args(&args);
  return rc;
}

}  // namespace

int main(int argc, char** argv) { return Serve(argc, argv); }

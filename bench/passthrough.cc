// bench_passthrough: the FUSE ceiling of the benchmark. A minimal pass-through file system on
// libfuse's high-level path API (the one veskfs uses) that mirrors a local directory, on
// /dev/shm in the benchmark, so that what it reaches is what the kernel's FUSE and libfuse
// allow on this machine with no store in the way. It takes the same -o option word as a veskfs
// mount and the same fuse_config; max_read is also set in init, since the kernel refuses the
// option otherwise. Directory listings answer with attributes (readdirplus), the cheapest form.
// --writeback-cache asks for the kernel's write-back cache, which no -o word turns on.
//
//   bench_passthrough [--writeback-cache] ROOT MOUNTPOINT [-f] [-o OPTIONS]
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Root {
  int fd = -1;
  unsigned max_read = 0;
  bool writeback_cache = false;
};

Root& Self() { return *static_cast<Root*>(fuse_get_context()->private_data); }

// "/a/b" as a name relative to the root directory.
const char* Rel(const char* path) { return path[1] ? path + 1 : "."; }

int Errno(int rc) { return rc < 0 ? -errno : rc; }

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  cfg->negative_timeout = 0;
  if (Self().max_read) conn->max_read = Self().max_read;
  if (Self().writeback_cache && (conn->capable & FUSE_CAP_WRITEBACK_CACHE)) {
    conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  }
  return &Self();
}

int Getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi) return Errno(fstat(fi->fh, st));
  return Errno(fstatat(Self().fd, Rel(path), st, AT_SYMLINK_NOFOLLOW));
}

int Readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags flags) {
  int fd = openat(Self().fd, Rel(path), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return -ENOMEM;
  }
  bool plus = flags & FUSE_READDIR_PLUS;
  while (dirent* e = readdir(dir)) {
    struct stat st;
    if (plus && fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (fill(buf, e->d_name, &st, 0, FUSE_FILL_DIR_PLUS)) break;
    } else if (fill(buf, e->d_name, nullptr, 0, fuse_fill_dir_flags{})) {
      break;
    }
  }
  closedir(dir);
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  int fd = openat(Self().fd, Rel(path), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = fd;
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  int fd = openat(Self().fd, Rel(path), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = fd;
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  return Errno(pread(fi->fh, buf, size, off));
}

int Write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  return Errno(pwrite(fi->fh, buf, size, off));
}

int Release(const char*, fuse_file_info* fi) { return Errno(close(fi->fh)); }

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) return Errno(ftruncate(fi->fh, size));
  int fd = openat(Self().fd, Rel(path), O_WRONLY);
  if (fd < 0) return -errno;
  int rc = Errno(ftruncate(fd, size));
  close(fd);
  return rc;
}

int Mkdir(const char* path, mode_t mode) { return Errno(mkdirat(Self().fd, Rel(path), mode)); }
int Unlink(const char* path) { return Errno(unlinkat(Self().fd, Rel(path), 0)); }
int Rmdir(const char* path) { return Errno(unlinkat(Self().fd, Rel(path), AT_REMOVEDIR)); }

int Rename(const char* from, const char* to, unsigned int flags) {
  return Errno(renameat2(Self().fd, Rel(from), Self().fd, Rel(to), flags));
}

int Utimens(const char* path, const timespec ts[2], fuse_file_info*) {
  return Errno(utimensat(Self().fd, Rel(path), ts, AT_SYMLINK_NOFOLLOW));
}

int Statfs(const char*, struct statvfs* st) { return Errno(fstatvfs(Self().fd, st)); }

// Unset operations answer "not implemented", which the kernel then stops asking for.
fuse_operations Operations() {
  fuse_operations ops{};
  ops.getattr = Getattr;
  ops.mkdir = Mkdir;
  ops.unlink = Unlink;
  ops.rmdir = Rmdir;
  ops.rename = Rename;
  ops.truncate = Truncate;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = Statfs;
  ops.release = Release;
  ops.readdir = Readdir;
  ops.init = Init;
  ops.create = Create;
  ops.utimens = Utimens;
  return ops;
}

// The max_read=N of the -o words, 0 when none.
unsigned MaxRead(int argc, char** argv) {
  unsigned value = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-o") != 0) continue;
    std::string word = argv[i + 1];
    for (size_t at = 0; at != std::string::npos;) {
      size_t comma = word.find(',', at);
      std::string opt = word.substr(at, comma == std::string::npos ? comma : comma - at);
      if (opt.rfind("max_read=", 0) == 0) value = strtoul(opt.c_str() + 9, nullptr, 10);
      at = comma == std::string::npos ? comma : comma + 1;
    }
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  Root root;
  int first = 1;
  if (first < argc && strcmp(argv[first], "--writeback-cache") == 0) {
    root.writeback_cache = true;
    ++first;
  }
  if (argc - first < 2) {
    fprintf(stderr, "usage: %s [--writeback-cache] ROOT MOUNTPOINT [-f] [-o OPTIONS]\n", argv[0]);
    return 2;
  }
  root.fd = open(argv[first], O_RDONLY | O_DIRECTORY);
  if (root.fd < 0) {
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[first], strerror(errno));
    return 1;
  }
  root.max_read = MaxRead(argc, argv);
  std::vector<char*> args{argv[0]};
  for (int i = first + 1; i < argc; ++i) args.push_back(argv[i]);
  fuse_operations ops = Operations();
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, &root);
}

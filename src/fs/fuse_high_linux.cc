#include "fs/fuse_high_linux.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <linux/fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include "common/logger.h"
#include "fs/dir.h"
#include "fs/error2native.h"
#include "fs/inode.h"
#include "fs/ops.h"
#include "fs/utils_linux.h"
#include "fs/veskfs.h"

namespace veskfs {

namespace {

// libfuse's "no handle" value.
constexpr uint64_t kNoHandle = std::numeric_limits<uint64_t>::max();
// An id argument of chown that leaves the id unchanged.
constexpr uint32_t kKeepId = static_cast<uint32_t>(-1);

// Volume figures: one PiB of 4 KiB blocks, always free.
constexpr uint64_t kStatfsBlocks = 274877906944ull;
constexpr uint32_t kStatfsBlockSize = 4096;
constexpr uint64_t kStatfsFiles = 10000;
constexpr uint64_t kStatfsFreeFiles = 5000;
constexpr uint32_t kNameMax = 255;

// Paths are null for handle calls (nullpath_ok); log lines show them empty.
std::string_view P(const char* path) { return path ? path : ""; }
uint64_t H(const fuse_file_info* fi) { return fi ? fi->fh : kNoHandle; }

std::string FormatTimespec(const timespec& t) {
  return fmt::format("fuse.Timespec{{Sec:{}, Nsec:{}}}", t.tv_sec, t.tv_nsec);
}

// A stat record in full notation, field names before values.
std::string FormatStat(const struct stat& st) {
  return fmt::format(
      "&fuse.Stat_t{{Dev:0x{:x}, Ino:0x{:x}, Mode:0x{:x}, Nlink:0x{:x}, Uid:0x{:x}, Gid:0x{:x}, "
      "Rdev:0x{:x}, Size:{}, Atim:{}, Mtim:{}, Ctim:{}, Blksize:{}, Blocks:{}, Birthtim:{}, "
      "Flags:0x0}}",
      st.st_dev, st.st_ino, st.st_mode, st.st_nlink, st.st_uid, st.st_gid, st.st_rdev, st.st_size,
      FormatTimespec(st.st_atim), FormatTimespec(st.st_mtim), FormatTimespec(st.st_ctim),
      st.st_blksize, st.st_blocks, FormatTimespec(st.st_mtim));
}

VeskfsLinux& Self() { return *static_cast<VeskfsLinux*>(fuse_get_context()->private_data); }

// The ids of the process behind the request being served.
Caller RequestCaller() {
  const fuse_context* c = fuse_get_context();
  return Caller{static_cast<uint32_t>(c->uid), static_cast<uint32_t>(c->gid)};
}

// A name of the volume's new object: the walk found its directory and nothing under the
// name. 0, or the error to answer.
int CheckNewTarget(const VeskfsLinux::Resolved& r) {
  if (r.err) return r.err;
  if (!r.parent) return -ENOENT;
  if (r.target) return -EEXIST;
  return 0;
}

}  // namespace

VeskfsLinux::Resolved VeskfsLinux::resolve(std::string_view path) {
  std::vector<std::string_view> names;
  for (size_t start = 0;;) {
    size_t end = path.find('/', start);
    names.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  LOG_DEBUG("resolve {} => [{}], len:{}", path, fmt::join(names, " "), names.size());
  Resolved r;
  std::shared_ptr<Inode> cur = fs_.getRoot();
  r.parent = cur;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string_view p = names[i];
    LOG_DEBUG("i:{} p:{}, len:{}", i, p, p.size());
    if (p.empty()) continue;
    // The kernel passes names up to its own larger limit; statvfs promises 255.
    if (p.size() > kNameMax) return {cur, std::string(p), nullptr, -ENAMETOOLONG};
    LookUpInodeOp op;
    op.Parent = cur->inodeno;
    op.Name = std::string(p);
    std::shared_ptr<Inode> target;
    if (Error err = fs_.lookUpInode(op)) {
      const int native = Error2Native(err);
      if (native != -ENOENT) {
        // The store failing is trouble; a walk through a file is the caller's miss.
        if (native == -EIO) {
          LOG_ERROR("winfs resolve err, {}, {}", path, err);
        } else {
          LOG_INFO("winfs resolve err, {}, {}", path, err);
        }
        return {cur, std::string(p), cur, native};
      }
      LOG_DEBUG("winfs resolve noent err, {}, {}", path, err);
    } else {
      target = op.inode;
    }
    if (i + 1 == names.size()) return {cur, std::string(p), target, 0};
    if (!target) return {nullptr, std::string(p), nullptr, 0};
    r.parent = cur;
    r.name = std::string(p);
    cur = target;
  }
  r.target = cur;
  return r;
}

int VeskfsLinux::targetOf(const char* path, const fuse_file_info* fi,
                          std::shared_ptr<Inode>& inode) {
  if (path == nullptr) {
    inode = fi ? fs_.handleInode(fi->fh) : nullptr;
    return inode ? 0 : -ENOENT;
  }
  Resolved r = resolve(path);
  if (r.err) return r.err;
  if (!r.target) return -ENOENT;
  inode = std::move(r.target);
  return 0;
}

void* VeskfsLinux::Init(fuse_conn_info* conn, fuse_config* cfg) {
  // Our inode numbers reach stat; no hidden renames of open files; a missing name is asked
  // again every time (another client may create it in the store).
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  cfg->negative_timeout = 0;
  // Handle calls need no path: libfuse skips building it, and a handle still works after
  // its name is gone.
  cfg->nullpath_ok = 1;
  conn->max_write = kMaxRequestSize;
  conn->max_read = kMaxRequestSize;
  // The kernel's write-back cache would turn writes into read-modify-write of pages and
  // send them in any order long after close(): the volume accepts writes only into a file
  // that was empty when its writing started, and uploads at the last close.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  return this;
}

int VeskfsLinux::Statfs(const char* /*path*/, struct statvfs* st) {
  StatFSOp op;
  if (int n = Error2Native(fs_.statFS(op))) return n;
  st->f_namemax = kNameMax;
  st->f_frsize = st->f_bsize = kStatfsBlockSize;
  st->f_blocks = st->f_bfree = st->f_bavail = kStatfsBlocks;
  st->f_files = kStatfsFiles;
  st->f_ffree = st->f_favail = kStatfsFreeFiles;
  return 0;
}

int VeskfsLinux::Getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  LOG_DEBUG("Getattr {} {}", P(path), H(fi));
  std::shared_ptr<Inode> inode;
  if (int n = targetOf(path, fi, inode)) return n;
  if (path == nullptr) {
    // fstat: the handle's inode, also one that lost its name (and its table entry).
    FillStat(*st, *inode);
    return 0;
  }
  GetInodeAttributesOp op;
  op.Id = inode->inodeno;
  if (int n = Error2Native(fs_.getInodeAttributes(op))) return n;
  FillStat(*st, *op.inode);
  LOG_DEBUG("Getattr {} stat:\n{}", P(path), FormatStat(*st));
  return 0;
}

int VeskfsLinux::Mknod(const char* path, mode_t mode, dev_t dev, const Caller& by) {
  LOG_DEBUG("mkmod {} {:o} {}", P(path), mode, dev);
  Resolved r = resolve(P(path));
  if (int n = CheckNewTarget(r)) return n;
  // The walk has just asked the store for the name and found nothing.
  MkNodeOp op{.Parent = r.parent->inodeno,
              .Name = r.name,
              .Mode = ModeWord(mode),
              .Rdev = static_cast<uint64_t>(dev),
              .By = by,
              .Probed = true};
  return Error2Native(fs_.mkNode(op));
}

int VeskfsLinux::Mkdir(const char* path, mode_t mode, const Caller& by) {
  LOG_DEBUG("mkdir {} {:o}", P(path), mode);
  Resolved r = resolve(P(path));
  if (int n = CheckNewTarget(r)) return n;
  MkDirOp op{.Parent = r.parent->inodeno, .Name = r.name, .Mode = ModeWord(mode, true), .By = by};
  return Error2Native(fs_.mkDir(op));
}

int VeskfsLinux::Unlink(const char* path) {
  LOG_DEBUG("unlink {} ", P(path));
  Resolved r = resolve(P(path));
  if (r.err) return r.err;
  if (!r.parent) return -ENOENT;
  if (r.target && r.target->isDir()) return -EISDIR;
  UnlinkOp op{.Parent = r.parent->inodeno, .Name = r.name, .UnlinkCache = true};
  return Error2Native(fs_.unlink(op));
}

int VeskfsLinux::Rmdir(const char* path) {
  LOG_DEBUG("rmdir {} ", P(path));
  Resolved r = resolve(P(path));
  if (r.err) return r.err;
  if (!r.target) return -ENOENT;
  if (!r.target->isDir()) return -ENOTDIR;
  RmDirOp op{.Parent = r.parent->inodeno, .Name = r.name, .RmCache = true};
  return Error2Native(fs_.rmDir(op));
}

int VeskfsLinux::Rename(const char* oldPath, const char* newPath, unsigned int flags) {
  LOG_DEBUG("rename {} => {}", P(oldPath), P(newPath));
  // Exchanging two names has no counterpart in the store.
  if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
  Resolved from = resolve(P(oldPath));
  if (from.err) return from.err;
  if (!from.parent || !from.target) return -ENOENT;
  Resolved to = resolve(P(newPath));
  if (to.err) return to.err;
  if (!to.parent) return -ENOENT;
  if ((flags & RENAME_NOREPLACE) && to.target) return -EEXIST;
  RenameOp op{.OldParent = from.parent->inodeno,
              .OldName = from.name,
              .NewParent = to.parent->inodeno,
              .NewName = to.name};
  return Error2Native(fs_.rename(op));
}

int VeskfsLinux::setAttrs(const char* path, fuse_file_info* fi, SetInodeAttributesOp& op) {
  std::shared_ptr<Inode> inode;
  if (int n = targetOf(path, fi, inode)) return n;
  op.Inode = inode->inodeno;
  return Error2Native(fs_.setInodeAttributes(op));
}

int VeskfsLinux::Chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  LOG_DEBUG("chmod {} {:o}", P(path), mode);
  SetInodeAttributesOp op;
  op.Mode = mode;
  return setAttrs(path, fi, op);
}

int VeskfsLinux::Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  LOG_DEBUG("chown {} {} {}", P(path), uid, gid);
  // -1 leaves an id as it is (chgrp passes it for the owner).
  auto id = [](uint32_t v) { return v == kKeepId ? std::nullopt : std::optional<uint32_t>(v); };
  SetInodeAttributesOp op;
  op.Uid = id(uid);
  op.Gid = id(gid);
  return setAttrs(path, fi, op);
}

int VeskfsLinux::Utimens(const char* path, const struct timespec* tv, fuse_file_info* fi) {
  LOG_DEBUG("Utimens {} {}", P(path), H(fi));
  // The access time follows the modification time: only the latter is stored.
  SetInodeAttributesOp op;
  if (tv == nullptr || tv[1].tv_nsec == UTIME_NOW) {
    op.MtimeNow = true;
  } else if (tv[1].tv_nsec == UTIME_OMIT) {
    return 0;
  } else {
    op.Mtime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(tv[1].tv_sec) + std::chrono::nanoseconds(tv[1].tv_nsec)));
  }
  return setAttrs(path, fi, op);
}

int VeskfsLinux::Truncate(const char* path, off_t size, fuse_file_info* fi) {
  LOG_DEBUG("Truncate {} {} {}", P(path), size, H(fi));
  if (size < 0) return -EINVAL;
  std::shared_ptr<Inode> inode;
  if (int n = targetOf(fi && fi->fh != kNoHandle ? nullptr : path, fi, inode)) return n;
  return Error2Native(fs_.truncateFile(*inode, static_cast<uint64_t>(size), H(fi)));
}

int VeskfsLinux::Create(const char* path, mode_t mode, fuse_file_info* fi, const Caller& by) {
  LOG_DEBUG("Create {} {:o} {:o}", P(path), fi->flags, mode);
  Resolved r = resolve(P(path));
  if (int n = CheckNewTarget(r)) return n;
  CreateFileOp op;
  op.Parent = r.parent->inodeno;
  op.Name = r.name;
  op.Mode = ModeWord(mode) & ~kModeFmtMask;  // create makes regular files only
  op.By = by;
  op.ForWrite = OpenForWrite(fi->flags);
  op.Probed = true;  // the walk has just asked the store for the name and found nothing
  if (int n = Error2Native(fs_.createFile(op))) return n;
  fi->fh = op.handle;
  LOG_DEBUG("WinFs Create {} {:o} {:o} {}", P(path), fi->flags, mode, op.handle);
  return 0;
}

int VeskfsLinux::Open(const char* path, fuse_file_info* fi) {
  LOG_DEBUG("Open {} {:o}", P(path), fi->flags);
  Resolved r = resolve(P(path));
  if (r.err) return r.err;
  if (!r.target) return -ENOENT;
  OpenFileOp op;
  op.Inode = r.target->inodeno;
  op.ForWrite = OpenForWrite(fi->flags);
  if (int n = Error2Native(fs_.openFile(op))) return n;
  // libfuse asks for atomic O_TRUNC: the open itself empties the file.
  if (op.ForWrite && (fi->flags & O_TRUNC) != 0) {
    if (int n = Error2Native(fs_.truncateFile(*r.target, 0, op.Handle))) {
      ReleaseFileHandleOp rel{.Handle = op.Handle};
      fs_.releaseFileHandle(rel);
      return n;
    }
  }
  if (op.Changed) {
    // The kernel took the old size at the lookup before this open and would cut the new
    // version's reads to it: make it ask for the attributes again.
    fuse_invalidate_path(fuse_get_context()->fuse, path);
  }
  fi->fh = op.Handle;
  fi->keep_cache = op.KeepPageCache;
  LOG_DEBUG("WinFs Open {} {:o} {}", P(path), fi->flags, op.Handle);
  return 0;
}

int VeskfsLinux::Read(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  LOG_DEBUG("Read {} {} {}", P(path), off, H(fi));
  if (H(fi) == kNoHandle) return -ENOENT;
  ReadFileOp op;
  op.Handle = fi->fh;
  op.Offset = off;
  op.Dst = std::span<char>(buf, size);
  if (int n = Error2Native(fs_.readFile(op))) return n;
  return static_cast<int>(op.BytesRead);
}

int VeskfsLinux::Write(const char* path, const char* buf, size_t size, off_t off,
                       fuse_file_info* fi) {
  LOG_DEBUG("Write {} {} {}", P(path), off, H(fi));
  WriteFileOp op;
  op.Handle = H(fi);
  op.Offset = off;
  op.Data = std::span<const char>(buf, size);
  if (int n = Error2Native(fs_.writeFile(op))) return n;
  return static_cast<int>(size);
}

int VeskfsLinux::Flush(const char* path, fuse_file_info* fi) {
  LOG_DEBUG("Flush {} {} ", P(path), H(fi));
  FlushFileOp op{.Handle = H(fi)};
  return Error2Native(fs_.flushFile(op));
}

int VeskfsLinux::Release(const char* path, fuse_file_info* fi) {
  LOG_DEBUG("Release {} {} ", P(path), H(fi));
  ReleaseFileHandleOp op{.Handle = H(fi)};
  return Error2Native(fs_.releaseFileHandle(op));
}

int VeskfsLinux::Fsync(const char* path, int datasync, fuse_file_info* fi) {
  LOG_DEBUG("Fsync {} {} {} ", P(path), datasync != 0, H(fi));
  SyncFileOp op{.Handle = H(fi)};
  return Error2Native(fs_.syncFile(op));
}

int VeskfsLinux::Opendir(const char* path, fuse_file_info* fi) {
  LOG_DEBUG("Opendir {}", P(path));
  Resolved r = resolve(P(path));
  if (r.err) {
    LOG_ERROR("winfs opendir error {}", r.err);
    return r.err;
  }
  if (!r.target) return -ENOENT;
  OpenDirOp op{.Inode = r.target->inodeno};
  if (int n = Error2Native(fs_.openDir(op))) {
    LOG_ERROR("winfs opendir on veskfs error {}", n);
    return n;
  }
  fi->fh = op.Handle;
  return 0;
}

int VeskfsLinux::Readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off,
                         fuse_file_info* fi, fuse_readdir_flags /*flags*/) {
  LOG_DEBUG("Readdir {} {} {} ", P(path), off, H(fi));
  // Every entry goes with offset 0: libfuse then takes the whole listing in this one call.
  Error err = fs_.readDir(H(fi), static_cast<DirOffset>(off), [&](const Dentry& d) {
    if (!d.inode) {
      LOG_DEBUG("cb d is nil");
      return true;
    }
    struct stat st;
    std::memset(&st, 0, sizeof st);
    FillStat(st, *d.inode);
    return filler(buf, d.name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0;
  });
  return Error2Native(err);
}

int VeskfsLinux::Releasedir(const char* path, fuse_file_info* fi) {
  LOG_DEBUG("Releasedir {} {} ", P(path), H(fi));
  ReleaseDirHandleOp op{.Handle = H(fi)};
  fs_.releaseDirHandle(op);
  return 0;
}

// Directory changes reach the store at once; there is nothing to sync.
int VeskfsLinux::Fsyncdir(const char* path, int datasync, fuse_file_info* fi) {
  LOG_DEBUG("Fsyncdir {} {} {} ", P(path), datasync != 0, H(fi));
  return -ENOSYS;
}

int VeskfsLinux::Access(const char* path, int mask) {
  LOG_DEBUG("Access {} {:x}", P(path), mask);
  return -ENOSYS;
}

// Objects have one name each: a second name for the same data cannot be kept.
int VeskfsLinux::Link(const char* oldPath, const char* newPath) {
  LOG_INFO("link {} => {} refused", P(oldPath), P(newPath));
  return -EPERM;
}

int VeskfsLinux::Symlink(const char* target, const char* newPath, const Caller& by) {
  LOG_DEBUG("symlink {} => {}", P(newPath), P(target));
  Resolved r = resolve(P(newPath));
  if (int n = CheckNewTarget(r)) return n;
  SymlinkOp op{.Parent = r.parent->inodeno,
               .Name = r.name,
               .Target = std::string(P(target)),
               .By = by,
               .Probed = true};
  return Error2Native(fs_.createSymlink(op));
}

int VeskfsLinux::Readlink(const char* path, char* buf, size_t size) {
  LOG_DEBUG("readlink {}", P(path));
  if (size == 0) return -EINVAL;
  std::shared_ptr<Inode> inode;
  if (int n = targetOf(path, nullptr, inode)) return n;
  ReadSymlinkOp op;
  op.Inode = inode->inodeno;
  if (int n = Error2Native(fs_.readSymlink(op))) return n;
  // libfuse's contract: the target, cut to fit, always ends in a null byte.
  const size_t n = std::min(op.Target.size(), size - 1);
  std::memcpy(buf, op.Target.data(), n);
  buf[n] = '\0';
  return 0;
}

int VeskfsLinux::Setxattr(const char* path, const char* name, const char* /*value*/,
                          size_t /*size*/, int /*flags*/) {
  LOG_DEBUG("Setxattr {} {}", P(path), P(name));
  return -ENOSYS;
}

int VeskfsLinux::Getxattr(const char* path, const char* name, char* /*value*/, size_t /*size*/) {
  LOG_DEBUG("Getxattr {} {}", P(path), P(name));
  return -ENOSYS;
}

int VeskfsLinux::Removexattr(const char* path, const char* name) {
  LOG_DEBUG("Removexattr {} {}", P(path), P(name));
  return -ENOSYS;
}

int VeskfsLinux::Listxattr(const char* path, char* /*list*/, size_t /*size*/) {
  LOG_DEBUG("Listattr {}", P(path));
  return -ENOSYS;
}

const fuse_operations& VeskfsLinux::Operations() {
  static const fuse_operations ops = {
      .getattr = [](const char* p, struct stat* st,
                    fuse_file_info* fi) { return Self().Getattr(p, st, fi); },
      .readlink = [](const char* p, char* b, size_t n) { return Self().Readlink(p, b, n); },
      .mknod = [](const char* p, mode_t m,
                  dev_t d) { return Self().Mknod(p, m, d, RequestCaller()); },
      .mkdir = [](const char* p, mode_t m) { return Self().Mkdir(p, m, RequestCaller()); },
      .unlink = [](const char* p) { return Self().Unlink(p); },
      .rmdir = [](const char* p) { return Self().Rmdir(p); },
      .symlink = [](const char* t, const char* p) { return Self().Symlink(t, p, RequestCaller()); },
      .rename = [](const char* o, const char* n, unsigned int f) { return Self().Rename(o, n, f); },
      .link = [](const char* o, const char* n) { return Self().Link(o, n); },
      .chmod = [](const char* p, mode_t m, fuse_file_info* fi) { return Self().Chmod(p, m, fi); },
      .chown = [](const char* p, uid_t u, gid_t g,
                  fuse_file_info* fi) { return Self().Chown(p, u, g, fi); },
      .truncate = [](const char* p, off_t s,
                     fuse_file_info* fi) { return Self().Truncate(p, s, fi); },
      .open = [](const char* p, fuse_file_info* fi) { return Self().Open(p, fi); },
      .read = [](const char* p, char* b, size_t n, off_t o,
                 fuse_file_info* fi) { return Self().Read(p, b, n, o, fi); },
      .write = [](const char* p, const char* b, size_t n, off_t o,
                  fuse_file_info* fi) { return Self().Write(p, b, n, o, fi); },
      .statfs = [](const char* p, struct statvfs* st) { return Self().Statfs(p, st); },
      .flush = [](const char* p, fuse_file_info* fi) { return Self().Flush(p, fi); },
      .release = [](const char* p, fuse_file_info* fi) { return Self().Release(p, fi); },
      .fsync = [](const char* p, int d, fuse_file_info* fi) { return Self().Fsync(p, d, fi); },
      .setxattr = [](const char* p, const char* n, const char* v, size_t s,
                     int f) { return Self().Setxattr(p, n, v, s, f); },
      .getxattr = [](const char* p, const char* n, char* v,
                     size_t s) { return Self().Getxattr(p, n, v, s); },
      .listxattr = [](const char* p, char* l, size_t s) { return Self().Listxattr(p, l, s); },
      .removexattr = [](const char* p, const char* n) { return Self().Removexattr(p, n); },
      .opendir = [](const char* p, fuse_file_info* fi) { return Self().Opendir(p, fi); },
      .readdir = [](const char* p, void* b, fuse_fill_dir_t f, off_t o, fuse_file_info* fi,
                    fuse_readdir_flags fl) { return Self().Readdir(p, b, f, o, fi, fl); },
      .releasedir = [](const char* p, fuse_file_info* fi) { return Self().Releasedir(p, fi); },
      .fsyncdir = [](const char* p, int d,
                     fuse_file_info* fi) { return Self().Fsyncdir(p, d, fi); },
      .init = [](fuse_conn_info* c, fuse_config* cfg) { return Self().Init(c, cfg); },
      .destroy = [](void* data) { static_cast<VeskfsLinux*>(data)->Destroy(); },
      .access = [](const char* p, int m) { return Self().Access(p, m); },
      .create = [](const char* p, mode_t m,
                   fuse_file_info* fi) { return Self().Create(p, m, fi, RequestCaller()); },
      .lock = nullptr,
      .utimens = [](const char* p, const struct timespec tv[2],
                    fuse_file_info* fi) { return Self().Utimens(p, tv, fi); },
      .bmap = nullptr,
      .ioctl = nullptr,
      .poll = nullptr,
      .write_buf = nullptr,
      .read_buf = nullptr,
      .flock = nullptr,
      .fallocate = nullptr,
      .copy_file_range = nullptr,
      .lseek = nullptr,
  };
  return ops;
}

}  // namespace veskfs

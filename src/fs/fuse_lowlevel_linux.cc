#include "fs/fuse_lowlevel_linux.h"

#include <fmt/format.h>
#include <linux/fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "common/config.h"
#include "common/logger.h"
#include "fs/dir.h"
#include "fs/error2native.h"
#include "fs/inode.h"
#include "fs/ops.h"
#include "fs/utils_linux.h"
#include "fs/veskfs.h"

namespace veskfs {

namespace {

// The handle value of calls that come without one (truncate by name).
constexpr uint64_t kNoHandle = std::numeric_limits<uint64_t>::max();

// Volume figures: one PiB of 4 KiB blocks, always free.
constexpr uint64_t kStatfsBlocks = 274877906944ull;
constexpr uint32_t kStatfsBlockSize = 4096;
constexpr uint64_t kStatfsFiles = 10000;
constexpr uint64_t kStatfsFreeFiles = 5000;
constexpr uint32_t kNameMax = 255;

std::string_view N(const char* name) { return name ? name : ""; }
uint64_t H(const fuse_file_info* fi) { return fi ? fi->fh : kNoHandle; }

// Seconds from now until t, 0 when past.
double Timeout(TimePoint t, TimePoint now) {
  return t > now ? std::chrono::duration<double>(t - now).count() : 0;
}

TimePoint FromTimespec(const timespec& t) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// "/" and the key path of name under parent, for log lines.
std::string PathOf(const Inode& parent, std::string_view name) {
  std::string dir = parent.getFullPath();
  return dir.empty() ? fmt::format("/{}", name) : fmt::format("/{}/{}", dir, name);
}

}  // namespace

std::shared_ptr<Inode> VeskfsLinux::inodeOf(InodeID ino) {
  if (ino == kRootInodeID) return fs_.getRoot();
  if (std::shared_ptr<Inode> inode = fs_.kernelFind(ino)) return inode;
  return fs_.getInode(ino);
}

void VeskfsLinux::fillEntry(const std::shared_ptr<Inode>& inode, TimePoint entryExp,
                            TimePoint attrExp, fuse_entry_param& e) {
  std::memset(&e, 0, sizeof e);
  FillStat(e.attr, *inode);
  e.ino = inode->inodeno;
  const TimePoint now = fs_.now();
  e.entry_timeout = Timeout(entryExp, now);
  e.attr_timeout = Timeout(attrExp, now);
  fs_.kernelAdd(inode);
}

int VeskfsLinux::lookupName(InodeID parent, const char* name, LookUpInodeOp& op) {
  // The kernel passes names up to its own larger limit; statvfs promises 255.
  if (std::strlen(name) > kNameMax) return -ENAMETOOLONG;
  op.Parent = parent;
  op.Name = name;
  if (Error err = fs_.lookUpInode(op)) {
    const int native = Error2Native(err);
    // Built only for a line that is written: misses are the common case.
    auto path = [&] {
      std::shared_ptr<Inode> dir = inodeOf(parent);
      return dir ? PathOf(*dir, name) : fmt::format("{}/{}", parent, name);
    };
    if (native == -ENOENT) {
      LOG_DEBUG("winfs resolve noent err, {}, {}", path(), err);
      return 0;
    }
    // The store failing is trouble; a look-up under a file is the caller's miss.
    if (native == -EIO) {
      LOG_ERROR("winfs resolve err, {}, {}", path(), err);
    } else {
      LOG_INFO("winfs resolve err, {}, {}", path(), err);
    }
    return native;
  }
  return 0;
}

int VeskfsLinux::lookupName(InodeID parent, const char* name, std::shared_ptr<Inode>& target) {
  LookUpInodeOp op;
  int n = lookupName(parent, name, op);
  target = std::move(op.inode);
  return n;
}

int VeskfsLinux::checkNew(InodeID parent, const char* name) {
  std::shared_ptr<Inode> target;
  if (int n = lookupName(parent, name, target)) return n;
  return target ? -EEXIST : 0;
}

void VeskfsLinux::afterFailedChange(int n, InodeID parent, const char* name) {
  if (n != -EIO || !se_ || !name) return;
  fuse_lowlevel_notify_inval_entry(se_, parent, name, std::strlen(name));
}

VeskfsLinux::NewName VeskfsLinux::newNameOf(const fuse_file_info* fi) {
  std::shared_ptr<Inode> inode = fi ? fs_.handleInode(fi->fh) : nullptr;
  if (!inode || !inode->isFile() || !inode->unstored()) return {};
  std::shared_ptr<Dentry> d = inode->getParent();
  std::shared_ptr<Dir> dir = d ? d->dir.lock() : nullptr;
  std::shared_ptr<Inode> parent = dir ? dir->owner() : nullptr;
  if (!parent) return {};
  return NewName{inode, parent->inodeno, inode->getBaseName()};
}

void VeskfsLinux::afterUpload(const NewName& nn) {
  // Stored, or still waiting for a later close: the name stays.
  if (!nn.inode || nn.inode->unstored() || !nn.inode->unlinked() || !se_) return;
  fuse_lowlevel_notify_inval_entry(se_, nn.parent, nn.name.c_str(), nn.name.size());
}

void VeskfsLinux::Init(fuse_conn_info* conn) {
  conn->max_write = kMaxRequestSize;
  conn->max_read = kMaxRequestSize;
  // The kernel's write-back cache would turn writes into read-modify-write of pages and
  // send them in any order long after close(): the volume accepts writes only into a file
  // that was empty when its writing started, and uploads at the last close.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // An open with O_TRUNC comes as one call: the open itself empties the file.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // Every listing carries the attributes: `ls -l` then needs no look-up per name.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
}

int VeskfsLinux::Statfs(struct statvfs& st) {
  StatFSOp op;
  if (int n = Error2Native(fs_.statFS(op))) return n;
  std::memset(&st, 0, sizeof st);
  st.f_namemax = kNameMax;
  st.f_frsize = st.f_bsize = kStatfsBlockSize;
  st.f_blocks = st.f_bfree = st.f_bavail = kStatfsBlocks;
  st.f_files = kStatfsFiles;
  st.f_ffree = st.f_favail = kStatfsFreeFiles;
  return 0;
}

int VeskfsLinux::Lookup(InodeID parent, const char* name, fuse_entry_param& e) {
  LOG_DEBUG("Lookup {} {}", parent, N(name));
  LookUpInodeOp op;
  if (int n = lookupName(parent, name, op)) return n;
  if (!op.inode) {
    // A miss in a directory known whole may be remembered by the kernel (node id 0) until
    // the directory's mark lapses; any other miss is asked again every time, since another
    // client may create the name in the store.
    std::memset(&e, 0, sizeof e);
    if (op.Negative) e.entry_timeout = Timeout(op.EntryExp, fs_.now());
    return -ENOENT;
  }
  fillEntry(op.inode, op.EntryExp, op.AttrExp, e);
  return 0;
}

uint64_t VeskfsLinux::lookups(InodeID ino) const { return fs_.kernelLookups(ino); }

void VeskfsLinux::Forget(InodeID ino, uint64_t nlookup) { fs_.kernelForget(ino, nlookup); }

int VeskfsLinux::Getattr(InodeID ino, const fuse_file_info* fi, struct stat& st, double& timeout) {
  LOG_DEBUG("Getattr {} {}", ino, H(fi));
  std::memset(&st, 0, sizeof st);
  if (fi) {
    // fstat: the handle's inode, also one that lost its name (and its table entry).
    std::shared_ptr<Inode> inode = fs_.handleInode(fi->fh);
    if (!inode) return -ENOENT;
    FillStat(st, *inode);
    timeout = 0;
    return 0;
  }
  // The inode the kernel was given: also one whose name is gone (stat of an open file
  // removed meanwhile shows the file as it was).
  std::shared_ptr<Inode> inode = inodeOf(ino);
  if (!inode) return -ENOENT;
  FillStat(st, *inode);
  timeout = Timeout(fs_.now() + fs_.config().attr_ttl, fs_.now());
  return 0;
}

int VeskfsLinux::setAttrs(InodeID ino, const fuse_file_info* fi, SetInodeAttributesOp& op) {
  op.Inode = ino;
  if (fi) op.Handle = fi->fh;
  return Error2Native(fs_.setInodeAttributes(op));
}

int VeskfsLinux::Setattr(InodeID ino, const struct stat& attr, int toSet, const fuse_file_info* fi,
                         struct stat& st, double& timeout) {
  LOG_DEBUG("Setattr {} {:x} {}", ino, toSet, H(fi));
  std::shared_ptr<Inode> inode = fi ? fs_.handleInode(fi->fh) : inodeOf(ino);
  if (!inode) return -ENOENT;
  // One change after the other, in the order of chmod, chown, truncate and utimens.
  if (toSet & FUSE_SET_ATTR_MODE) {
    LOG_DEBUG("chmod {} {:o}", ino, attr.st_mode);
    SetInodeAttributesOp op;
    op.Mode = attr.st_mode;
    if (int n = setAttrs(inode->inodeno, fi, op)) return n;
  }
  if (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    LOG_DEBUG("chown {} {} {}", ino, attr.st_uid, attr.st_gid);
    SetInodeAttributesOp op;
    if (toSet & FUSE_SET_ATTR_UID) op.Uid = attr.st_uid;
    if (toSet & FUSE_SET_ATTR_GID) op.Gid = attr.st_gid;
    if (int n = setAttrs(inode->inodeno, fi, op)) return n;
  }
  if (toSet & FUSE_SET_ATTR_SIZE) {
    LOG_DEBUG("Truncate {} {} {}", ino, attr.st_size, H(fi));
    if (attr.st_size < 0) return -EINVAL;
    if (int n = Error2Native(fs_.truncateFile(*inode, static_cast<uint64_t>(attr.st_size), H(fi))))
      return n;
  }
  // The access time follows the modification time: only the latter is stored.
  if (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
    LOG_DEBUG("Utimens {} {}", ino, H(fi));
    SetInodeAttributesOp op;
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
      op.MtimeNow = true;
    } else {
      op.Mtime = FromTimespec(attr.st_mtim);
    }
    if (int n = setAttrs(inode->inodeno, fi, op)) return n;
  }
  std::memset(&st, 0, sizeof st);
  FillStat(st, *inode);
  timeout = Timeout(fs_.now() + fs_.config().attr_ttl, fs_.now());
  return 0;
}

int VeskfsLinux::Mknod(InodeID parent, const char* name, mode_t mode, dev_t dev, const Caller& by,
                       fuse_entry_param& e) {
  LOG_DEBUG("mkmod {} {} {:o} {}", parent, N(name), mode, dev);
  if (int n = checkNew(parent, name)) return n;
  // The look-up has just asked the store for the name and found nothing.
  MkNodeOp op{.Parent = parent,
              .Name = name,
              .Mode = ModeWord(mode),
              .Rdev = static_cast<uint64_t>(dev),
              .By = by,
              .Probed = true};
  if (int n = Error2Native(fs_.mkNode(op))) return n;
  fillEntry(op.inode, op.EntryExp, op.AttrExp, e);
  return 0;
}

int VeskfsLinux::Mkdir(InodeID parent, const char* name, mode_t mode, const Caller& by,
                       fuse_entry_param& e) {
  LOG_DEBUG("mkdir {} {} {:o}", parent, N(name), mode);
  if (int n = checkNew(parent, name)) return n;
  MkDirOp op{.Parent = parent, .Name = name, .Mode = ModeWord(mode, true), .By = by};
  if (int n = Error2Native(fs_.mkDir(op))) return n;
  fillEntry(op.inode, op.EntryExp, op.AttrExp, e);
  return 0;
}

int VeskfsLinux::Unlink(InodeID parent, const char* name) {
  LOG_DEBUG("unlink {} {}", parent, N(name));
  std::shared_ptr<Inode> target;
  if (int n = lookupName(parent, name, target)) return n;
  if (target && target->isDir()) return -EISDIR;
  UnlinkOp op{.Parent = parent, .Name = name, .UnlinkCache = true};
  return Error2Native(fs_.unlink(op));
}

int VeskfsLinux::Rmdir(InodeID parent, const char* name) {
  LOG_DEBUG("rmdir {} {}", parent, N(name));
  std::shared_ptr<Inode> target;
  if (int n = lookupName(parent, name, target)) return n;
  if (!target) return -ENOENT;
  if (!target->isDir()) return -ENOTDIR;
  RmDirOp op{.Parent = parent, .Name = name, .RmCache = true};
  return Error2Native(fs_.rmDir(op));
}

int VeskfsLinux::Rename(InodeID parent, const char* name, InodeID newParent, const char* newName,
                        unsigned int flags) {
  LOG_DEBUG("rename {} {} => {} {}", parent, N(name), newParent, N(newName));
  // Exchanging two names has no counterpart in the store.
  if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
  std::shared_ptr<Inode> from, to;
  if (int n = lookupName(parent, name, from)) return n;
  if (!from) return -ENOENT;
  if (int n = lookupName(newParent, newName, to)) return n;
  if ((flags & RENAME_NOREPLACE) && to) return -EEXIST;
  RenameOp op{.OldParent = parent, .OldName = name, .NewParent = newParent, .NewName = newName};
  return Error2Native(fs_.rename(op));
}

int VeskfsLinux::Create(InodeID parent, const char* name, mode_t mode, fuse_file_info* fi,
                        const Caller& by, fuse_entry_param& e) {
  LOG_DEBUG("Create {} {} {:o} {:o}", parent, N(name), fi->flags, mode);
  if (int n = checkNew(parent, name)) return n;
  CreateFileOp op;
  op.Parent = parent;
  op.Name = name;
  op.Mode = ModeWord(mode) & ~kModeFmtMask;  // create makes regular files only
  op.By = by;
  op.ForWrite = OpenForWrite(fi->flags);
  op.Probed = true;  // the look-up has just asked the store for the name and found nothing
  if (int n = Error2Native(fs_.createFile(op))) return n;
  fi->fh = op.handle;
  fillEntry(op.inode, op.EntryExp, op.AttrExp, e);
  LOG_DEBUG("WinFs Create {} {:o} {:o} {}", N(name), fi->flags, mode, op.handle);
  return 0;
}

int VeskfsLinux::Open(InodeID ino, fuse_file_info* fi) {
  LOG_DEBUG("Open {} {:o}", ino, fi->flags);
  std::shared_ptr<Inode> inode = inodeOf(ino);
  if (!inode) return -ENOENT;
  OpenFileOp op;
  op.Inode = ino;
  op.ForWrite = OpenForWrite(fi->flags);
  if (int n = Error2Native(fs_.openFile(op))) return n;
  // Atomic O_TRUNC: the open itself empties the file.
  if (op.ForWrite && (fi->flags & O_TRUNC) != 0) {
    if (int n = Error2Native(fs_.truncateFile(*inode, 0, op.Handle))) {
      ReleaseFileHandleOp rel{.Handle = op.Handle};
      fs_.releaseFileHandle(rel);
      return n;
    }
  }
  if (op.Changed && se_) {
    // The kernel took the old size at the lookup before this open and would cut the new
    // version's reads to it: make it ask for the attributes (and pages) again.
    fuse_lowlevel_notify_inval_inode(se_, ino, 0, 0);
  }
  fi->fh = op.Handle;
  fi->keep_cache = op.KeepPageCache;
  LOG_DEBUG("WinFs Open {} {:o} {}", ino, fi->flags, op.Handle);
  return 0;
}

void VeskfsLinux::Read(const fuse_file_info* fi, off_t off, size_t size, const ReadAnswer& answer) {
  LOG_DEBUG("Read {} {}", off, H(fi));
  if (H(fi) == kNoHandle) return answer.fail(ErrENOENT);
  ReadFileOp op;
  op.Handle = fi->fh;
  op.Offset = off;
  op.Size = static_cast<int64_t>(size);
  op.Answer = answer;
  fs_.readFile(op);
}

void VeskfsLinux::waitReads() { fs_.waitReads(); }

int VeskfsLinux::Write(const char* buf, size_t size, off_t off, const fuse_file_info* fi) {
  LOG_DEBUG("Write {} {}", off, H(fi));
  WriteFileOp op;
  op.Handle = H(fi);
  op.Offset = off;
  op.Data = std::span<const char>(buf, size);
  if (int n = Error2Native(fs_.writeFile(op))) return n;
  return static_cast<int>(size);
}

int VeskfsLinux::Flush(const fuse_file_info* fi) {
  LOG_DEBUG("Flush {} ", H(fi));
  FlushFileOp op{.Handle = H(fi)};
  return Error2Native(fs_.flushFile(op));
}

int VeskfsLinux::Release(const fuse_file_info* fi) {
  LOG_DEBUG("Release {} ", H(fi));
  ReleaseFileHandleOp op{.Handle = H(fi)};
  return Error2Native(fs_.releaseFileHandle(op));
}

int VeskfsLinux::Fsync(int datasync, const fuse_file_info* fi) {
  LOG_DEBUG("Fsync {} {} ", datasync != 0, H(fi));
  SyncFileOp op{.Handle = H(fi)};
  return Error2Native(fs_.syncFile(op));
}

int VeskfsLinux::Opendir(InodeID ino, fuse_file_info* fi) {
  LOG_DEBUG("Opendir {}", ino);
  OpenDirOp op{.Inode = ino};
  if (int n = Error2Native(fs_.openDir(op))) {
    LOG_ERROR("winfs opendir on veskfs error {}", n);
    return n;
  }
  fi->fh = op.Handle;
  return 0;
}

int VeskfsLinux::Readdir(fuse_req_t req, const fuse_file_info* fi, off_t off, bool plus,
                         std::span<char> buf) {
  LOG_DEBUG("Readdir {} {} {}", off, H(fi), plus);
  size_t used = 0;
  const TimePoint now = fs_.now();
  const double entryTimeout = Timeout(now + fs_.config().entry_ttl, now);
  const double attrTimeout = Timeout(now + fs_.config().attr_ttl, now);
  Error err = fs_.readDir(H(fi), static_cast<DirOffset>(off < 0 ? 0 : off), [&](const Dentry& d) {
    if (!d.inode) {
      LOG_DEBUG("cb d is nil");
      return false;
    }
    // "." and ".." resume at their own offsets (1 and 2), a listed entry after its own.
    const bool dots = d.name == "." || d.name == "..";
    const off_t next = static_cast<off_t>(dots ? d.offset : d.offset + 1);
    char* at = buf.data() + used;
    const size_t room = buf.size() - used;
    size_t need;
    if (plus) {
      fuse_entry_param e;
      std::memset(&e, 0, sizeof e);
      FillStat(e.attr, *d.inode);
      // A listing names a directory without its metadata: node id 0 gives the kernel the
      // name only, and its look-up asks for the attributes.
      const bool known = !d.inode->isDir() || d.inode->isValid();
      if (known) {
        e.ino = d.inode->inodeno;
        e.entry_timeout = entryTimeout;
        e.attr_timeout = attrTimeout;
      }
      need = fuse_add_direntry_plus(req, at, room, d.name.c_str(), &e, next);
      // The kernel counts a lookup of every entry with a node id but the dots.
      if (need <= room && known && !dots) fs_.kernelAdd(d.inode);
    } else {
      struct stat st;
      std::memset(&st, 0, sizeof st);
      FillStat(st, *d.inode);
      need = fuse_add_direntry(req, at, room, d.name.c_str(), &st, next);
    }
    if (need > room) return true;  // full: the kernel asks again from this entry
    used += need;
    return false;
  });
  if (int n = Error2Native(err)) return n;
  return static_cast<int>(used);
}

int VeskfsLinux::Releasedir(const fuse_file_info* fi) {
  LOG_DEBUG("Releasedir {} ", H(fi));
  ReleaseDirHandleOp op{.Handle = H(fi)};
  fs_.releaseDirHandle(op);
  return 0;
}

// Directory changes reach the store at once; there is nothing to sync.
int VeskfsLinux::Fsyncdir(const fuse_file_info* fi) {
  LOG_DEBUG("Fsyncdir {} ", H(fi));
  return -ENOSYS;
}

// Objects have one name each: a second name for the same data cannot be kept.
int VeskfsLinux::Link(InodeID ino, InodeID newParent, const char* newName) {
  LOG_INFO("link {} => {} {} refused", ino, newParent, N(newName));
  return -EPERM;
}

int VeskfsLinux::Symlink(const char* target, InodeID parent, const char* name, const Caller& by,
                         fuse_entry_param& e) {
  LOG_DEBUG("symlink {} {} => {}", parent, N(name), N(target));
  if (int n = checkNew(parent, name)) return n;
  SymlinkOp op{
      .Parent = parent, .Name = name, .Target = std::string(N(target)), .By = by, .Probed = true};
  if (int n = Error2Native(fs_.createSymlink(op))) return n;
  const TimePoint now = fs_.now();
  fillEntry(op.inode, now + fs_.config().entry_ttl, now + fs_.config().attr_ttl, e);
  return 0;
}

int VeskfsLinux::Readlink(InodeID ino, std::string& target) {
  LOG_DEBUG("readlink {}", ino);
  ReadSymlinkOp op;
  op.Inode = ino;
  if (int n = Error2Native(fs_.readSymlink(op))) return n;
  target = std::move(op.Target);
  return 0;
}

// --- The libfuse table: each callback calls its operation and sends the reply.

namespace {

VeskfsLinux& Self(fuse_req_t req) { return *static_cast<VeskfsLinux*>(fuse_req_userdata(req)); }

// The ids of the process behind the request.
Caller RequestCaller(fuse_req_t req) {
  const fuse_ctx* c = fuse_req_ctx(req);
  return Caller{static_cast<uint32_t>(c->uid), static_cast<uint32_t>(c->gid)};
}

void ReplyErr(fuse_req_t req, int n) { fuse_reply_err(req, n < 0 ? -n : 0); }

// An entry the kernel did not take (the request was interrupted) counts no lookup; nor does
// a negative one (node id 0).
void ReplyEntry(fuse_req_t req, int n, const fuse_entry_param& e) {
  if (n != 0) return ReplyErr(req, n);
  VeskfsLinux& self = Self(req);  // the reply frees req, also when it fails
  if (fuse_reply_entry(req, &e) != 0 && e.ino != 0) self.Forget(e.ino, 1);
}

void ReplyAttr(fuse_req_t req, int n, const struct stat& st, double timeout) {
  if (n != 0) return ReplyErr(req, n);
  fuse_reply_attr(req, &st, timeout);
}

// The buffer of one worker thread's listing replies: no allocation per request.
std::span<char> ThreadBuffer(size_t size) {
  thread_local std::vector<char> buf(kMaxRequestSize);
  if (buf.size() < size) buf.resize(size);
  return std::span<char>(buf.data(), size);
}

// The answer of a read request, from whichever thread has its bytes. One piece (a read
// inside one cached block) goes to the kernel straight from that buffer, without a copy or
// an allocation; several go as one vector, which libfuse also sends without copying them.
void AnswerRead(void* ctx, std::span<const iovec> pieces, const Error& err) {
  fuse_req_t req = static_cast<fuse_req_t>(ctx);
  if (err) return ReplyErr(req, Error2Native(err));
  if (pieces.size() == 1) {
    fuse_bufvec buf = FUSE_BUFVEC_INIT(pieces[0].iov_len);
    buf.buf[0].mem = pieces[0].iov_base;
    fuse_reply_data(req, &buf, FUSE_BUF_NO_SPLICE);
    return;
  }
  fuse_reply_iov(req, pieces.data(), static_cast<int>(pieces.size()));
}

void DoReaddir(fuse_req_t req, fuse_file_info* fi, size_t size, off_t off, bool plus) {
  std::span<char> buf = ThreadBuffer(size);
  int n = Self(req).Readdir(req, fi, off, plus, buf);
  if (n < 0) return ReplyErr(req, n);
  fuse_reply_buf(req, buf.data(), static_cast<size_t>(n));
}

}  // namespace

const fuse_lowlevel_ops& VeskfsLinux::Operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = [](void* data, fuse_conn_info* conn) { static_cast<VeskfsLinux*>(data)->Init(conn); };
    o.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
      fuse_entry_param e{};
      int n = Self(req).Lookup(parent, name, e);
      // A negative entry: the kernel answers the name's misses itself for its time-out.
      if (n == -ENOENT && e.entry_timeout > 0) n = 0;
      ReplyEntry(req, n, e);
    };
    o.forget = [](fuse_req_t req, fuse_ino_t ino, uint64_t n) {
      Self(req).Forget(ino, n);
      fuse_reply_none(req);
    };
    o.forget_multi = [](fuse_req_t req, size_t count, fuse_forget_data* forgets) {
      for (size_t i = 0; i < count; ++i) Self(req).Forget(forgets[i].ino, forgets[i].nlookup);
      fuse_reply_none(req);
    };
    o.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
      struct stat st;
      double timeout = 0;
      ReplyAttr(req, Self(req).Getattr(ino, fi, st, timeout), st, timeout);
    };
    o.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet,
                   fuse_file_info* fi) {
      struct stat st;
      double timeout = 0;
      ReplyAttr(req, Self(req).Setattr(ino, *attr, toSet, fi, st, timeout), st, timeout);
    };
    o.readlink = [](fuse_req_t req, fuse_ino_t ino) {
      std::string target;
      if (int n = Self(req).Readlink(ino, target)) return ReplyErr(req, n);
      fuse_reply_readlink(req, target.c_str());
    };
    o.mknod = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t dev) {
      fuse_entry_param e{};
      VeskfsLinux& self = Self(req);  // the reply frees req
      int n = self.Mknod(parent, name, mode, dev, RequestCaller(req), e);
      ReplyEntry(req, n, e);
      self.afterFailedChange(n, parent, name);
    };
    o.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
      fuse_entry_param e{};
      VeskfsLinux& self = Self(req);
      int n = self.Mkdir(parent, name, mode, RequestCaller(req), e);
      ReplyEntry(req, n, e);
      self.afterFailedChange(n, parent, name);
    };
    o.unlink = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
      ReplyErr(req, Self(req).Unlink(parent, name));
    };
    o.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
      ReplyErr(req, Self(req).Rmdir(parent, name));
    };
    o.symlink = [](fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
      fuse_entry_param e{};
      VeskfsLinux& self = Self(req);
      int n = self.Symlink(target, parent, name, RequestCaller(req), e);
      ReplyEntry(req, n, e);
      self.afterFailedChange(n, parent, name);
    };
    o.rename = [](fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                  const char* newName, unsigned int flags) {
      VeskfsLinux& self = Self(req);
      int n = self.Rename(parent, name, newParent, newName, flags);
      ReplyErr(req, n);
      // A rename that failed midway may have moved some of the objects.
      self.afterFailedChange(n, parent, name);
      self.afterFailedChange(n, newParent, newName);
    };
    o.link = [](fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
      ReplyErr(req, Self(req).Link(ino, newParent, newName));
    };
    o.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
      if (int n = Self(req).Open(ino, fi)) return ReplyErr(req, n);
      fuse_reply_open(req, fi);
    };
    o.read = [](fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t off, fuse_file_info* fi) {
      Self(req).Read(fi, off, size, ReadAnswer{.fn = &AnswerRead, .ctx = req});
    };
    o.write = [](fuse_req_t req, fuse_ino_t /*ino*/, const char* buf, size_t size, off_t off,
                 fuse_file_info* fi) {
      int n = Self(req).Write(buf, size, off, fi);
      if (n < 0) return ReplyErr(req, n);
      fuse_reply_write(req, static_cast<size_t>(n));
    };
    o.flush = [](fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi) {
      ReplyErr(req, Self(req).Flush(fi));
    };
    o.release = [](fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi) {
      VeskfsLinux& self = Self(req);
      const NewName nn = self.newNameOf(fi);
      int n = self.Release(fi);
      ReplyErr(req, n);
      self.afterUpload(nn);
    };
    o.fsync = [](fuse_req_t req, fuse_ino_t /*ino*/, int datasync, fuse_file_info* fi) {
      ReplyErr(req, Self(req).Fsync(datasync, fi));
    };
    o.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
      if (int n = Self(req).Opendir(ino, fi)) return ReplyErr(req, n);
      fuse_reply_open(req, fi);
    };
    o.readdir = [](fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t off, fuse_file_info* fi) {
      DoReaddir(req, fi, size, off, false);
    };
    o.readdirplus = [](fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t off,
                       fuse_file_info* fi) { DoReaddir(req, fi, size, off, true); };
    o.releasedir = [](fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi) {
      ReplyErr(req, Self(req).Releasedir(fi));
    };
    o.fsyncdir = [](fuse_req_t req, fuse_ino_t /*ino*/, int /*datasync*/, fuse_file_info* fi) {
      ReplyErr(req, Self(req).Fsyncdir(fi));
    };
    o.statfs = [](fuse_req_t req, fuse_ino_t /*ino*/) {
      struct statvfs st;
      if (int n = Self(req).Statfs(st)) return ReplyErr(req, n);
      fuse_reply_statfs(req, &st);
    };
    o.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                  fuse_file_info* fi) {
      fuse_entry_param e{};
      VeskfsLinux& self = Self(req);
      if (int n = self.Create(parent, name, mode, fi, RequestCaller(req), e)) {
        ReplyErr(req, n);
        return self.afterFailedChange(n, parent, name);
      }
      if (fuse_reply_create(req, &e, fi) != 0) {
        self.Forget(e.ino, 1);
        self.Release(fi);
      }
    };
    return o;
  }();
  return ops;
}

}  // namespace veskfs

// VeskfsLinux: the path adapter handed to libfuse's high-level (path) interface. Each call
// resolves its path one name at a time through Veskfs::lookUpInode, fills an operation
// record, calls the namespace or handle operation, and turns the error value into a negated
// Linux errno (Error2Native) and the inode into a stat record (FillStat). No other decisions
// live here, and nothing is cached: the directory records do the caching.
//
// The methods are the operations, callable without a kernel (tests call them directly);
// Operations() is the libfuse table whose callbacks find the adapter in the context's
// private data (the user data given to fuse_new). Operations the table leaves empty answer
// -ENOSYS from libfuse itself.
//
// Threads: libfuse's worker threads call every method concurrently. The adapter has no
// state and takes no lock of its own; the locking is that of Veskfs. It does not own the
// file system object, which must outlive it.
#pragma once

#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fs/fs_types.h"

namespace veskfs {

class Inode;
class Veskfs;
struct SetInodeAttributesOp;

// The largest read and write request the volume asks of the kernel (the kernel's own
// limit with 256 pages per request).
inline constexpr uint32_t kMaxRequestSize = 1 << 20;

class VeskfsLinux {
 public:
  explicit VeskfsLinux(Veskfs& fs) : fs_(fs) {}
  VeskfsLinux(const VeskfsLinux&) = delete;
  VeskfsLinux& operator=(const VeskfsLinux&) = delete;

  // The operation table; pass `this` as fuse_new's user data.
  static const fuse_operations& Operations();

  // What a path names.
  struct Resolved {
    std::shared_ptr<Inode> parent;  // none when an intermediate name is missing
    std::string name;               // the last name; empty for the root
    std::shared_ptr<Inode> target;  // none when the last name does not exist
    int err = 0;                    // a failure of the walk itself (negated errno)
  };
  // Walks the path's names from the root; empty names are skipped, so "/" resolves to the
  // root and "a/" like "a" when "a" exists.
  Resolved resolve(std::string_view path);

  // --- The operations, libfuse's signatures. 0 or a count on success, -errno on failure.
  // Those that make a name take the calling process's ids as its owner (`by`: the request
  // context's ids when called from the host).
  void* Init(fuse_conn_info* conn, fuse_config* cfg);
  void Destroy() {}
  int Statfs(const char* path, struct statvfs* st);
  int Getattr(const char* path, struct stat* st, fuse_file_info* fi);
  int Mknod(const char* path, mode_t mode, dev_t dev, const Caller& by = {});
  int Mkdir(const char* path, mode_t mode, const Caller& by = {});
  int Unlink(const char* path);
  int Rmdir(const char* path);
  int Rename(const char* oldPath, const char* newPath, unsigned int flags);
  int Chmod(const char* path, mode_t mode, fuse_file_info* fi);
  int Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi);
  int Utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi);
  int Truncate(const char* path, off_t size, fuse_file_info* fi);
  int Create(const char* path, mode_t mode, fuse_file_info* fi, const Caller& by = {});
  int Open(const char* path, fuse_file_info* fi);
  int Read(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi);
  int Write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi);
  int Flush(const char* path, fuse_file_info* fi);
  int Release(const char* path, fuse_file_info* fi);
  int Fsync(const char* path, int datasync, fuse_file_info* fi);
  int Opendir(const char* path, fuse_file_info* fi);
  int Readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off, fuse_file_info* fi,
              fuse_readdir_flags flags);
  int Releasedir(const char* path, fuse_file_info* fi);
  int Fsyncdir(const char* path, int datasync, fuse_file_info* fi);
  int Access(const char* path, int mask);
  int Link(const char* oldPath, const char* newPath);
  int Symlink(const char* target, const char* newPath, const Caller& by = {});
  int Readlink(const char* path, char* buf, size_t size);
  int Setxattr(const char* path, const char* name, const char* value, size_t size, int flags);
  int Getxattr(const char* path, const char* name, char* value, size_t size);
  int Removexattr(const char* path, const char* name);
  int Listxattr(const char* path, char* list, size_t size);

 private:
  // The inode a path names, or with a null path (libfuse's nullpath_ok) the inode of the
  // open handle; -errno when there is none.
  int targetOf(const char* path, const fuse_file_info* fi, std::shared_ptr<Inode>& inode);
  int setAttrs(const char* path, fuse_file_info* fi, SetInodeAttributesOp& op);

  Veskfs& fs_;
};

}  // namespace veskfs

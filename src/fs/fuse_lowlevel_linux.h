// VeskfsLinux: the adapter handed to libfuse's low-level interface. The kernel's node ids are
// our inode numbers; each call finds its inode by number (the kernel's, else the tree's),
// fills an operation record, calls the namespace or handle operation, and turns the error
// value into a negated Linux errno (Error2Native) and the inode into a stat record (FillStat).
// Entry replies carry the records' entry and attribute expiries as the kernel's time-outs and
// count a lookup; `forget` takes them off. Listings are answered with attributes (readdirplus),
// so `ls -l` needs no lookup per name.
//
// The methods are the operations, callable without a kernel (tests call them directly): they
// return 0 or a count on success, -errno on failure, and fill what the reply carries.
// Operations() is the libfuse table whose callbacks find the adapter in the request's user
// data (given to fuse_session_new) and send the replies. Operations the table leaves empty
// answer ENOSYS from libfuse itself.
//
// Threads: libfuse's worker threads call every method concurrently. The adapter's only state
// is the node table (a leaf lock of its own); the rest of the locking is that of Veskfs. It
// does not own the file system object, which must outlive it.
#pragma once

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "data/read_answer.h"
#include "fs/fs_types.h"

namespace veskfs {

class Inode;
class Veskfs;
struct LookUpInodeOp;
struct SetInodeAttributesOp;

// The largest read and write request the volume asks of the kernel (the kernel's own
// limit with 256 pages per request).
inline constexpr uint32_t kMaxRequestSize = 1 << 20;

class VeskfsLinux {
 public:
  explicit VeskfsLinux(Veskfs& fs) : fs_(fs) {}
  VeskfsLinux(const VeskfsLinux&) = delete;
  VeskfsLinux& operator=(const VeskfsLinux&) = delete;

  // The operation table; pass `this` as fuse_session_new's user data.
  static const fuse_lowlevel_ops& Operations();
  // The session the adapter's notices to the kernel go to; none (tests) sends none. Set
  // before the session is mounted.
  void setSession(fuse_session* se) { se_ = se; }
  // After a change of the name that failed with -EIO (the store may have carried it out
  // all the same): the kernel drops what it remembers of the name, a negative entry
  // included. Only after the reply: the kernel holds the directory's lock until then.
  void afterFailedChange(int n, InodeID parent, const char* name);
  // The name of a new file that its first upload stores, taken before its release: a
  // release after every upload failed lets the name go, and afterUpload then tells the
  // kernel so, after the reply. Empty for any other file.
  struct NewName {
    std::shared_ptr<Inode> inode;
    InodeID parent = 0;
    std::string name;
  };
  NewName newNameOf(const fuse_file_info* fi);
  void afterUpload(const NewName& nn);

  // --- The operations. Those that make a name take the calling process's ids as its owner
  // (`by`: the request context's ids when called from the host) and fill `e` for the reply.
  void Init(fuse_conn_info* conn);
  int Statfs(struct statvfs& st);
  // A miss gives -ENOENT; when the name is known missing, e also carries node id 0 and the
  // time the kernel may remember that (entry_timeout above 0: a negative entry).
  int Lookup(InodeID parent, const char* name, fuse_entry_param& e);
  void Forget(InodeID ino, uint64_t nlookup);
  // fi is given for fstat: the handle's inode answers, also one that lost its name.
  int Getattr(InodeID ino, const fuse_file_info* fi, struct stat& st, double& timeout);
  // toSet: FUSE_SET_ATTR_* bits naming the fields of attr to change; st and timeout: the
  // attributes after the change.
  int Setattr(InodeID ino, const struct stat& attr, int toSet, const fuse_file_info* fi,
              struct stat& st, double& timeout);
  int Mknod(InodeID parent, const char* name, mode_t mode, dev_t dev, const Caller& by,
            fuse_entry_param& e);
  int Mkdir(InodeID parent, const char* name, mode_t mode, const Caller& by, fuse_entry_param& e);
  int Unlink(InodeID parent, const char* name);
  int Rmdir(InodeID parent, const char* name);
  int Rename(InodeID parent, const char* name, InodeID newParent, const char* newName,
             unsigned int flags);
  int Create(InodeID parent, const char* name, mode_t mode, fuse_file_info* fi, const Caller& by,
             fuse_entry_param& e);
  int Open(InodeID ino, fuse_file_info* fi);
  // Reads into dst (at most its size); the count read.
  // Answers through `answer` exactly once, from this thread or the download that completes
  // the read (ReadAnswer); the libfuse table's answer replies straight from the read cache.
  void Read(const fuse_file_info* fi, off_t off, size_t size, const ReadAnswer& answer);
  // Blocks until every read was answered: call it before the session goes.
  void waitReads();
  int Write(const char* buf, size_t size, off_t off, const fuse_file_info* fi);
  int Flush(const fuse_file_info* fi);
  int Release(const fuse_file_info* fi);
  int Fsync(int datasync, const fuse_file_info* fi);
  int Opendir(InodeID ino, fuse_file_info* fi);
  // Fills `buf` (its size is the kernel's) with entries from `off` on, each with the offset
  // to resume after it; with `plus` the entries carry attributes and count a lookup (but "."
  // and ".."). The count of bytes used. req goes to libfuse's entry packers only.
  int Readdir(fuse_req_t req, const fuse_file_info* fi, off_t off, bool plus, std::span<char> buf);
  int Releasedir(const fuse_file_info* fi);
  int Fsyncdir(const fuse_file_info* fi);
  int Link(InodeID ino, InodeID newParent, const char* newName);
  int Symlink(const char* target, InodeID parent, const char* name, const Caller& by,
              fuse_entry_param& e);
  int Readlink(InodeID ino, std::string& target);

  // The kernel's lookup count of a node id (0 when it holds none).
  uint64_t lookups(InodeID ino) const;

 private:
  // The inode of a node id: the one the kernel was given, else the table's; none when unknown.
  std::shared_ptr<Inode> inodeOf(InodeID ino);
  // A look-up of one name (the kernel's and the file system's length checks, the store failure
  // logged): 0 with target set or null for a missing name, or the error.
  int lookupName(InodeID parent, const char* name, LookUpInodeOp& op);
  int lookupName(InodeID parent, const char* name, std::shared_ptr<Inode>& target);
  // 0 when the name is missing under parent (new names), else EEXIST or the walk's error.
  int checkNew(InodeID parent, const char* name);
  // The reply of a new or found name; counts the kernel's lookup.
  void fillEntry(const std::shared_ptr<Inode>& inode, TimePoint entryExp, TimePoint attrExp,
                 fuse_entry_param& e);
  int setAttrs(InodeID ino, const fuse_file_info* fi, SetInodeAttributesOp& op);

  Veskfs& fs_;
  fuse_session* se_ = nullptr;
};

}  // namespace veskfs

// Veskfs: the file system object behind the mounted volume. It owns the inode table and the
// handle tables, hands out inode and handle numbers, and carries out the namespace
// operations by inode number (look up, attributes, mkdir, create, rename, rmdir, unlink,
// statfs). Directory contents and store requests are the business of Dir and Inode; this
// object orders the steps, checks, error values and locks around them.
//
// Built from its parts so that tests can run it on an in-memory store: the storage
// interface, the cacher, the settings and the counter set are not owned and must outlive it.
// The mount code does the real start-up around it.
//
// Threads: the FUSE worker threads call every operation concurrently. Lock order:
// - `mutex` guards only the three tables and the counters. It is a leaf: held for one map
//   step, never across a call into an inode, a directory or the store.
// - `nameMutex` guards the parent links (Inode::dentry, Dentry::name and dir). It is a
//   leaf too, so key paths can be built under any other lock.
// - Inode locks are taken parent before child (lookups merge, listings descend, trimming
//   descends). A rename takes the old parent's lock and releases it before it takes the new
//   parent's; the two are never held together.
// - A file's blobMutex comes after inode locks: code holding it takes no inode lock (the key
//   path needs only nameMutex). The pending-upload waits run with no inode lock held.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/error.h"
#include "fs/fs_types.h"
#include "fs/ops.h"
#include "storage/object_info.h"

namespace veskfs {

class Cacher;
class Dir;
class FsCache;
class HandlerManager;
struct FSConfig;
class Inode;
class OsAl;
class Perf;
class StagingArea;
class TaskPool;
class WriteBack;
struct Dentry;
struct Fh;

class Veskfs {
 public:
  using Clock = std::function<TimePoint()>;

  // Empty tables and the root inode 1. clock: the wall clock for attribute validity and
  // times (the system clock when empty). local: the local disk cache of small files, or null
  // without enable_local; staging: where files changed in place are staged, or null to
  // refuse such changes; neither owned.
  Veskfs(OsAl& osal, Cacher& cacher, const FSConfig& config, Perf& perf, Clock clock = {},
         FsCache* local = nullptr, const StagingArea* staging = nullptr);
  ~Veskfs();
  Veskfs(const Veskfs&) = delete;
  Veskfs& operator=(const Veskfs&) = delete;

  // --- Namespace operations. Each returns no error or the error to report.
  Error statFS(StatFSOp& op);
  Error lookUpInode(LookUpInodeOp& op);
  Error setInodeAttributes(SetInodeAttributesOp& op);
  Error mkDir(MkDirOp& op);
  Error mkNode(MkNodeOp& op);
  Error createFile(CreateFileOp& op);
  Error createSymlink(SymlinkOp& op);
  // EINVAL for an inode that is no symbolic link.
  Error readSymlink(ReadSymlinkOp& op);
  Error rename(RenameOp& op);
  Error rmDir(RmDirOp& op);
  Error unlink(UnlinkOp& op);
  // Sets the size of a file (truncate; ftruncate and open with O_TRUNC give the handle, else
  // kNoHandle): see WriteBack::truncate. A handle with a sequential writer that has written
  // nothing carries out a truncation to 0 at its flush; other sizes are refused.
  Error truncateFile(Inode& inode, uint64_t size, HandleID handle);

  // --- Handle operations (handles.cc). Each returns no error or the error to report.
  Error openFile(OpenFileOp& op);
  // Answers through op.Answer, once, from this thread or a download's (ReadAnswer).
  void readFile(ReadFileOp& op);
  // Blocks until every read was answered (before the host's session goes).
  void waitReads();
  Error writeFile(WriteFileOp& op);
  // Sets the pending-upload flag. The flush of the last write handle (the one flushed while
  // the inode's writeRef is 1) uploads the file and returns the upload's error, so that the
  // writer's close() reports it.
  Error flushFile(FlushFileOp& op);
  // The last write handle uploads as its flush would; any other handle has nothing to do.
  Error syncFile(SyncFileOp& op);
  // Drops the handle. The release of the last write handle uploads what a flush did not, and
  // every release with no write handle left clears the pending-upload flag.
  Error releaseFileHandle(ReleaseFileHandleOp& op);
  Error openDir(OpenDirOp& op);
  // Hands cb the entries of the open directory from `offset` on; cb answers true to stop.
  // cb runs under the directory's lock and must not call back into the file system.
  Error readDir(HandleID handle, DirOffset offset, const std::function<bool(const Dentry&)>& cb);
  // Always succeeds; an unknown handle is only logged.
  Error releaseDirHandle(ReleaseDirHandleOp& op);
  // The inode behind an open file or directory handle, or none.
  std::shared_ptr<Inode> handleInode(HandleID handle);
  // The sequential writers of write handles, used when neither writeback nor enable_local
  // is set. Not owned; set before the first handle opens and kept for the object's life.
  void setHandlerManager(HandlerManager* hm) { hm_ = hm; }

  // --- The tables.
  // The inode of a number, or none (logged).
  std::shared_ptr<Inode> getInode(InodeID ino);
  // A new inode with the next number, registered; a directory gets its empty Dir.
  std::shared_ptr<Inode> makeAddInode(bool isDir);
  // Links a new inode under dir as `name`: owner of the directory, times of now. The
  // caller enters the returned entry into the directory's map.
  std::shared_ptr<Dentry> makeDentry(const std::string& name, const std::shared_ptr<Inode>& inode,
                                     const std::shared_ptr<Dir>& dir);
  // Forgets the inode and its cached subtree. Takes the inode's lock (callers may hold its
  // parent's). Open handles keep working on it.
  void tryToTrimInode(const std::shared_ptr<Inode>& inode);
  // A new open file handle on the inode, registered; counts it in fhs and ref.
  std::shared_ptr<Fh> makeAddFh(const std::shared_ptr<Inode>& inode);
  // The open file handle of a number, or none.
  std::shared_ptr<Fh> getFh(HandleID fh);

  // --- The kernel's node ids (the FUSE adapter): node ids are inode numbers, never reused.
  // Every entry reply counts one lookup; `forget` takes the kernel's count off. An inode the
  // tree forgets (its name was removed or replaced) stays while the kernel holds its id, and
  // the kernel may still ask about it (fstat of an open file, a cached entry). The root is
  // never counted.
  void kernelAdd(const std::shared_ptr<Inode>& inode);
  void kernelForget(InodeID ino, uint64_t n);
  // The inode of a node id the kernel holds, or none.
  std::shared_ptr<Inode> kernelFind(InodeID ino);
  // The kernel's lookup count of a node id (0 when it holds none).
  uint64_t kernelLookups(InodeID ino);

  // --- Parts and settings, for inodes and directories.
  const FSConfig& config() const { return config_; }
  OsAl& osal() const { return osal_; }
  Cacher& cacher() const { return cacher_; }
  // The write cycles of the files (the write-back cache, or sequential writes through the
  // inode with write-back off) and the waits for their uploads.
  WriteBack& writeBack() const { return *writeBack_; }
  // The local disk cache of small files, or null.
  FsCache* local() const { return local_; }
  Perf& perf() const { return perf_; }
  // Runs the store requests of a lookup that go out beside the caller's own.
  TaskPool& probes() const { return *probes_; }
  TimePoint now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
  const std::shared_ptr<Inode>& getRoot() const { return root; }
  const std::string& getBucket() const { return bucket; }
  size_t inodeCount();

  std::shared_mutex nameMutex;  // leaf: the parent links of every inode and entry

 private:
  // Close-to-open: attributes taken from the store longer ago than the attribute time-out are
  // asked for again with one HEAD before a file opens, so that the handle reads the version
  // that is there now.
  bool revalidate(Inode& inode);  // true when the store shows another version
  // A read served by the file's queued local copy; ENOENT when it has none.
  Result<int64_t> readLocalCopy(Inode& inode, int64_t offset, std::span<char> dst);
  void makeRootv2();
  // The inode of a number and its Dir: ErrENOENT when unknown, ErrENOTDIR for a file.
  Error findDir(InodeID ino, std::shared_ptr<Inode>& inode, std::shared_ptr<Dir>& dir);
  // Waits until no upload is pending at or below inode, at most `depth` directory levels.
  void waitPendingUploads(const std::shared_ptr<Inode>& inode, int depth);
  // Moves the renamed inode's entry to `to` in newDir, forgetting what that name held.
  void moveDentry(const std::shared_ptr<Inode>& moved, Dir& oldDir, const std::string& from,
                  Dir& newDir, const std::string& to);
  // Caller holds parent's lock. The child's name is gone from the store: drops the child's
  // entry and forgets the child; the files at or below it count as removed, so the data
  // their open handles still write is never uploaded.
  void trimChildLocked(Dir& parent, std::shared_ptr<Inode> child);
  // Caller holds the lock of inode's parent: the file, or every cached file below the
  // directory, counts as removed (WriteBack::markRemoved).
  void markRemoved(const std::shared_ptr<Inode>& inode);
  // Keeps the key path of an inode that is about to lose its entry.
  void rememberPath(Inode& inode);
  void fillEntry(TimePoint& entryExp, TimePoint& attrExp);
  // The upload of a file at the flush, sync or release of its last write handle; a
  // multipart upload that never started counts as success. `handle` is for log lines.
  Error uploadFile(Inode& inode, HandleID handle);
  // After a failed first upload of a new file: its name goes from the cache.
  void dropUnstored(Inode& inode);
  // Gives a new write handle its sequential writer when the settings ask for one.
  void addHandler(const Fh& fh, bool forWrite);
  // The upload of a handle's own sequential writer, once it holds data; of a removed file
  // the writer drops its data instead.
  Error flushHandler(Inode& inode, HandleID handle, bool& handled);

  std::mutex mutex;  // guards the tables and counters below; a leaf
  const std::string bucket;
  // One node per inode, of the tree or held by the kernel: a listing keeps one per name.
  struct InodeSlot {
    std::shared_ptr<Inode> inode;
    uint64_t kernelLookups = 0;
    bool inTree = true;  // else only the kernel's lookups keep it
  };
  std::unordered_map<InodeID, InodeSlot> inodeMap;
  size_t treeInodes_ = 0;  // the slots inTree
  std::map<HandleID, std::shared_ptr<Fh>> fdMap;
  HandleID nextFhID = 0;
  InodeID nextInodeNo = 1;
  std::map<HandleID, std::shared_ptr<Dir>> openDirs;
  std::shared_ptr<Inode> root;    // constant after construction
  HandlerManager* hm_ = nullptr;  // set at start-up, before any handle

  OsAl& osal_;
  Cacher& cacher_;
  const FSConfig& config_;
  Perf& perf_;
  const Clock clock_;
  FsCache* const local_;  // not owned; may be null
  const std::unique_ptr<WriteBack> writeBack_;
  const std::unique_ptr<TaskPool> probes_;
};

}  // namespace veskfs

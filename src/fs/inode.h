// Inode: the in-memory record of one file or directory of the mounted bucket: the attributes
// the host asks for, the storage class of the object behind it, its place in the tree (its
// directory entry), the directory record of a directory and the data-path state of a file.
//
// Ownership: the inode table of Veskfs, the entry that names the inode and open file
// handles share it. A directory inode owns its Dir; its entries refer back to it weakly.
//
// Threads: FUSE request threads and data-path tasks use an inode at the same time.
// - Attributes are atomics: read from any thread without a lock. update, setattr and rename
//   take no inode lock; their callers serialise them with other operations on the name.
// - `mutex` guards `dir`, and for a directory its Dir's entry map and listing
//   state. Inode locks are taken parent before child, never while holding fs.nameMutex
//   or blobMutex.
// - `dentry` (the parent link) is guarded by fs.nameMutex, a leaf lock, so the key path
//   can be built from any thread under any other lock (the data path asks for it under
//   blobMutex).
// - The data-path fields are guarded by blobMutex (FileData::blobMutex).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "data/file_view.h"
#include "data/writable_file.h"
#include "fs/fs_types.h"
#include "fs/packed_etag.h"
#include "storage/object_info.h"

namespace veskfs {

class Dir;
class Veskfs;
struct Dentry;

// An owner, permission and time change; absent fields stay as they are.
struct UStatX {
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint32_t> mode;  // only the permission bits (kModeBitsMask) count
  std::optional<TimePoint> mtime;
  bool empty() const { return !uid && !gid && !mode && !mtime; }
};

// Storage class codes of Inode::storage_class.
enum StorageClassCode : int {
  kStorageUnknown = 0,  // created locally, never refreshed from the store
  kStorageStandard = 1,
  kStorageIA = 2,
  kStorageArchive = 3,  // a read asks the store to restore it first
  kStorageOther = 4,    // anything else, the empty text included
};
// Exact, case-sensitive: "STANDARD" 1, "IA" 2, "ARCHIVE" 3, anything else 4.
int StorageClassFromName(std::string_view name);

// A mode word as `ls` shows it: "d" or "-", then rwx for owner, group and others.
std::string FormatMode(uint32_t mode);

class Inode final : public FileView,
                    public WritableFile,
                    public std::enable_shared_from_this<Inode> {
 public:
  // A new inode: the mode by kind, both times `now`, counters at 0, no entry, no Dir.
  Inode(Veskfs& fs, InodeID ino, uint32_t mode, TimePoint now);
  ~Inode();
  Inode(const Inode&) = delete;
  Inode& operator=(const Inode&) = delete;

  // --- FileView.
  uint64_t size() const override { return size_.load(std::memory_order_relaxed); }
  std::string keyPath() const override { return getFullPath(); }
  // Made at the first call (most cached files are never opened) and kept with the inode.
  FileData& fileData() override;
  std::map<std::string, std::string> uploadMetadata() const override;
  Error storeUploadMetadata() override;

  // --- WritableFile.
  FileView& view() override { return *this; }
  uint64_t inodeNo() const override { return inodeno; }
  void setSize(uint64_t size) override { size_.store(size, std::memory_order_relaxed); }
  int32_t getRef() const override { return ref.load(); }
  int32_t getWRef() const override { return writeRef.load(); }
  void get() override { ref.fetch_add(1); }
  void put() override { ref.fetch_sub(1); }
  std::shared_ptr<WritableFile> self() override { return shared_from_this(); }
  void uploadLost() override { ttl = TimePoint{}; }

  std::mutex& blobMutex() { return fileData().blobMutex; }
  // The data-path state when the file has been opened, written or removed; else null.
  FileData* fileDataIfAny() const { return fdata_.load(std::memory_order_acquire); }
  // Whether the file's name was removed while it was open (the data path's kRemoved).
  bool unlinked() const {
    const FileData* fd = fileDataIfAny();
    return fd && fd->unlinked.load();
  }

  // --- Small methods.
  bool isDir() const { return (mode.load() & kModeDirFlag) != 0; }
  bool isFile() const { return (mode.load() & (kModeTypeMask | kModeDirFlag | kModeFmtMask)) == 0; }
  bool isLink() const { return (mode.load() & kModeFmtMask) == kModeFmtLink; }
  void addWRef() { writeRef.fetch_add(1); }
  void decWRef() { writeRef.fetch_sub(1); }
  // The pending-upload flag (FileData::waitUpload): set by every flush of a handle, cleared
  // by the release that uploads.
  bool needWaitUpload() const {
    const FileData* fd = fileDataIfAny();
    return fd && fd->needWaitUpload();
  }
  void setWaitUpload() { fileData().setWaitUpload(); }
  // Clears it under blobMutex and wakes the waiting removals and renames.
  void clearWaitUpload() {
    if (FileData* fd = fileDataIfAny()) fd->clearWaitUpload();
  }
  // A new file whose first upload (at the last close) stores its object: the store has
  // nothing under its name yet (FileData::unstored).
  bool unstored() const {
    const FileData* fd = fileDataIfAny();
    return fd && fd->unstored.load();
  }
  // Gives a directory inode its empty Dir when it has none; returns the Dir.
  std::shared_ptr<Dir> openDir();
  // The Dir, or none for a file. Takes `mutex`; holders of `mutex` read `dir` directly.
  std::shared_ptr<Dir> getDir();

  // --- Attributes.
  // Refreshes the attributes from the store's description and restarts their validity.
  // While the file is open for writing its size, owner, mode and time are the volume's own
  // (its upload at close carries them), so the store's are not taken.
  void update(const ObjectInfo& info);
  // Changes the attributes in memory only (the upload at close stores them).
  void apply(const UStatX& st);
  // The attributes are valid until t; a regular file of size 0 is stale at once.
  void setTTL(TimePoint t);
  // Also always for an unstored file: the store knows nothing of it yet.
  bool isValid() const;
  // The ETag of the object version the attributes describe; empty when not known (never
  // refreshed, or written here since). Safe under any lock (a leaf lock of its own).
  std::string getEtag() const;
  void setEtag(std::string_view etag);
  // A write of this volume changes the content: the stored version is no longer it, and
  // handles opened before read what is written here, as on a local file system.
  void wroteLocally() {
    setEtag("");
    localWrites.fetch_add(1);
  }

  // --- Place in the tree. Safe under any lock (they take only fs.nameMutex).
  // The entry that names this inode, or none (logged).
  std::shared_ptr<Dentry> getParent() const;
  // Empty for the root and, with an error line, for an inode without an entry.
  std::string getBaseName() const;
  // The key path: base names from the root joined by "/", no leading slash; empty for the
  // root. A forgotten (trimmed) inode keeps the path it had when it was forgotten.
  std::string getFullPath() const;

  // --- Store changes. Called without inode locks held.
  // Owner, permission and time change by a copy of the object onto itself with new metadata.
  Error setattr(const UStatX& st);
  // The target of a symbolic link: its object's body, kept while the object is unchanged.
  Result<std::string> readLink();
  // Called on the source's parent: moves the object `from` (or every object of the
  // directory `from`) to `to` in dstParent. The in-memory entries are left to the caller.
  Error rename(const std::string& from, const std::string& to, Inode& dstParent);

  // --- The write side of the data path (the file system's WriteBack does the work).
  // Called without inode locks.
  // Buffers `data` at `off`; returns the write cycle's error, if any.
  Error write(int64_t off, std::span<const char> data);
  // Uploads what the current write cycle wrote and ends the cycle; returns its error.
  Error flush();

  // --- Waits of the namespace operations on the data path. Called without inode locks.
  // Until no upload of a copy staged in the local disk cache is running.
  void wait_for_write_finish();
  // While a flushed file's upload is pending (waitUpload is 1) or a staged copy goes up.
  void waitUploadDone();

  // --- Fields, ordered so that a cached file takes 224 bytes (a listing keeps one per name).
  Veskfs& fs;
  const InodeID inodeno;
  std::atomic<TimePoint> mtime;       // shown: "X-Zorb-Meta-Fsmtime", else the store's
  std::atomic<TimePoint> ctime;       // the store's creation time
  std::atomic<TimePoint> storeMtime;  // the store's modification time (the change time)
  std::atomic<TimePoint> ttl{TimePoint{}};
  // When the attributes were last taken from the store (update); an open later than the
  // attribute time-out after it asks the store again (close-to-open).
  std::atomic<TimePoint> confirmed{TimePoint{}};
  std::atomic<uint64_t> rdev{0};  // a device node's number
  std::atomic<uint32_t> mode;
  std::atomic<uint32_t> uid{0};
  std::atomic<uint32_t> gid{0};
  Mutex mutex;
  std::shared_ptr<Dir> dir GUARDED_BY(mutex);
  // The entry that names this inode (none for the root and once trimmed); guarded by
  // fs.nameMutex. The parent's Dir owns the entry and the entry owns this inode, so the link
  // back is weak: a dropped entry leaves no cycle behind.
  std::weak_ptr<Dentry> dentry;
  std::atomic<int32_t> fhs{0};
  std::atomic<int32_t> ref{0};
  std::atomic<int32_t> writeRef{0};
  std::atomic<int> storage_class{kStorageUnknown};
  std::atomic<uint64_t> localWrites{0};  // writes of this volume, counted by wroteLocally
  std::atomic<bool> restored{false};
  std::atomic<bool> pageCacheValid{false};

 private:
  friend class Veskfs;  // trimming records the path and drops the entry under nameMutex

  // Both run under fs.nameMutex.
  std::string baseNameLocked() const;
  std::string fullPathLocked() const;

  // Replaces the user metadata of the object `key` with `headers` by a copy onto itself.
  Error copyMetadata(const std::string& key, std::map<std::string, std::string> headers);

  // What few inodes need, made when first needed; guarded by fs.nameMutex.
  struct Extra {
    std::optional<std::string> trimmedPath;  // the key path kept when the entry went
    // The link target read last, and the store time of the object it was read from.
    std::optional<std::pair<TimePoint, std::string>> linkTarget;
  };
  Extra& extraLocked();

  mutable Mutex etagMutex_;  // leaf lock
  std::atomic<uint64_t> size_{0};
  // Data-path state: the blob set, the write cycle, the local-cache flags and the
  // pending-upload flag, guarded by its blobMutex (the flag is atomic). Made by the first
  // fileData(), freed with the inode.
  std::atomic<FileData*> fdata_{nullptr};
  PackedEtag etag_ GUARDED_BY(etagMutex_);
  std::unique_ptr<Extra> extra_;
};

}  // namespace veskfs

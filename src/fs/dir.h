// Dir and Dentry: a directory's cached children and the resolution, creation and removal of
// names in it against the store.
//
// The store has only keys. A directory with key path p is either its own object "p/" (the
// form this system writes) or virtual: a prefix "p/" that other keys share. A name resolves
// as a directory object first, then as a file object, then as a virtual directory, which is
// then given its own object. Owner, group and mode travel as "X-Zorb-Meta-Fsuid",
// "X-Zorb-Meta-Fsgid" and "X-Zorb-Meta-Fsperm" in decimal.
//
// Ownership: a directory inode owns its Dir; the Dir owns its entries and each entry owns a
// reference to its child inode. The Dir refers back to its inode weakly, entries to their Dir
// and inodes to their entry weakly, so a forgotten subtree is freed once nothing else holds it.
//
// Threads: any. The entry map, the listing cache and the listing state are guarded by the
// directory inode's `mutex`. Lookups hold it only to read the cache and to merge a store
// answer, never across a store request; a listing holds it for its whole run. Methods marked
// "caller holds the lock" expect that mutex to be held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "fs/fs_types.h"
#include "storage/object_info.h"
#include "storage/osal.h"

namespace veskfs {

class Dir;
class Inode;
class Veskfs;

// One name in one directory.
//
// `name` and `dir` change only under fs.nameMutex, and a rename changes them only while the
// entry is in no directory's map or listing cache, so holders of the directory's lock may
// read them. `inode`, `offset` and `synced` are guarded by the holding directory's lock.
struct Dentry {
  Dentry(std::string name, std::shared_ptr<Inode> inode, std::weak_ptr<Dir> dir)
      : name(std::move(name)), inode(std::move(inode)), dir(std::move(dir)) {}

  std::string name;
  std::shared_ptr<Inode> inode;  // cleared when the entry is trimmed
  std::weak_ptr<Dir> dir;        // cleared when the entry is trimmed
  DirOffset offset = 0;          // position in the last listing
  bool synced = false;           // seen by the listing under way
};

// The entries of one directory in name order. An entry is its own key, so each name is kept
// once (a listing keeps one entry per name); its name must not change while it is in the
// map: a rename takes it out first.
class DentryMap {
  struct ByName {
    using is_transparent = void;
    bool operator()(const std::shared_ptr<Dentry>& a, const std::shared_ptr<Dentry>& b) const {
      return a->name < b->name;
    }
    bool operator()(const std::shared_ptr<Dentry>& a, std::string_view b) const {
      return a->name < b;
    }
    bool operator()(std::string_view a, const std::shared_ptr<Dentry>& b) const {
      return a < b->name;
    }
  };
  using Set = std::set<std::shared_ptr<Dentry>, ByName>;

 public:
  using const_iterator = Set::const_iterator;

  // The entry of `name`, or none.
  std::shared_ptr<Dentry> get(std::string_view name) const {
    auto it = set_.find(name);
    return it == set_.end() ? nullptr : *it;
  }
  bool contains(std::string_view name) const { return set_.find(name) != set_.end(); }
  // Enters d under its name, in place of what the name held.
  void put(std::shared_ptr<Dentry> d) {
    auto it = set_.find(std::string_view(d->name));
    if (it != set_.end()) it = set_.erase(it);
    set_.insert(it, std::move(d));
  }
  // Takes d out when it is what its name holds.
  void erase(const std::shared_ptr<Dentry>& d) {
    auto it = set_.find(std::string_view(d->name));
    if (it != set_.end() && *it == d) set_.erase(it);
  }
  const_iterator erase(const_iterator it) { return set_.erase(it); }
  const_iterator begin() const { return set_.begin(); }
  const_iterator end() const { return set_.end(); }
  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  void clear() { set_.clear(); }

 private:
  Set set_;
};

// Receives one entry of a listing; answers true when no more entries are wanted. Runs under
// the directory's lock: it must not call back into the file system.
using DirFiller = std::function<bool(const Dentry&)>;

// What a new object of a directory is made with.
struct NewNode {
  uint32_t mode = 0;   // the mode word; the directory flag makes a directory object
  Caller by{};         // its owner
  uint64_t rdev = 0;   // a device node's number
  std::string body{};  // a symbolic link's target
  // A regular file whose first upload stores its object (write-back mode): no store write
  // here, the name is this volume's at once.
  bool unstored = false;
};

// Names the setting skip_ne_dir_lookup never probes as directories (by extension).
bool IsNeverDirName(std::string_view name);

class Dir : public std::enable_shared_from_this<Dir> {
 public:
  Dir(Veskfs& fs, std::weak_ptr<Inode> inode);
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // --- Lookup.
  // The named inode: "." and "..", a cached entry whose attributes are still valid (or a
  // file while a directory handle is being read), else the store's answer. A missing name
  // is ErrENOENT; while the directory is complete a name it lacks is ErrENOENT at once,
  // without asking the store, and absentUntil (when given) is set to when that answer
  // lapses. Otherwise a miss is not remembered.
  Result<std::shared_ptr<Inode>> lookup(const std::string& name, TimePoint* absentUntil = nullptr);
  // Resolves the name in the store: directory form, file form, virtual form.
  Result<std::shared_ptr<Inode>> lookupFromOs(const std::string& name);
  // Decides by a one-key listing of `prefix` (ending in "/") whether the virtual directory
  // `name` exists; merges it into the cache without refreshing a cached inode.
  Result<std::shared_ptr<Inode>> doLookupDir(const std::string& name, const std::string& prefix);
  // The cached inode of `name` without validity check or store request, or none.
  std::shared_ptr<Inode> cached(const std::string& name);
  // Whether the cached directory `name` holds a file whose object is not stored yet.
  bool holdsUnstored(const std::string& name);

  // --- Creation and removal.
  // Caller holds the lock. A new child inode and its entry, stored under `name`.
  std::shared_ptr<Inode> makeAddChild(const std::string& name, bool isDir);
  // The inode of the existing name, or of a new object (a directory object when the mode
  // word has the directory flag) holding node.body, with the node's mode word, owner (when
  // given), device number (when not 0) and the time of now as metadata, in its one PUT.
  // probed: the caller has just found the name missing in the store (the path walk of the
  // same call), so only the cache is asked again, not the store. made: set to whether the
  // object was made.
  Result<std::shared_ptr<Inode>> create(const std::string& name, const NewNode& node,
                                        bool probed = false, bool* made = nullptr);
  // A new directory object with mode word `mode`, owned by `by` (the parent's owner where
  // it gives no ids); none when the write failed.
  std::shared_ptr<Inode> mkdir(const std::string& name, uint32_t mode, const Caller& by = {});
  // Writes the directory object `key` owned by `by` (this directory's owner where it gives
  // no ids) with `mode`, or the mode word shown without metadata when none is given.
  Error mkdir2OS(const std::string& key, std::optional<uint32_t> mode, const Caller& by = {});
  // Whether the directory `name` holds nothing in the store (its own object not counted).
  bool checkEmpty(const std::string& name);
  // Removes the object of `name` (and its directory object) from the store; the cache is
  // left alone. A name that does not resolve is ErrENOENT; a missing object is not an error.
  Error unlink(const std::string& name);
  // Caller holds the lock. Removes the entry from the cache and unlinks it from its inode;
  // the directory is no longer complete.
  void trimDentry(const std::shared_ptr<Dentry>& d);
  // trimDentry for a name this volume has just removed from the store: a complete directory
  // stays complete, the entry dropped from its listing cache.
  void trimRemoved(const std::shared_ptr<Dentry>& d);

  // --- Own changes to a complete directory; caller holds the lock. This volume's creations
  // and removals keep the mark: the entry is added to (appended, with the next offset, so
  // that offsets handed out stay valid) or dropped from the listing cache in place. The mark
  // keeps its end: names other clients made meanwhile show once it lapses. On a directory
  // that is not complete they just clear the mark, as any change does.
  void addedHere(const std::shared_ptr<Dentry>& d);
  void droppedHere(const std::shared_ptr<Dentry>& d);

  // --- Listing (dir_listing.cc).
  // Hands cb ".", ".." and the entries from offset `off` on: from the listing cache while
  // the directory is complete, else from the store.
  Error readdir(DirOffset off, const DirFiller& cb);
  // Lists the store page by page into the entry map, drops entries the store no longer has,
  // rebuilds the listing cache and serves from it. A page marked truncated whose marker is
  // empty or the one just sent ends the listing with ErrEIO, the next listing starting over.
  Error readdirFromOsV2(DirOffset off, const DirFiller& cb);
  // Caller holds the lock. Serves the listing cache from the first entry at or after `off`.
  bool readdirCache(DirOffset off, const DirFiller& cb);

  // --- Listing state; caller holds the lock.
  bool isComplete() const;
  void clearComplete() { flags &= ~kComplete; }
  // The directory no longer counts as whole: a store write of a name failed and may have been
  // carried out all the same (its reply lost), or the cache keeps a name the store no longer
  // has. Takes the lock.
  void writeInDoubt();
  void setComplete(TimePoint until);

  // The directory's key path followed by "/"; empty for the root.
  std::string getFullPathWithSlash() const;
  // The directory's inode, or none once it has been freed.
  std::shared_ptr<Inode> owner() const { return inode.lock(); }
  Veskfs& fs() const { return fs_; }

  static constexpr uint32_t kComplete = 1;

  DentryMap dentries;
  // Children in name order with their offsets; absent until a listing completes and after
  // a trim.
  std::optional<std::vector<std::shared_ptr<Dentry>>> readdir_cache;
  const std::weak_ptr<Inode> inode;
  // kComplete: dentries hold the whole directory as of `ttl` - dcache, plus this volume's
  // own changes since.
  uint32_t flags = 0;
  TimePoint ttl{};
  std::string listMarker;                 // where the next listing page starts
  std::atomic<bool> readdir_flag{false};  // a directory handle on it is being read
  bool synced = false;                    // the listing under way carried its children

 private:
  // The cached inode of `name` when its attributes are still valid (or a file while a
  // directory handle is being read); takes self's lock. absentUntil: set when the
  // directory is complete and lacks the name.
  std::shared_ptr<Inode> validCached(Inode& self, const std::string& name,
                                     std::optional<TimePoint>* absentUntil = nullptr);
  // Whether the store holds no key below `prefix` (ending in "/") but the prefix's own
  // object, by one listing.
  Result<bool> emptyBelow(const std::string& prefix);
  // Caller holds the lock; the listing cache is present. Takes `d` out of it when it is
  // there, found by its offset (offsets rise along the cache).
  void uncache(const Dentry& d);
  // One store request each: the description of `key`; a one-key listing of `prefix`.
  Result<HeadFileReply> headOne(const std::string& key);
  Result<ListObjectsReply> listOne(const std::string& prefix);
  // Merge a store answer for `name` into the entries: a description of one of its keys, a
  // one-key listing below it (doLookupDir without the request).
  Result<std::shared_ptr<Inode>> mergeHead(const std::string& name, Result<HeadFileReply> r);
  Result<std::shared_ptr<Inode>> mergeVirtual(const std::string& name, const std::string& prefix,
                                              Result<ListObjectsReply> r);
  // Caller holds the lock: the inode of `name` refreshed from info, made when new. own: the
  // object is this volume's creation (addedHere), else news from the store (clears the mark).
  std::shared_ptr<Inode> mergeLocked(const std::string& name, bool isDir, const ObjectInfo& info,
                                     bool own = false);

  Veskfs& fs_;
};

// Caller holds d's lock. Merges one listing page's child nodes into d's entries, descending
// into directory nodes that carry children (taking each child's lock). nodes == nullptr:
// the reply did not cover this directory's children.
void genDentries(Dir& d, const std::map<std::string, FTreeNode, std::less<>>* nodes);

}  // namespace veskfs

// What the write side needs of an inode besides its FileView: its number for messages, the
// size that writes raise, its holder counts, and a strong reference for a background flush.
// The inode implements it next to FileView. (The read side's ReadableFile is a separate
// object per handle, in the handle layer, since it also carries the version the handle
// opened on.)
#pragma once

#include <cstdint>
#include <memory>

namespace veskfs {

class FileView;

class WritableFile {
 public:
  virtual FileView& view() = 0;
  virtual uint64_t inodeNo() const = 0;
  // Writers change the size under blobMutex.
  virtual void setSize(uint64_t size) = 0;
  // `ref`: holders of the inode (open handles, reads in progress, background flushes);
  // `writeRef`: the open write handles among them.
  virtual int32_t getRef() const = 0;
  virtual int32_t getWRef() const = 0;
  // Raise / lower `ref` for a background flush.
  virtual void get() = 0;
  virtual void put() = 0;
  // A strong reference that keeps the inode alive while a background flush runs.
  virtual std::shared_ptr<WritableFile> self() = 0;
  // An upload failed and its data is gone: the size and times the writes set are no longer
  // the file's, so the next lookup takes them from the store again.
  virtual void uploadLost() = 0;

 protected:
  ~WritableFile() = default;
};

}  // namespace veskfs

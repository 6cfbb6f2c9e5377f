// What the data path sees of a file: its size, its key path and the data-path state that the
// inode owns. The inode (in the file system core) implements FileView, so the data path can
// be built and tested without the namespace.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace veskfs {

class BlobSet;

// The data-path state of one file, owned by its inode. blobMutex guards the blob set and
// everything reachable from it (blobs, buffer heads, XMaps); holders release it only while
// they wait (for a download, a pool slot, an upload).
struct FileData {
  FileData();
  ~FileData();
  FileData(const FileData&) = delete;
  FileData& operator=(const FileData&) = delete;

  std::mutex blobMutex;
  std::unique_ptr<BlobSet> bset;  // guarded by blobMutex; made by Cacher::getBlobSet
};

// The data path's narrow view of a file inode. Called from any thread, usually with the
// file's blobMutex held, so implementations must not take blobMutex (an atomic size suits).
class FileView {
 public:
  // The file size, which every size rule of the data path uses.
  virtual uint64_t size() const = 0;
  // The key relative to the mount ("dir/name"), without the configured prefix.
  virtual std::string keyPath() const = 0;
  virtual FileData& fileData() = 0;

 protected:
  ~FileView() = default;
};

}  // namespace veskfs

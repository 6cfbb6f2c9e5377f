// BlobSet: the buffered data of one file inode, one blob per part or read span.
//
// Write indexes are offset / partsize, read indexes offset >> 22; both kinds share `blobs`,
// so with a 4 MiB part size one blob carries a part's written bytes and that span's heads.
// While the file is not larger than the largest single upload its written bytes live in
// `put_buffer`, the small-file buffer covering offsets 0 to 4 MiB.
//
// Owned by the inode (FileData::bset), made by Cacher::getBlobSet. Guarded by the file's
// blobMutex; every method runs with it held. Neither copyable nor movable: blobs point back.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "data/blob.h"
#include "data/checksum.h"

namespace veskfs {

class Cacher;
class FileView;

class BlobSet {
 public:
  // kDirty: a write cycle is open; kFlushing: its last parts are being uploaded.
  enum class State { kClean, kDirty, kFlushing };

  BlobSet(FileView* owner, Cacher* c);
  BlobSet(const BlobSet&) = delete;
  BlobSet& operator=(const BlobSet&) = delete;

  // The owner inode's size.
  uint64_t size() const;
  bool is_dirty() const { return state == State::kDirty; }

  // Makes the small-file blob with a buffer from put_pool, unless it exists.
  void init_put_buffer();
  // Returns the small-file buffer to put_pool and drops the small-file blob.
  void clear_put_buffer();
  // Releases every write buffer (read heads stay) and resets the part size.
  void erase_all_buffer();
  // Drops every blob and head with their buffers; the set is clean again.
  void clear();

  FileView* const inode;
  std::map<int64_t, std::shared_ptr<Blob>> blobs;

  // --- Read side: which object version the heads hold, and the end-to-end check.
  std::string etag;  // the version's ETag; empty until a handle or a download names it
  std::map<int64_t, BlockDigest> digests;  // SHA-1 of each whole block read, by block index
  bool verified = false;                   // every block read matched the store's ETag
  uint64_t writes = 0;  // the file's localWrites when the heads' version was taken
  std::deque<std::weak_ptr<BufferHead>> ready;  // heads made ready, oldest first
  State state = State::kClean;
  std::unique_ptr<Blob> put_buffer;
  int64_t partsize;
  Cacher* const cacher;
};

}  // namespace veskfs

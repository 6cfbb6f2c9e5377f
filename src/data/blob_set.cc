#include "data/blob_set.h"

#include "data/cacher.h"
#include "data/file_view.h"
#include "data/sizes.h"
#include "data/staging.h"

namespace veskfs {

FileData::FileData() = default;
FileData::~FileData() = default;

BlobSet::BlobSet(FileView* owner, Cacher* c) : inode(owner), partsize(kMaxPutSize), cacher(c) {}

uint64_t BlobSet::size() const { return inode->size(); }

void BlobSet::init_put_buffer() {
  if (put_buffer) return;
  put_buffer = std::make_unique<Blob>(this, 0);
  put_buffer->buffer = cacher->pools().put_pool().get();
}

void BlobSet::clear_put_buffer() {
  if (!put_buffer) return;
  if (put_buffer->buffer) cacher->pools().put_pool().put(std::move(put_buffer->buffer));
  put_buffer.reset();
}

void BlobSet::erase_all_buffer() {
  for (auto& [i, blob] : blobs) blob->erase_buffer();
  clear_put_buffer();
  partsize = kMaxPutSize;
}

void BlobSet::clear() {
  for (auto& [i, blob] : blobs) blob->clear();
  blobs.clear();
  state = State::kClean;
  clear_put_buffer();
  partsize = kMaxPutSize;
}

}  // namespace veskfs

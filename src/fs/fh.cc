#include "fs/fh.h"

#include <utility>

#include "data/read_path.h"
#include "fs/inode.h"

namespace veskfs {

namespace {

// The inode as the read path sees it. A separate object rather than a second base of Inode:
// the inode's `restored` flag and the read path's restored() would share one name.
class InodeFile final : public ReadableFile {
 public:
  explicit InodeFile(std::shared_ptr<Inode> inode) : inode_(std::move(inode)) {}

  FileView& view() override { return *inode_; }
  uint64_t inodeNo() const override { return inode_->inodeno; }
  int storageClass() const override { return inode_->storage_class.load(); }
  bool restored() const override { return inode_->restored.load(); }
  void setRestored() override { inode_->restored = true; }
  // The attributes are atomics and a refresh takes no inode lock, which the read path's
  // caller (holding blobMutex) must not take.
  void refreshAttrs(const ObjectInfo& info) override { inode_->update(info); }
  void get() override { inode_->get(); }
  void put() override { inode_->put(); }

 private:
  const std::shared_ptr<Inode> inode_;
};

}  // namespace

Fh::Fh(std::shared_ptr<Inode> inode, uint64_t readaheadMax)
    : inode(inode), file_(std::make_shared<InodeFile>(std::move(inode))) {
  readahead.Init(readaheadMax);
}

Result<int64_t> Fh::read(Cacher& cacher, int64_t offset, std::span<char> dst) {
  return handleRead(cacher, file_, readahead, offset, dst);
}

}  // namespace veskfs

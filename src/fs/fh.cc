#include "fs/fh.h"

#include <mutex>
#include <string>
#include <utility>

#include "data/read_path.h"
#include "fs/inode.h"

namespace veskfs {

namespace {

// The inode as the read path sees it. A separate object rather than a second base of Inode:
// the inode's `restored` flag and the read path's restored() would share one name.
class InodeFile final : public ReadableFile {
 public:
  explicit InodeFile(std::shared_ptr<Inode> inode)
      : inode_(std::move(inode)),
        writes_(inode_->localWrites.load()),
        version_{inode_->getEtag(), inode_->size()} {}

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
  uint64_t localWrites() const override { return inode_->localWrites.load(); }
  Version openedVersion() const override {
    // Written here since the open: the handle reads this volume's content, whatever it is.
    if (inode_->localWrites.load() != writes_) return {};
    std::lock_guard<std::mutex> lock(mu_);
    return version_;
  }
  void adoptVersion(const Version& v) override {
    std::lock_guard<std::mutex> lock(mu_);
    version_ = v;
  }
  std::string currentEtag() const override { return inode_->getEtag(); }

 private:
  const std::shared_ptr<Inode> inode_;
  const uint64_t writes_;  // the inode's localWrites at the open
  mutable std::mutex mu_;  // leaf lock
  Version version_;        // guarded by mu_; what the handle opened on
};

}  // namespace

Fh::Fh(std::shared_ptr<Inode> inode, uint64_t readaheadMax)
    : inode(inode), file_(std::make_shared<InodeFile>(std::move(inode))) {
  readahead.Init(readaheadMax);
}

void Fh::read(Cacher& cacher, int64_t offset, int64_t length, const ReadAnswer& answer) {
  handleRead(cacher, file_, readahead, offset, length, answer);
}

}  // namespace veskfs

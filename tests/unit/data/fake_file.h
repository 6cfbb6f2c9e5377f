// A file as the data path sees it, without the namespace: a settable size and key path, and
// the holder counts a handle layer would keep (the write side's WritableFile).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "data/file_view.h"
#include "data/writable_file.h"

namespace veskfs::testing {

class FakeFile : public FileView,
                 public WritableFile,
                 public std::enable_shared_from_this<FakeFile> {
 public:
  explicit FakeFile(uint64_t size = 0, std::string path = "dir/file")
      : size_(size), path_(std::move(path)) {}
  virtual ~FakeFile() = default;  // tests derive from it and hold it by this type

  uint64_t size() const override { return size_; }
  std::string keyPath() const override { return path_; }
  FileData& fileData() override { return data_; }

  void set_size(uint64_t size) { size_ = size; }

  // WritableFile
  FileView& view() override { return *this; }
  uint64_t inodeNo() const override { return 7; }
  void setSize(uint64_t size) override { size_ = size; }
  int32_t getRef() const override { return ref_; }
  int32_t getWRef() const override { return wref_; }
  void get() override { ++ref_; }
  void put() override { --ref_; }
  // A background flush keeps the file alive: such tests hold the fake by shared_ptr.
  std::shared_ptr<WritableFile> self() override { return shared_from_this(); }
  void uploadLost() override { ++lost_; }
  int lost() const { return lost_; }

  void set_wref(int32_t n) { wref_ = n; }
  void set_ref(int32_t n) { ref_ = n; }

 private:
  std::atomic<uint64_t> size_;
  std::string path_;
  std::atomic<int32_t> ref_{0};
  std::atomic<int32_t> wref_{0};
  std::atomic<int> lost_{0};
  FileData data_;
};

}  // namespace veskfs::testing

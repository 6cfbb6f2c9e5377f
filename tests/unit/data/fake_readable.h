// A file as the read path sees it, without the namespace: FileView plus the inode's read
// hooks, with counters for what the read path did to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "data/file_view.h"
#include "data/read_path.h"
#include "storage/object_info.h"

namespace veskfs::testing {

class FakeReadable final : public FileView, public ReadableFile {
 public:
  explicit FakeReadable(uint64_t size, std::string path = "dir/file")
      : size_(size), path_(std::move(path)) {}

  // FileView
  uint64_t size() const override { return size_.load(); }
  std::string keyPath() const override { return path_; }
  FileData& fileData() override { return data_; }

  // ReadableFile
  FileView& view() override { return *this; }
  uint64_t inodeNo() const override { return 7; }
  int storageClass() const override { return storage_class; }
  bool restored() const override { return restored_.load(); }
  void setRestored() override { restored_ = true; }
  void refreshAttrs(const ObjectInfo& info) override {
    ++refreshes;
    size_ = info.size;
  }
  void get() override { ++ref; }
  void put() override { --ref; }

  void clearRestored() { restored_ = false; }  // what the release of a handle does

  int storage_class = 1;
  std::atomic<int> ref{0};
  std::atomic<int> refreshes{0};

 private:
  std::atomic<uint64_t> size_;
  const std::string path_;
  FileData data_;
  std::atomic<bool> restored_{false};
};

}  // namespace veskfs::testing

// A file as the read path sees it, without the namespace: FileView plus the inode's read
// hooks, with counters for what the read path did to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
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
    std::lock_guard<std::mutex> lock(mu_);
    current_ = info.etag;
  }
  void get() override { ++ref; }
  void put() override { --ref; }
  Version openedVersion() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return version_;
  }
  void adoptVersion(const Version& v) override {
    std::lock_guard<std::mutex> lock(mu_);
    version_ = v;
  }
  std::string currentEtag() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }
  // A handle opened on this version, which is also the one the inode knows.
  void openOn(std::string etag, uint64_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    version_ = {etag, size};
    current_ = std::move(etag);
    size_ = size;
  }

  void clearRestored() { restored_ = false; }  // what the release of a handle does

  int storage_class = 1;
  std::atomic<int> ref{0};
  std::atomic<int> refreshes{0};

 private:
  std::atomic<uint64_t> size_;
  const std::string path_;
  FileData data_;
  std::atomic<bool> restored_{false};
  mutable std::mutex mu_;
  Version version_;      // guarded by mu_
  std::string current_;  // guarded by mu_
};

}  // namespace veskfs::testing

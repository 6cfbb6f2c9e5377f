// A file as the data path sees it, without the namespace: a settable size and key path.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "data/file_view.h"

namespace veskfs::testing {

class FakeFile : public FileView {
 public:
  explicit FakeFile(uint64_t size = 0, std::string path = "dir/file")
      : size_(size), path_(std::move(path)) {}

  uint64_t size() const override { return size_; }
  std::string keyPath() const override { return path_; }
  FileData& fileData() override { return data_; }

  void set_size(uint64_t size) { size_ = size; }

 private:
  uint64_t size_;
  std::string path_;
  FileData data_;
};

}  // namespace veskfs::testing

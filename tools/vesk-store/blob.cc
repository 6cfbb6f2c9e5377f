#include "blob.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>

#include "digest.h"

namespace veskfs::store {
namespace {

constexpr size_t kFileChunk = 1 << 20;

// --- memory ---

struct Segment {
  std::shared_ptr<const char[]> data;
  uint64_t size = 0;
};

class MemoryBlob : public Blob {
 public:
  explicit MemoryBlob(std::vector<Segment> segments) : segments_(std::move(segments)) {
    for (const auto& s : segments_) {
      starts_.push_back(size_);
      size_ += s.size;
    }
  }
  uint64_t size() const override { return size_; }
  std::unique_ptr<BlobReader> NewReader() const override;
  const std::vector<Segment>& segments() const { return segments_; }

  std::string_view At(uint64_t offset, size_t max) const {
    if (offset >= size_) return {};
    size_t i = std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin() - 1;
    uint64_t in = offset - starts_[i];
    size_t n = std::min<uint64_t>(max, segments_[i].size - in);
    return std::string_view(segments_[i].data.get() + in, n);
  }

 private:
  std::vector<Segment> segments_;
  std::vector<uint64_t> starts_;
  uint64_t size_ = 0;
};

class MemoryReader : public BlobReader {
 public:
  explicit MemoryReader(const MemoryBlob& blob) : blob_(blob) {}
  Result<std::string_view> Read(uint64_t offset, size_t max) override {
    return {blob_.At(offset, max), {}};
  }

 private:
  const MemoryBlob& blob_;
};

std::unique_ptr<BlobReader> MemoryBlob::NewReader() const {
  return std::make_unique<MemoryReader>(*this);
}

// Receives straight into the object's own buffer: the only copy of an upload.
class MemoryWriter : public BlobWriter {
 public:
  MemoryWriter(std::unique_ptr<char[]> buf, uint64_t size) : size_(size), buf_(std::move(buf)) {}
  Result<std::span<char>> Window(size_t want) override {
    if (pos_ == size_) return {{}, Error::New("body longer than announced")};
    return {std::span<char>(buf_.get() + pos_, std::min<uint64_t>(want, size_ - pos_)), {}};
  }
  Error Commit(size_t n) override {
    pos_ += n;
    return {};
  }
  Result<std::shared_ptr<const Blob>> Finish() override {
    if (pos_ != size_) return {nullptr, Error::New("body shorter than announced")};
    std::vector<Segment> segs;
    if (size_ > 0) segs.push_back({std::shared_ptr<const char[]>(std::move(buf_)), size_});
    return {std::make_shared<MemoryBlob>(std::move(segs)), {}};
  }

 private:
  const uint64_t size_;
  std::unique_ptr<char[]> buf_;
  uint64_t pos_ = 0;
};

class MemoryBlobs : public BlobFactory {
 public:
  Result<std::unique_ptr<BlobWriter>> NewWriter(uint64_t size) override {
    std::unique_ptr<char[]> buf;
    if (size > 0) {
      buf.reset(new (std::nothrow) char[size]);  // not zeroed: the body overwrites it
      if (!buf) return {nullptr, Error::Format("no memory for {} bytes", size)};
    }
    return {std::make_unique<MemoryWriter>(std::move(buf), size), {}};
  }
  Result<std::shared_ptr<const Blob>> Concat(
      const std::vector<std::shared_ptr<const Blob>>& parts) override {
    std::vector<Segment> segs;
    for (const auto& p : parts) {
      auto* m = dynamic_cast<const MemoryBlob*>(p.get());
      if (m == nullptr) return {nullptr, Error::New("not a memory blob")};
      segs.insert(segs.end(), m->segments().begin(), m->segments().end());
    }
    return {std::make_shared<MemoryBlob>(std::move(segs)), {}};
  }
};

// --- files ---

Error Errno(std::string_view what, const std::string& path) {
  return Error::Format("{} {}: {}", what, path, std::strerror(errno));
}

class FileBlob : public Blob {
 public:
  FileBlob(std::shared_ptr<FileBlobs::Shared> shared, std::string name, uint64_t size)
      : shared_(std::move(shared)), name_(std::move(name)), size_(size) {}
  ~FileBlob() override {
    if (!shared_->keep_files.load()) unlink(path().c_str());
  }
  uint64_t size() const override { return size_; }
  std::unique_ptr<BlobReader> NewReader() const override;
  std::string path() const { return shared_->dir + "/" + name_; }
  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<FileBlobs::Shared> shared_;
  const std::string name_;
  const uint64_t size_;
};

class FileReader : public BlobReader {
 public:
  explicit FileReader(std::string path) : path_(std::move(path)) {}
  ~FileReader() override {
    if (fd_ >= 0) close(fd_);
  }
  Result<std::string_view> Read(uint64_t offset, size_t max) override {
    if (fd_ < 0) {
      fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return {{}, Errno("open", path_)};
    }
    scratch_.resize(std::min(max, kFileChunk));
    ssize_t n = pread(fd_, scratch_.data(), scratch_.size(), static_cast<off_t>(offset));
    if (n < 0) return {{}, Errno("read", path_)};
    return {std::string_view(scratch_.data(), n), {}};
  }

 private:
  const std::string path_;
  int fd_ = -1;
  std::vector<char> scratch_;
};

std::unique_ptr<BlobReader> FileBlob::NewReader() const {
  return std::make_unique<FileReader>(path());
}

// A new file that is removed again unless it becomes a blob.
class NewFile {
 public:
  static Result<std::unique_ptr<NewFile>> Create(std::shared_ptr<FileBlobs::Shared> shared) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string name = RandomHex(16);
      std::string path = shared->dir + "/" + name;
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return {std::unique_ptr<NewFile>(new NewFile(shared, name, fd)), {}};
      if (errno != EEXIST) return {nullptr, Errno("create", path)};
    }
    return {nullptr, Error::New("no free data file name")};
  }
  ~NewFile() {
    if (fd_ >= 0) close(fd_);
    if (!done_) unlink(path().c_str());
  }
  int fd() const { return fd_; }
  std::string path() const { return shared_->dir + "/" + name_; }
  Error WriteAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Errno("write", path());
      p += w;
      n -= w;
    }
    return {};
  }
  Result<std::shared_ptr<const Blob>> Done(uint64_t size) {
    if (close(fd_) != 0) {
      fd_ = -1;
      return {nullptr, Errno("close", path())};
    }
    fd_ = -1;
    done_ = true;
    return {std::make_shared<FileBlob>(shared_, name_, size), {}};
  }

 private:
  NewFile(std::shared_ptr<FileBlobs::Shared> shared, std::string name, int fd)
      : shared_(std::move(shared)), name_(std::move(name)), fd_(fd) {}
  std::shared_ptr<FileBlobs::Shared> shared_;
  std::string name_;
  int fd_;
  bool done_ = false;
};

class FileWriter : public BlobWriter {
 public:
  FileWriter(std::unique_ptr<NewFile> file, uint64_t size)
      : file_(std::move(file)), size_(size), stage_(std::min<uint64_t>(size, kFileChunk)) {}
  Result<std::span<char>> Window(size_t want) override {
    if (received_ == size_) return {{}, Error::New("body longer than announced")};
    if (used_ == stage_.size()) {
      if (Error e = Flush()) return {{}, e};
    }
    size_t n = std::min<uint64_t>({want, stage_.size() - used_, size_ - received_});
    return {std::span<char>(stage_.data() + used_, n), {}};
  }
  Error Commit(size_t n) override {
    used_ += n;
    received_ += n;
    return {};
  }
  Result<std::shared_ptr<const Blob>> Finish() override {
    if (received_ != size_) return {nullptr, Error::New("body shorter than announced")};
    if (Error e = Flush()) return {nullptr, e};
    return file_->Done(size_);
  }

 private:
  Error Flush() {
    Error e = file_->WriteAll(stage_.data(), used_);
    used_ = 0;
    return e;
  }
  std::unique_ptr<NewFile> file_;
  const uint64_t size_;
  std::vector<char> stage_;
  size_t used_ = 0;
  uint64_t received_ = 0;
};

Error CopyFileInto(NewFile& out, const std::string& src_path) {
  int in = open(src_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("open", src_path);
  Error err;
  bool kernel_copy = true;
  std::vector<char> buf;
  for (;;) {
    ssize_t n;
    if (kernel_copy) {
      n = copy_file_range(in, nullptr, out.fd(), nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL)) {
        kernel_copy = false;
        continue;
      }
    } else {
      buf.resize(kFileChunk);
      n = read(in, buf.data(), buf.size());
      if (n > 0) err = out.WriteAll(buf.data(), n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = Errno("copy", src_path);
    if (n <= 0 || err) break;
  }
  close(in);
  return err;
}

}  // namespace

std::unique_ptr<BlobFactory> NewMemoryBlobs() { return std::make_unique<MemoryBlobs>(); }

Result<std::unique_ptr<FileBlobs>> FileBlobs::Open(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {nullptr, Errno("mkdir", dir)};
  auto shared = std::make_shared<Shared>();
  shared->dir = dir;
  return {std::unique_ptr<FileBlobs>(new FileBlobs(std::move(shared))), {}};
}

FileBlobs::~FileBlobs() = default;

Result<std::unique_ptr<BlobWriter>> FileBlobs::NewWriter(uint64_t size) {
  auto file = NewFile::Create(shared_);
  if (!file.ok()) return {nullptr, file.err};
  return {std::make_unique<FileWriter>(std::move(file.value), size), {}};
}

Result<std::shared_ptr<const Blob>> FileBlobs::Concat(
    const std::vector<std::shared_ptr<const Blob>>& parts) {
  auto file = NewFile::Create(shared_);
  if (!file.ok()) return {nullptr, file.err};
  uint64_t size = 0;
  for (const auto& p : parts) {
    auto* f = dynamic_cast<const FileBlob*>(p.get());
    if (f == nullptr) return {nullptr, Error::New("not a file blob")};
    if (Error e = CopyFileInto(*file.value, f->path())) return {nullptr, e};
    size += f->size();
  }
  return file.value->Done(size);
}

Result<std::shared_ptr<const Blob>> FileBlobs::Adopt(const std::string& name) {
  std::string path = shared_->dir + "/" + name;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {nullptr, Errno("stat", path)};
  return {std::make_shared<FileBlob>(shared_, name, static_cast<uint64_t>(st.st_size)), {}};
}

void FileBlobs::Sweep(const std::vector<std::string>& keep) {
  std::set<std::string> kept(keep.begin(), keep.end());
  DIR* d = opendir(shared_->dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || kept.count(name)) continue;
    unlink((shared_->dir + "/" + name).c_str());
  }
  closedir(d);
}

void FileBlobs::KeepFiles() { shared_->keep_files.store(true); }

std::string FileBlobs::NameOf(const Blob& blob) {
  auto* f = dynamic_cast<const FileBlob*>(&blob);
  return f ? f->name() : std::string();
}

}  // namespace veskfs::store

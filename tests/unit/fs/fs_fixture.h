// A file system on the in-memory store with a hand-driven clock, for core tests that call
// the namespace operations by inode number.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/perf_counter.h"
#include "data/cacher.h"
#include "fs/dir.h"
#include "fs/inode.h"
#include "fs/veskfs.h"
#include "storage/mem_al.h"
#include "storage/vesk_al_wrapper.h"
#include "unit/common/capture_sink.h"
#include "unit/fs/fs_ops.h"

namespace veskfs::testing {

// Wall clock for both the file system and the store; moves only when told to.
class ManualClock {
 public:
  TimePoint now() const { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> ns_{std::chrono::nanoseconds(std::chrono::seconds(1700000000)).count()};
};

class FsTest : public ::testing::Test {
 protected:
  FsTest() {
    cfg.Bucket = "bucket";
    cfg.uid = 1000;
    cfg.gid = 100;
  }
  ~FsTest() override { ResetDlogForTesting(logger::kInfo, nullptr); }

  void SetUp() override { Start(); }

  // (Re)builds the file system from cfg over a fresh, empty store.
  void Start() {
    fs.reset();
    cacher.reset();
    al.reset();
    mem = new MemAl();
    mem->SetClock([this] { return clock.now(); });
    StorageConfig sc;
    sc.enable_get_file_list = cfg.enable_get_file_list;
    EXPECT_TRUE(mem->init(sc).ok());
    al = std::make_unique<VeskAlWarpper>(std::unique_ptr<OsAl>(mem), cfg.prefix);
    cacher = std::make_unique<Cacher>(al.get(), CacherOptions{});
    fs = std::make_unique<Veskfs>(*al, *cacher, cfg, perf, [this] { return clock.now(); });
    mem->ResetCalls();
  }

  // Log lines from here on, at debug level.
  std::shared_ptr<CaptureSink> Capture() {
    auto sink = std::make_shared<CaptureSink>();
    ResetDlogForTesting(logger::kDebug, sink);
    return sink;
  }
  static int CountLines(CaptureSink& sink, const std::string& text) {
    int n = 0;
    for (const std::string& l : sink.lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // Puts an object under the configured prefix; meta by bare names ("fsperm").
  void Put(const std::string& key, std::string data = "",
           std::map<std::string, std::string> meta = {}) {
    mem->Put(cfg.prefix + key, std::move(data), std::move(meta));
  }
  bool Has(const std::string& key) { return mem->Contains(cfg.prefix + key); }
  std::optional<MemAl::Object> Get(const std::string& key) { return mem->Get(cfg.prefix + key); }
  uint64_t Calls(AlOp op) { return mem->Calls(op); }
  uint64_t StoreCalls() {
    uint64_t n = 0;
    for (size_t i = 0; i < kAlOpCount; ++i) n += mem->Calls(static_cast<AlOp>(i));
    return n;
  }

  Result<std::shared_ptr<Inode>> Lookup(InodeID parent, const std::string& name) {
    return LookupIn(*fs, parent, name);
  }
  // Resolves a slash-separated path from the root; fails the test when a name is missing.
  std::shared_ptr<Inode> Resolve(const std::string& path) {
    std::shared_ptr<Inode> cur = fs->getRoot();
    size_t start = 0;
    while (start < path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      Result<std::shared_ptr<Inode>> r = Lookup(cur->inodeno, path.substr(start, end - start));
      EXPECT_TRUE(r.ok()) << path << ": " << r.err.message();
      if (!r.ok()) return nullptr;
      cur = r.value;
      start = end + 1;
    }
    return cur;
  }

  struct Listed {
    std::string name;
    DirOffset offset;
    InodeID ino;
  };
  // Lists from `off`; stop answers "full" on the entry at that position (counted from 0).
  std::vector<Listed> ListAll(const std::shared_ptr<Inode>& dir, DirOffset off = 0,
                              Error* err = nullptr, int stopAt = -1) {
    std::vector<Listed> out;
    Error e = dir->getDir()->readdir(off, [&](const Dentry& d) {
      out.push_back({d.name, d.offset, d.inode->inodeno});
      return static_cast<int>(out.size()) - 1 == stopAt;
    });
    if (err)
      *err = e;
    else
      EXPECT_TRUE(e.ok()) << e.message();
    return out;
  }
  // The names below "." and "..".
  std::vector<std::string> Names(const std::shared_ptr<Inode>& dir) {
    Result<std::vector<std::string>> r = ListNames(*dir);
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.value;
  }

  // close() of a file handle: the flush uploads (its error is the result), the release
  // drops the handle.
  Error Close(HandleID h) {
    FlushFileOp flush{.Handle = h};
    Error err = fs->flushFile(flush);
    ReleaseFileHandleOp release{.Handle = h};
    EXPECT_TRUE(fs->releaseFileHandle(release).ok());
    return err;
  }
  std::shared_ptr<Inode> MkDir(InodeID parent, const std::string& name, uint32_t mode = 0755) {
    MkDirOp op{.Parent = parent, .Name = name, .Mode = mode};
    EXPECT_TRUE(fs->mkDir(op).ok());
    return op.inode;
  }
  std::shared_ptr<Inode> MkNode(InodeID parent, const std::string& name, uint32_t mode = 0644) {
    MkNodeOp op{.Parent = parent, .Name = name, .Mode = mode};
    EXPECT_TRUE(fs->mkNode(op).ok());
    return op.inode;
  }
  Error Rename(InodeID op_, const std::string& on, InodeID np, const std::string& nn) {
    RenameOp op{op_, on, np, nn};
    return fs->rename(op);
  }

  FSConfig cfg;
  ManualClock clock;
  Perf perf;
  MemAl* mem = nullptr;  // owned by al
  std::unique_ptr<VeskAlWarpper> al;
  std::unique_ptr<Cacher> cacher;
  std::unique_ptr<Veskfs> fs;
};

}  // namespace veskfs::testing

// Lookups, creates, listings, renames and removals in one directory from many threads: no
// deadlock (the test would hang), no failed operation that should succeed, and an entry map
// that agrees with itself and, after the validity time, with the store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "fs/ops.h"
#include "unit/fs/fs_fixture.h"

namespace veskfs::testing {
namespace {

using std::chrono::seconds;

class ConcurrencyTest : public FsTest {};

TEST_F(ConcurrencyTest, OneDirectoryFromManyThreads) {
  cfg.dcache_ttl = seconds(20);
  Put("d/", "");
  constexpr int kSeeds = 100;
  for (int i = 0; i < kSeeds; ++i) Put(fmt::format("d/seed{:03}", i), "x");
  const InodeID d = Resolve("d")->inodeno;

  constexpr int kThreads = 8;
  constexpr int kOps = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<std::string> mine;  // names this thread made and still holds
      int made = 0;
      for (int i = 0; i < kOps; ++i) {
        switch (rng() % 7) {
          case 0: {
            std::string name = fmt::format("seed{:03}", rng() % kSeeds);
            Result<std::shared_ptr<Inode>> r = Lookup(d, name);
            ASSERT_TRUE(r.ok()) << name << ": " << r.err.message();
            EXPECT_EQ(r.value->keyPath(), "d/" + name);
            break;
          }
          case 1: {
            MkNodeOp op{d, fmt::format("t{}_{}", t, made++), 0644};
            ASSERT_TRUE(fs->mkNode(op).ok());
            mine.push_back(op.Name);
            break;
          }
          case 2: {
            std::shared_ptr<Inode> dir = fs->getInode(d);
            DirOffset last = 0;
            Error err = dir->getDir()->readdir(0, [&](const Dentry& e) {
              EXPECT_FALSE(e.name.empty());
              EXPECT_GE(e.offset, last);
              last = e.offset;
              return false;
            });
            ASSERT_TRUE(err.ok()) << err.message();
            break;
          }
          case 3: {
            if (mine.empty()) break;
            std::string from = mine.back();
            std::string to = fmt::format("r{}_{}", t, made++);
            ASSERT_TRUE(Rename(d, from, d, to).ok()) << from;
            mine.back() = to;
            break;
          }
          case 4: {
            if (mine.empty()) break;
            Result<std::shared_ptr<Inode>> r = Lookup(d, mine.front());
            ASSERT_TRUE(r.ok()) << mine.front() << ": " << r.err.message();
            EXPECT_EQ(r.value->getBaseName(), mine.front());
            break;
          }
          case 5: {
            if (mine.size() < 3) break;
            UnlinkOp op{.Parent = d, .Name = mine.front(), .UnlinkCache = true};
            ASSERT_TRUE(fs->unlink(op).ok());
            mine.erase(mine.begin());
            break;
          }
          case 6: {
            // The parent side: the root's listing and the lookup of d itself.
            ListAll(fs->getRoot());
            ASSERT_TRUE(Lookup(kRootInodeID, "d").ok());
            clock.advance(seconds(1));  // lets cached attributes run out now and then
            break;
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

  // Every entry names its inode, and the inode names the entry back.
  std::shared_ptr<Inode> dir = fs->getInode(d);
  {
    MutexLock lock(dir->mutex);
    for (const std::shared_ptr<Dentry>& e : dir->dir->dentries) {
      ASSERT_TRUE(e->inode) << e->name;
      EXPECT_EQ(dir->dir->dentries.get(e->name), e);
      EXPECT_EQ(e->dir.lock(), dir->dir);
      EXPECT_EQ(e->inode->getParent(), e);
    }
  }
  clock.advance(seconds(21));
  std::vector<std::string> inStore;
  for (const std::string& k : mem->Keys()) {
    if (k.starts_with("d/") && k != "d/") inStore.push_back(k.substr(2));
  }
  EXPECT_EQ(Names(dir), inStore);
}

}  // namespace
}  // namespace veskfs::testing

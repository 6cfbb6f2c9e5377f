// The low-level adapter without a kernel: look-ups by node id with their lookup counts and
// time-outs, the stat records, the checks it makes before calling the file system, open
// flags, rename flags, the handle calls by number and listings with attributes.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/fuse.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fs/error2native.h"
#include "fs/fh.h"
#include "fs/fuse_lowlevel_linux.h"
#include "fs/utils_linux.h"
#include "unit/data/read_collector.h"
#include "unit/fs/fs_fixture.h"

namespace veskfs::testing {
namespace {

class AdapterTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    linux_ = std::make_unique<VeskfsLinux>(*fs);
  }

  // A name the kernel would ask about: the node id of its directory (found by look-ups from
  // the root, as the kernel walks) and the last name; parent 0 when a directory is missing.
  struct At {
    InodeID parent = 0;
    std::string name;
    const char* c() const { return name.c_str(); }
  };
  At AtOf(const std::string& path) {
    At at{kRootInodeID, ""};
    size_t start = 1;
    for (;;) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) {
        at.name = path.substr(start);
        return at;
      }
      fuse_entry_param e{};
      if (linux_->Lookup(at.parent, path.substr(start, end - start).c_str(), e) != 0) return {};
      at.parent = e.ino;
      start = end + 1;
    }
  }
  // The node id of a path, or 0 with rc set.
  InodeID Ino(const std::string& path, int* rc = nullptr) {
    if (path == "/") return kRootInodeID;
    At at = AtOf(path);
    fuse_entry_param e{};
    int n = at.parent ? linux_->Lookup(at.parent, at.c(), e) : -ENOENT;
    if (rc)
      *rc = n;
    else
      EXPECT_EQ(n, 0) << path;
    return n == 0 ? e.ino : 0;
  }

  struct stat Stat(const std::string& path, int* rc = nullptr) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    int n = 0;
    InodeID ino = Ino(path, &n);
    double timeout = 0;
    if (n == 0) n = linux_->Getattr(ino, nullptr, st, timeout);
    if (rc)
      *rc = n;
    else
      EXPECT_EQ(n, 0) << path;
    return st;
  }

  // Opens with `flags`; returns the handle, or fails the test.
  uint64_t OpenPath(const std::string& path, int flags) {
    fuse_file_info fi{};
    fi.flags = flags;
    EXPECT_EQ(linux_->Open(Ino(path), &fi), 0) << path;
    return fi.fh;
  }

  // The calls that name a new object, by path.
  int Mkdir(const std::string& path, mode_t mode, const Caller& by = {}) {
    At at = AtOf(path);
    fuse_entry_param e{};
    return at.parent ? linux_->Mkdir(at.parent, at.c(), mode, by, e) : -ENOENT;
  }
  int Mknod(const std::string& path, mode_t mode, dev_t dev, const Caller& by = {}) {
    At at = AtOf(path);
    fuse_entry_param e{};
    return at.parent ? linux_->Mknod(at.parent, at.c(), mode, dev, by, e) : -ENOENT;
  }
  int Create(const std::string& path, mode_t mode, fuse_file_info* fi, const Caller& by = {}) {
    At at = AtOf(path);
    fuse_entry_param e{};
    return at.parent ? linux_->Create(at.parent, at.c(), mode, fi, by, e) : -ENOENT;
  }
  int Symlink(const char* target, const std::string& path, const Caller& by = {}) {
    At at = AtOf(path);
    fuse_entry_param e{};
    return at.parent ? linux_->Symlink(target, at.parent, at.c(), by, e) : -ENOENT;
  }
  int Unlink(const std::string& path) {
    At at = AtOf(path);
    return at.parent ? linux_->Unlink(at.parent, at.c()) : -ENOENT;
  }
  int Rmdir(const std::string& path) {
    At at = AtOf(path);
    return at.parent ? linux_->Rmdir(at.parent, at.c()) : -ENOENT;
  }
  int Rename(const std::string& from, const std::string& to, unsigned int flags) {
    At a = AtOf(from), b = AtOf(to);
    if (!a.parent || !b.parent) return -ENOENT;
    return linux_->Rename(a.parent, a.c(), b.parent, b.c(), flags);
  }
  // setattr of the FUSE_SET_ATTR_* bits in toSet, by node id or through fi.
  int Setattr(const std::string& path, const struct stat& attr, int toSet,
              const fuse_file_info* fi = nullptr) {
    int n = 0;
    InodeID ino = Ino(path, &n);
    if (n) return n;
    struct stat st;
    double timeout = 0;
    return linux_->Setattr(ino, attr, toSet, fi, st, timeout);
  }
  int Utimens(const std::string& path, const timespec* mtime) {
    struct stat attr {};
    if (mtime) attr.st_mtim = *mtime;
    return Setattr(path, attr, mtime ? FUSE_SET_ATTR_MTIME : FUSE_SET_ATTR_MTIME_NOW);
  }
  int Truncate(const std::string& path, off_t size) {
    struct stat attr {};
    attr.st_size = size;
    return Setattr(path, attr, FUSE_SET_ATTR_SIZE);
  }

  std::unique_ptr<VeskfsLinux> linux_;
};

TEST_F(AdapterTest, LookupsAnswerByNodeIdAndCountForTheKernel) {
  Put("a/");
  Put("a/f", "x");
  fuse_entry_param e{};
  ASSERT_EQ(linux_->Lookup(kRootInodeID, "a", e), 0);
  const InodeID a = e.ino;
  EXPECT_EQ(e.attr.st_ino, a);
  EXPECT_EQ(e.generation, 0u);
  EXPECT_TRUE(S_ISDIR(e.attr.st_mode));
  ASSERT_EQ(linux_->Lookup(a, "f", e), 0);
  const InodeID f = e.ino;
  EXPECT_EQ(e.attr.st_size, 1);
  ASSERT_EQ(linux_->Lookup(a, "f", e), 0);
  EXPECT_EQ(e.ino, f);
  EXPECT_EQ(linux_->lookups(f), 2u);
  EXPECT_EQ(linux_->lookups(kRootInodeID), 0u);  // the root is never counted
  EXPECT_EQ(linux_->Lookup(a, "missing", e), -ENOENT);
  EXPECT_EQ(linux_->Lookup(f, "x", e), -ENOTDIR);

  // A file removed while open: the kernel's node still answers through the handle until
  // the kernel forgets it.
  fuse_file_info fi{};
  ASSERT_EQ(linux_->Open(f, &fi), 0);
  ASSERT_EQ(linux_->Unlink(a, "f"), 0);
  struct stat st;
  double timeout = 0;
  ASSERT_EQ(linux_->Getattr(f, &fi, st, timeout), 0);
  EXPECT_EQ(st.st_ino, f);
  ASSERT_EQ(linux_->Getattr(f, nullptr, st, timeout), 0);  // fstat comes without the handle
  EXPECT_EQ(st.st_size, 1);
  linux_->Forget(f, 1);
  EXPECT_EQ(linux_->lookups(f), 1u);
  linux_->Forget(f, 1);
  EXPECT_EQ(linux_->lookups(f), 0u);
  EXPECT_EQ(linux_->Getattr(f, nullptr, st, timeout), -ENOENT);  // neither holds it now
  EXPECT_EQ(linux_->Release(&fi), 0);
  // A name still in the tree outlives the kernel's forget.
  linux_->Forget(a, 1);
  EXPECT_EQ(linux_->lookups(a), 0u);
  ASSERT_EQ(linux_->Getattr(a, nullptr, st, timeout), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(AdapterTest, TimeoutsAreTheRecordsExpiries) {
  cfg.entry_ttl = std::chrono::seconds(7);
  cfg.attr_ttl = std::chrono::seconds(3);
  Start();
  linux_ = std::make_unique<VeskfsLinux>(*fs);
  Put("f", "x");
  fuse_entry_param e{};
  ASSERT_EQ(linux_->Lookup(kRootInodeID, "f", e), 0);
  EXPECT_DOUBLE_EQ(e.entry_timeout, 7);
  EXPECT_DOUBLE_EQ(e.attr_timeout, 3);
  struct stat st;
  double timeout = 0;
  ASSERT_EQ(linux_->Getattr(e.ino, nullptr, st, timeout), 0);
  EXPECT_DOUBLE_EQ(timeout, 3);
  ASSERT_EQ(linux_->Mkdir(kRootInodeID, "d", 0755, {}, e), 0);
  EXPECT_DOUBLE_EQ(e.entry_timeout, 7);
  EXPECT_EQ(linux_->lookups(e.ino), 1u);  // a new name counts like a look-up
}

TEST_F(AdapterTest, MissesInADirectoryKnownWholeAreNegativeEntriesWithinItsMark) {
  cfg.entry_ttl = std::chrono::seconds(7);
  cfg.dcache_ttl = std::chrono::seconds(30);
  Start();
  linux_ = std::make_unique<VeskfsLinux>(*fs);
  Put("old/");
  fuse_entry_param e{};
  // A directory not listed: the miss is the store's answer of now, not to be remembered.
  const InodeID old = Ino("/old");
  e.entry_timeout = 99;
  EXPECT_EQ(linux_->Lookup(old, "x", e), -ENOENT);
  EXPECT_EQ(e.ino, 0u);
  EXPECT_EQ(e.entry_timeout, 0);
  // A directory made here is known whole: the kernel may keep the miss for its time-out,
  // and never past the directory's mark.
  ASSERT_EQ(linux_->Mkdir(kRootInodeID, "d", 0755, {}, e), 0);
  const InodeID d = e.ino;
  mem->ResetCalls();
  EXPECT_EQ(linux_->Lookup(d, "x", e), -ENOENT);
  EXPECT_EQ(e.ino, 0u);
  EXPECT_DOUBLE_EQ(e.entry_timeout, 7);
  clock.advance(std::chrono::seconds(27));
  EXPECT_EQ(linux_->Lookup(d, "x", e), -ENOENT);
  EXPECT_DOUBLE_EQ(e.entry_timeout, 3);
  EXPECT_EQ(mem->Calls(AlOp::headFile), 0u);
  clock.advance(std::chrono::seconds(4));  // the mark lapsed: the store answers again
  EXPECT_EQ(linux_->Lookup(d, "x", e), -ENOENT);
  EXPECT_EQ(e.entry_timeout, 0);
  EXPECT_GT(mem->Calls(AlOp::headFile), 0u);
}

TEST_F(AdapterTest, AMissingNameIsLoggedAtDebugButAStoreFailureIsAnError) {
  auto sink = Capture();
  fuse_entry_param e{};
  EXPECT_EQ(linux_->Lookup(kRootInodeID, "nothing", e), -ENOENT);
  EXPECT_EQ(CountLines(*sink, "winfs resolve noent err, /nothing"), 1);
  EXPECT_EQ(CountLines(*sink, "Error2Native"), 1);

  mem->FailCall(AlOp::headFile, 1, SysError(EPERM), 100);
  EXPECT_EQ(linux_->Lookup(kRootInodeID, "forbidden", e), -EPERM);
  EXPECT_EQ(CountLines(*sink, "winfs resolve err, /forbidden"), 1);
}

TEST_F(AdapterTest, StatRecords) {
  Put("d/");
  Put("d/empty");
  Put("d/f", std::string(65537, 'x'), {{"fsperm", "384"}, {"fsuid", "7"}, {"fsgid", "8"}});
  struct stat root = Stat("/");
  EXPECT_EQ(root.st_mode, static_cast<mode_t>(S_IFDIR | 0777));
  EXPECT_EQ(root.st_ino, 1u);
  EXPECT_EQ(root.st_uid, 1000u);
  EXPECT_EQ(root.st_nlink, 2u);

  struct stat d = Stat("/d");
  EXPECT_EQ(d.st_mode, static_cast<mode_t>(S_IFDIR | 0777));
  EXPECT_EQ(d.st_blksize, 0);
  EXPECT_GE(d.st_nlink, 2u);

  struct stat f = Stat("/d/f");
  EXPECT_EQ(f.st_mode, static_cast<mode_t>(S_IFREG | 0600));  // the stored bits
  EXPECT_EQ(f.st_size, 65537);
  EXPECT_EQ(f.st_blocks, 2 * 128);  // two 64 KiB units in 512-byte blocks
  EXPECT_EQ(f.st_blksize, 65536);
  EXPECT_EQ(f.st_nlink, 1u);  // no handle open: the reference count is 0
  EXPECT_EQ(f.st_uid, 7u);
  EXPECT_EQ(f.st_gid, 8u);
  const time_t mtime = std::chrono::system_clock::to_time_t(clock.now());
  EXPECT_EQ(f.st_mtim.tv_sec, mtime);
  EXPECT_EQ(f.st_atim.tv_sec, mtime);
  EXPECT_EQ(f.st_ctim.tv_nsec, 0);

  struct stat e = Stat("/d/empty");
  EXPECT_EQ(e.st_blocks, 0);

  int rc = 0;
  Stat("/d/none", &rc);
  EXPECT_EQ(rc, -ENOENT);
  Stat("/none/f", &rc);
  EXPECT_EQ(rc, -ENOENT);
}

TEST_F(AdapterTest, StatOfAHandle) {
  Put("f", "abc");
  uint64_t h = OpenPath("/f", O_RDONLY);
  fuse_file_info fi{};
  fi.fh = h;
  struct stat st;
  double timeout = 0;
  ASSERT_EQ(linux_->Getattr(Ino("/f"), &fi, st, timeout), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(st.st_nlink, 1u);  // the open handle
  fi.fh = 999;
  EXPECT_EQ(linux_->Getattr(Ino("/f"), &fi, st, timeout), -ENOENT);
}

TEST_F(AdapterTest, NewNamesAreCheckedBeforeTheStore) {
  Put("d/");
  Put("d/f", "x");
  Resolve("d/f");
  mem->ResetCalls();
  EXPECT_EQ(Mkdir("/d/f", 0755), -EEXIST);
  EXPECT_EQ(Mknod("/d/f", S_IFREG | 0644, 0), -EEXIST);
  fuse_file_info fi{};
  fi.flags = O_WRONLY | O_CREAT;
  EXPECT_EQ(Create("/d/f", 0644, &fi), -EEXIST);
  EXPECT_EQ(Calls(AlOp::putBlob), 0u);
  fuse_entry_param e{};
  EXPECT_EQ(linux_->Mkdir(Ino("/d/f"), "x", 0755, {}, e), -ENOTDIR);
  EXPECT_EQ(linux_->Mkdir(999, "x", 0755, {}, e), -ENOENT);
  EXPECT_EQ(Calls(AlOp::putBlob), 0u);

  ASSERT_EQ(Mkdir("/d/sub", 0750), 0);
  EXPECT_EQ(Get("d/sub/")->meta.at("fsperm"), std::to_string(kModeDirFlag | 0750));
  ASSERT_EQ(Create("/d/new", S_IFREG | 0640, &fi), 0);
  EXPECT_TRUE(fs->getFh(fi.fh)->forWrite);
  ASSERT_EQ(linux_->Release(&fi), 0);  // the upload at close stores it
  EXPECT_EQ(Get("d/new")->meta.at("fsperm"), std::to_string(0640));
}

TEST_F(AdapterTest, RemovalsCheckTheKind) {
  Put("d/");
  Put("f", "x");
  EXPECT_EQ(Unlink("/d"), -EISDIR);
  EXPECT_EQ(Rmdir("/f"), -ENOTDIR);
  EXPECT_EQ(Rmdir("/none"), -ENOENT);
  EXPECT_EQ(Unlink("/gone"), 0);  // the store has nothing to remove
  EXPECT_TRUE(Has("d/"));
  EXPECT_EQ(Unlink("/f"), 0);
  EXPECT_FALSE(Has("f"));
  EXPECT_EQ(Rmdir("/d"), 0);
  EXPECT_FALSE(Has("d/"));
}

TEST_F(AdapterTest, RenameFlags) {
  Put("a", "1");
  Put("b", "2");
  EXPECT_EQ(Rename("/a", "/b", RENAME_NOREPLACE), -EEXIST);
  EXPECT_EQ(Rename("/a", "/b", RENAME_EXCHANGE), -EINVAL);
  EXPECT_EQ(Get("a")->data, "1");
  EXPECT_EQ(Get("b")->data, "2");
  EXPECT_EQ(Rename("/none", "/c", 0), -ENOENT);
  EXPECT_EQ(linux_->Rename(kRootInodeID, "a", 999, "c", 0), -ENOENT);
  EXPECT_EQ(Rename("/a", "/c", RENAME_NOREPLACE), 0);
  EXPECT_EQ(Get("c")->data, "1");
  EXPECT_EQ(Rename("/c", "/b", 0), 0);
  EXPECT_EQ(Get("b")->data, "1");
  EXPECT_FALSE(Has("c"));
}

TEST_F(AdapterTest, ChownOfOneIdKeepsTheOther) {
  Put("f", "x", {{"fsuid", "5"}, {"fsgid", "6"}});
  struct stat attr {};
  attr.st_gid = 77;
  ASSERT_EQ(Setattr("/f", attr, FUSE_SET_ATTR_GID), 0);
  EXPECT_EQ(Get("f")->meta.at("fsuid"), "5");
  EXPECT_EQ(Get("f")->meta.at("fsgid"), "77");
  attr.st_mode = S_IFREG | 0600;
  ASSERT_EQ(Setattr("/f", attr, FUSE_SET_ATTR_MODE), 0);
  EXPECT_EQ(Get("f")->meta.at("fsperm"), std::to_string(0600));
  EXPECT_EQ(Stat("/f").st_mode, static_cast<mode_t>(S_IFREG | 0600));
  struct stat st;
  double timeout = 0;
  EXPECT_EQ(linux_->Setattr(999, attr, FUSE_SET_ATTR_MODE, nullptr, st, timeout), -ENOENT);
}

TEST_F(AdapterTest, OpenFlagsDecideTheWriteHandle) {
  struct Case {
    int flags;
    bool write;
  };
  const Case cases[] = {
      {O_RDONLY, false}, {O_WRONLY, true},           {O_RDWR, true},
      {3, false},        {O_WRONLY | O_TRUNC, true}, {O_RDONLY | O_APPEND, false}};
  for (const Case& c : cases) EXPECT_EQ(OpenForWrite(c.flags), c.write) << c.flags;
  Put("f", "x");
  uint64_t r = OpenPath("/f", O_RDONLY);
  uint64_t w = OpenPath("/f", O_RDWR);
  EXPECT_FALSE(fs->getFh(r)->forWrite);
  EXPECT_TRUE(fs->getFh(w)->forWrite);
  EXPECT_EQ(fs->getFh(w)->inode->getWRef(), 1);
  fuse_file_info fi{};
  EXPECT_EQ(linux_->Open(999, &fi), -ENOENT);
}

// The adapter's read, waited for: the count or the negated errno the host is answered with.
int ReadAt(VeskfsLinux& a, const fuse_file_info& fi, off_t off, std::span<char> dst) {
  ReadCollector c(dst);
  a.Read(&fi, off, dst.size(), c.answer());
  Result<int64_t> r = c.wait();
  return r.err ? Error2Native(r.err) : static_cast<int>(r.value);
}

TEST_F(AdapterTest, HandleCallsWithUnknownHandles) {
  char buf[8];
  fuse_file_info fi{};
  fi.fh = ~0ull;
  EXPECT_EQ(ReadAt(*linux_, fi, 0, buf), -ENOENT);
  fi.fh = 12345;
  EXPECT_EQ(ReadAt(*linux_, fi, 0, buf), -ENOENT);
  EXPECT_EQ(linux_->Write(buf, sizeof buf, 0, &fi), -ENOENT);
  EXPECT_EQ(linux_->Flush(&fi), -ENOENT);
  EXPECT_EQ(linux_->Release(&fi), -ENOENT);
  EXPECT_EQ(linux_->Fsync(0, &fi), -ENOENT);
  EXPECT_EQ(linux_->Releasedir(&fi), 0);
}

TEST_F(AdapterTest, ReadReturnsTheBytesAndTruncateWithoutWriterReplacesAtOnce) {
  Put("f", "hello world");
  fuse_file_info fi{};
  fi.fh = OpenPath("/f", O_RDONLY);
  char buf[64];
  EXPECT_EQ(ReadAt(*linux_, fi, 6, buf), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(ReadAt(*linux_, fi, 100, buf), 0);
  EXPECT_EQ(Truncate("/f", -1), -EINVAL);
  // No write handle will close to upload: the empty object is stored now.
  EXPECT_EQ(Truncate("/f", 0), 0);
  EXPECT_EQ(Utimens("/f", nullptr), 0);
  EXPECT_EQ(Get("f")->data, "");
  EXPECT_EQ(Stat("/f").st_size, 0);
  EXPECT_EQ(linux_->Release(&fi), 0);
  EXPECT_EQ(Truncate("/", 0), -EISDIR);
}

// One entry of a listing as the kernel reads it out of the reply.
struct Replied {
  std::string name;
  off_t next;    // the offset to resume after it
  uint64_t ino;  // the node id of readdirplus (0: the name only); the dirent's number else
  mode_t mode;   // the attributes' mode of readdirplus; the dirent's type else (shifted)
  double attrTimeout = 0;
};
std::vector<Replied> Parse(std::span<const char> buf, bool plus) {
  std::vector<Replied> out;
  size_t at = 0;
  while (at < buf.size()) {
    if (plus) {
      const auto* d = reinterpret_cast<const fuse_direntplus*>(buf.data() + at);
      out.push_back({std::string(d->dirent.name, d->dirent.namelen),
                     static_cast<off_t>(d->dirent.off), d->entry_out.nodeid,
                     static_cast<mode_t>(d->entry_out.attr.mode),
                     static_cast<double>(d->entry_out.attr_valid)});
      at += FUSE_DIRENTPLUS_SIZE(d);
    } else {
      const auto* d = reinterpret_cast<const fuse_dirent*>(buf.data() + at);
      out.push_back({std::string(d->name, d->namelen), static_cast<off_t>(d->off), d->ino,
                     static_cast<mode_t>(d->type << 12)});
      at += FUSE_DIRENT_SIZE(d);
    }
  }
  return out;
}

TEST_F(AdapterTest, ListingsCarryAttributesAndResumeAfterEachEntry) {
  Put("d/");
  Put("d/a", "1");
  Put("d/b/");
  Put("d/c/x", "1");  // a virtual directory
  const InodeID d = Ino("/d");
  fuse_file_info fi{};
  ASSERT_EQ(linux_->Opendir(d, &fi), 0);
  std::vector<char> buf(4096);
  int n = linux_->Readdir(nullptr, &fi, 0, true, buf);
  ASSERT_GT(n, 0);
  std::vector<Replied> all = Parse(std::span(buf.data(), n), true);
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> names;
  for (const Replied& l : all) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b", "c"}));
  EXPECT_EQ(all[2].mode, static_cast<mode_t>(S_IFREG | 0777));
  // The file's attributes come with the listing and count a lookup; the listed directories
  // come by name only (a listing has no directory metadata), the kernel asks for them.
  const InodeID a = all[2].ino;
  EXPECT_NE(a, 0u);
  EXPECT_EQ(linux_->lookups(a), 1u);
  EXPECT_EQ(all[3].ino, 0u);
  EXPECT_EQ(all[4].ino, 0u);
  EXPECT_EQ(linux_->lookups(d), 1u);  // the test's own look-up of /d only

  // Every offset resumes right after its entry; a full buffer stops before the entry.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    int m = linux_->Readdir(nullptr, &fi, all[i].next, false, buf);
    ASSERT_GT(m, 0);
    EXPECT_EQ(Parse(std::span(buf.data(), m), false).front().name, all[i + 1].name) << i;
  }
  EXPECT_EQ(linux_->Readdir(nullptr, &fi, all.back().next, false, buf), 0);
  n = linux_->Readdir(nullptr, &fi, 0, true, std::span(buf.data(), 400));
  const size_t taken = Parse(std::span(buf.data(), n), true).size();
  EXPECT_LT(taken, 5u);
  EXPECT_EQ(linux_->lookups(a), taken > 2 ? 2u : 1u);  // only entries the reply holds count
  n = linux_->Readdir(nullptr, &fi, 0, false, buf);
  std::vector<Replied> plain = Parse(std::span(buf.data(), n), false);
  ASSERT_EQ(plain.size(), 5u);
  EXPECT_EQ(plain[3].mode, static_cast<mode_t>(S_IFDIR));

  EXPECT_EQ(linux_->Releasedir(&fi), 0);
  EXPECT_EQ(linux_->Readdir(nullptr, &fi, 0, true, buf), -ENOENT);
  EXPECT_EQ(linux_->Opendir(999, &fi), -ENOENT);
}

TEST_F(AdapterTest, UnprovidedAndRefusedOperations) {
  EXPECT_EQ(linux_->Fsyncdir(nullptr), -ENOSYS);
  // The table leaves these to libfuse, which answers ENOSYS.
  const fuse_lowlevel_ops& ops = VeskfsLinux::Operations();
  EXPECT_EQ(ops.getxattr, nullptr);
  EXPECT_EQ(ops.setxattr, nullptr);
  EXPECT_EQ(ops.listxattr, nullptr);
  EXPECT_EQ(ops.removexattr, nullptr);
  EXPECT_EQ(ops.access, nullptr);
  EXPECT_NE(ops.readdirplus, nullptr);
  EXPECT_NE(ops.forget_multi, nullptr);
  // Refused for this kind of file system rather than missing.
  Put("a", "x");
  EXPECT_EQ(linux_->Link(Ino("/a"), kRootInodeID, "b"), -EPERM);
  EXPECT_FALSE(Has("b"));
}

TEST_F(AdapterTest, NamesOverTheLimitAreTooLongOnEveryCall) {
  Put("d/");
  Put("d/f", "x");
  const std::string ok(255, 'n');
  const std::string longName(256, 'n');
  const char* c = longName.c_str();
  const InodeID d = Ino("/d");
  Ino("/d/f");
  mem->ResetCalls();
  fuse_file_info fi{};
  fi.flags = O_WRONLY | O_CREAT;
  fuse_entry_param e{};
  EXPECT_EQ(linux_->Lookup(d, c, e), -ENAMETOOLONG);
  EXPECT_EQ(linux_->Mkdir(d, c, 0755, {}, e), -ENAMETOOLONG);
  EXPECT_EQ(linux_->Mknod(d, c, S_IFREG | 0644, 0, {}, e), -ENAMETOOLONG);
  EXPECT_EQ(linux_->Create(d, c, 0644, &fi, {}, e), -ENAMETOOLONG);
  EXPECT_EQ(linux_->Symlink("x", d, c, {}, e), -ENAMETOOLONG);
  EXPECT_EQ(linux_->Unlink(d, c), -ENAMETOOLONG);
  EXPECT_EQ(linux_->Rmdir(d, c), -ENAMETOOLONG);
  EXPECT_EQ(linux_->Rename(d, "f", d, c, 0), -ENAMETOOLONG);
  EXPECT_EQ(linux_->Rename(d, c, d, "g", 0), -ENAMETOOLONG);
  EXPECT_EQ(Calls(AlOp::putBlob) + Calls(AlOp::headFile) + Calls(AlOp::rename), 0u);
  EXPECT_TRUE(Has("d/f"));
  ASSERT_EQ(linux_->Mkdir(d, ok.c_str(), 0755, {}, e), 0);
  EXPECT_TRUE(Has("d/" + ok + "/"));
  // The file system object checks too, for callers other than the adapter.
  MkDirOp op{.Parent = kRootInodeID, .Name = longName, .Mode = kModeDirFlag | 0755};
  EXPECT_EQ(Error2Native(fs->mkDir(op)), -ENAMETOOLONG);
}

TEST_F(AdapterTest, TimesLinksAndSpecialFiles) {
  Put("f", "x");
  Resolve("f");
  // utimensat: nanoseconds kept, the access time follows, UTIME_OMIT stores nothing.
  mem->ResetCalls();
  struct stat atimeOnly {};
  atimeOnly.st_atim = {5, 0};
  EXPECT_EQ(Setattr("/f", atimeOnly, FUSE_SET_ATTR_ATIME), 0);
  EXPECT_EQ(StoreCalls(), 0u);
  const timespec set = {1577836800, 42};
  ASSERT_EQ(Utimens("/f", &set), 0);
  EXPECT_EQ(Get("f")->meta.at("fsmtime"), "1577836800.000000042");
  struct stat st = Stat("/f");
  EXPECT_EQ(st.st_mtim.tv_sec, 1577836800);
  EXPECT_EQ(st.st_mtim.tv_nsec, 42);
  EXPECT_EQ(st.st_atim.tv_nsec, 42);
  EXPECT_EQ(st.st_ctim.tv_sec, std::chrono::system_clock::to_time_t(clock.now()));
  ASSERT_EQ(Utimens("/f", nullptr), 0);  // utimes(NULL): now
  EXPECT_EQ(Stat("/f").st_mtim.tv_sec, std::chrono::system_clock::to_time_t(clock.now()));

  // Links: the caller owns them.
  ASSERT_EQ(Symlink("target/of/link", "/l", Caller{7, 8}), 0);
  EXPECT_EQ(Symlink("x", "/l"), -EEXIST);
  st = Stat("/l");
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFLNK | 0777));
  EXPECT_EQ(st.st_size, 14);
  EXPECT_EQ(st.st_uid, 7u);
  std::string target;
  ASSERT_EQ(linux_->Readlink(Ino("/l"), target), 0);
  EXPECT_EQ(target, "target/of/link");
  EXPECT_EQ(linux_->Readlink(Ino("/f"), target), -EINVAL);
  EXPECT_EQ(linux_->Readlink(999, target), -ENOENT);

  // Special files show their type; a type that cannot be stored leaves nothing.
  ASSERT_EQ(Mknod("/p", S_IFIFO | 0640, 0, Caller{9, 10}), 0);
  st = Stat("/p");
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFIFO | 0640));
  EXPECT_EQ(st.st_uid, 9u);
  EXPECT_EQ(st.st_gid, 10u);
  ASSERT_EQ(Mknod("/c", S_IFCHR | 0600, makedev(1, 3)), 0);
  st = Stat("/c");
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFCHR | 0600));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_EQ(Mknod("/bad", 0170000 | 0644, 0), -EPERM);
  EXPECT_FALSE(Has("bad"));

  // New files and directories belong to the caller.
  fuse_file_info fi{};
  fi.flags = O_WRONLY | O_CREAT;
  ASSERT_EQ(Create("/mine", 0600, &fi, Caller{11, 12}), 0);
  EXPECT_EQ(Stat("/mine").st_uid, 11u);
  EXPECT_EQ(linux_->Release(&fi), 0);
  ASSERT_EQ(Mkdir("/dir", 0750, Caller{13, 14}), 0);
  st = Stat("/dir");
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0750));
  EXPECT_EQ(st.st_gid, 14u);
}

TEST_F(AdapterTest, StatfsFigures) {
  struct statvfs st;
  std::memset(&st, 0, sizeof st);
  ASSERT_EQ(linux_->Statfs(st), 0);
  EXPECT_EQ(st.f_bsize, 4096u);
  EXPECT_EQ(st.f_frsize, 4096u);
  EXPECT_EQ(st.f_blocks, 274877906944ull);
  EXPECT_EQ(st.f_bavail, 274877906944ull);
  EXPECT_EQ(st.f_files, 10000u);
  EXPECT_EQ(st.f_ffree, 5000u);
  EXPECT_EQ(st.f_namemax, 255u);
}

TEST_F(AdapterTest, InitAsksForLargeRequestsListingsWithAttributesAndNoWriteBackCache) {
  fuse_conn_info conn{};
  conn.capable = FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_ASYNC_READ | FUSE_CAP_READDIRPLUS |
                 FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_ATOMIC_O_TRUNC;
  conn.want = FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_ASYNC_READ | FUSE_CAP_READDIRPLUS_AUTO;
  linux_->Init(&conn);
  EXPECT_EQ(conn.max_read, kMaxRequestSize);
  EXPECT_EQ(conn.max_write, kMaxRequestSize);
  EXPECT_EQ(conn.want, static_cast<unsigned>(FUSE_CAP_ASYNC_READ | FUSE_CAP_READDIRPLUS |
                                             FUSE_CAP_ATOMIC_O_TRUNC));
}

TEST(ModeWordTest, PermissionBitsTheFileTypeAndTheDirectoryFlag) {
  EXPECT_EQ(ModeWord(S_IFREG | 0644), 0644u);
  EXPECT_EQ(ModeWord(0755, true), kModeDirFlag | 0755);
  EXPECT_EQ(ModeWord(S_IFDIR | 0700), kModeDirFlag | 0700);
  EXPECT_EQ(ModeWord(S_IFREG | 04755), 04755u);
  EXPECT_EQ(ModeWord(S_IFDIR | 01777), kModeDirFlag | 01777);
  EXPECT_EQ(ModeWord(S_IFIFO | 0640), static_cast<uint32_t>(S_IFIFO | 0640));
  EXPECT_EQ(ModeWord(S_IFCHR | 0600), static_cast<uint32_t>(S_IFCHR | 0600));
  EXPECT_EQ(ModeWord(0170000 | 0600), 0170600u);  // kept, for mknod to refuse
  // What the kernel is shown of a stored word.
  EXPECT_EQ(ModeFileType(0644), static_cast<uint32_t>(S_IFREG));
  EXPECT_EQ(ModeFileType(kModeDirFlag | 0755), static_cast<uint32_t>(S_IFDIR));
  EXPECT_EQ(ModeFileType(S_IFLNK | 0777), static_cast<uint32_t>(S_IFLNK));
  EXPECT_EQ(StoredModeWord(S_IFREG | 0644, false), 0644u);
  EXPECT_EQ(StoredModeWord(S_IFDIR | 0644, false), 0644u);
  EXPECT_EQ(StoredModeWord(S_IFSOCK | 0755, false), static_cast<uint32_t>(S_IFSOCK | 0755));
  EXPECT_EQ(StoredModeWord(S_IFLNK | 0777, true), kModeDirFlag | 0777);
}

}  // namespace
}  // namespace veskfs::testing

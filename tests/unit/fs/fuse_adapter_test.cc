// The path adapter without a kernel: path resolution, the stat records, the checks it makes
// before calling the file system, open flags, rename flags and the handle calls by number.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fs/error2native.h"
#include "fs/fh.h"
#include "fs/fuse_high_linux.h"
#include "fs/utils_linux.h"
#include "unit/fs/fs_fixture.h"

namespace veskfs::testing {
namespace {

class AdapterTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    linux_ = std::make_unique<VeskfsLinux>(*fs);
  }

  struct stat Stat(const char* path, int* rc = nullptr) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    int n = linux_->Getattr(path, &st, nullptr);
    if (rc)
      *rc = n;
    else
      EXPECT_EQ(n, 0) << path;
    return st;
  }

  // Opens with `flags`; returns the handle, or fails the test.
  uint64_t OpenPath(const char* path, int flags) {
    fuse_file_info fi{};
    fi.flags = flags;
    EXPECT_EQ(linux_->Open(path, &fi), 0) << path;
    return fi.fh;
  }

  std::unique_ptr<VeskfsLinux> linux_;
};

TEST_F(AdapterTest, ResolveWalksNamesFromTheRoot) {
  Put("a/");
  Put("a/f", "x");
  struct Case {
    const char* path;
    const char* parent;  // key path of the parent, "-" for none
    const char* name;
    const char* target;  // key path of the target, "-" for none
  };
  const Case cases[] = {
      {"/", "", "", ""},
      {"/a", "", "a", "a"},
      {"/a/", "", "a", "a"},
      {"//a//f", "a", "f", "a/f"},
      {"/a/missing", "a", "missing", "-"},
      {"/missing/f", "-", "missing", "-"},
  };
  for (const Case& c : cases) {
    VeskfsLinux::Resolved r = linux_->resolve(c.path);
    EXPECT_EQ(r.err, 0) << c.path;
    EXPECT_EQ(r.parent ? r.parent->getFullPath() : "-", c.parent) << c.path;
    EXPECT_EQ(r.name, c.name) << c.path;
    EXPECT_EQ(r.target ? r.target->getFullPath() : "-", c.target) << c.path;
  }
}

TEST_F(AdapterTest, AMissingNameIsNoErrorOfTheWalkButAStoreFailureIs) {
  auto sink = Capture();
  VeskfsLinux::Resolved r = linux_->resolve("/nothing");
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(CountLines(*sink, "winfs resolve noent err, /nothing"), 1);
  EXPECT_EQ(CountLines(*sink, "Error2Native"), 1);

  mem->FailCall(AlOp::headFile, 1, SysError(EPERM), 100);
  r = linux_->resolve("/forbidden/x");
  EXPECT_EQ(r.err, -EPERM);
  EXPECT_EQ(r.name, "forbidden");
  EXPECT_EQ(r.target, fs->getRoot());
  EXPECT_EQ(CountLines(*sink, "winfs resolve err, /forbidden/x"), 1);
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

TEST_F(AdapterTest, StatOfAHandleWithoutAPath) {
  Put("f", "abc");
  uint64_t h = OpenPath("/f", O_RDONLY);
  fuse_file_info fi{};
  fi.fh = h;
  struct stat st;
  std::memset(&st, 0, sizeof st);
  ASSERT_EQ(linux_->Getattr(nullptr, &st, &fi), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(st.st_nlink, 1u);  // the open handle
  fi.fh = 999;
  EXPECT_EQ(linux_->Getattr(nullptr, &st, &fi), -ENOENT);
}

TEST_F(AdapterTest, NewNamesAreCheckedBeforeTheStore) {
  Put("d/");
  Put("d/f", "x");
  Resolve("d/f");
  mem->ResetCalls();
  EXPECT_EQ(linux_->Mkdir("/d/f", 0755), -EEXIST);
  EXPECT_EQ(linux_->Mknod("/d/f", S_IFREG | 0644, 0), -EEXIST);
  fuse_file_info fi{};
  fi.flags = O_WRONLY | O_CREAT;
  EXPECT_EQ(linux_->Create("/d/f", 0644, &fi), -EEXIST);
  EXPECT_EQ(Calls(AlOp::putBlob), 0u);
  EXPECT_EQ(linux_->Mkdir("/none/x", 0755), -ENOENT);
  EXPECT_EQ(Calls(AlOp::putBlob), 0u);

  ASSERT_EQ(linux_->Mkdir("/d/sub", 0750), 0);
  EXPECT_EQ(Get("d/sub/")->meta.at("fsperm"), std::to_string(kModeDirFlag | 0750));
  ASSERT_EQ(linux_->Create("/d/new", S_IFREG | 0640, &fi), 0);
  EXPECT_EQ(Get("d/new")->meta.at("fsperm"), std::to_string(0640));
  EXPECT_TRUE(fs->getFh(fi.fh)->forWrite);
}

TEST_F(AdapterTest, RemovalsCheckTheKind) {
  Put("d/");
  Put("f", "x");
  EXPECT_EQ(linux_->Unlink("/d"), -EISDIR);
  EXPECT_EQ(linux_->Rmdir("/f"), -ENOTDIR);
  EXPECT_EQ(linux_->Rmdir("/none"), -ENOENT);
  EXPECT_EQ(linux_->Unlink("/none/f"), -ENOENT);
  EXPECT_EQ(linux_->Unlink("/gone"), 0);  // the store has nothing to remove
  EXPECT_TRUE(Has("d/"));
  EXPECT_EQ(linux_->Unlink("/f"), 0);
  EXPECT_FALSE(Has("f"));
  EXPECT_EQ(linux_->Rmdir("/d"), 0);
  EXPECT_FALSE(Has("d/"));
}

TEST_F(AdapterTest, RenameFlags) {
  Put("a", "1");
  Put("b", "2");
  EXPECT_EQ(linux_->Rename("/a", "/b", RENAME_NOREPLACE), -EEXIST);
  EXPECT_EQ(linux_->Rename("/a", "/b", RENAME_EXCHANGE), -EINVAL);
  EXPECT_EQ(Get("a")->data, "1");
  EXPECT_EQ(Get("b")->data, "2");
  EXPECT_EQ(linux_->Rename("/none", "/c", 0), -ENOENT);
  EXPECT_EQ(linux_->Rename("/a", "/none/c", 0), -ENOENT);
  EXPECT_EQ(linux_->Rename("/a", "/c", RENAME_NOREPLACE), 0);
  EXPECT_EQ(Get("c")->data, "1");
  EXPECT_EQ(linux_->Rename("/c", "/b", 0), 0);
  EXPECT_EQ(Get("b")->data, "1");
  EXPECT_FALSE(Has("c"));
}

TEST_F(AdapterTest, ChownWithMinusOneKeepsThatId) {
  Put("f", "x", {{"fsuid", "5"}, {"fsgid", "6"}});
  ASSERT_EQ(linux_->Chown("/f", static_cast<uid_t>(-1), 77, nullptr), 0);
  EXPECT_EQ(Get("f")->meta.at("fsuid"), "5");
  EXPECT_EQ(Get("f")->meta.at("fsgid"), "77");
  ASSERT_EQ(linux_->Chmod("/f", S_IFREG | 0600, nullptr), 0);
  EXPECT_EQ(Get("f")->meta.at("fsperm"), std::to_string(0600));
  EXPECT_EQ(linux_->Chmod("/none", 0600, nullptr), -ENOENT);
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
  EXPECT_EQ(linux_->Open("/none", &fi), -ENOENT);
}

TEST_F(AdapterTest, HandleCallsWithUnknownHandles) {
  char buf[8];
  fuse_file_info fi{};
  fi.fh = ~0ull;
  EXPECT_EQ(linux_->Read("/f", buf, sizeof buf, 0, &fi), -ENOENT);
  fi.fh = 12345;
  EXPECT_EQ(linux_->Read("/f", buf, sizeof buf, 0, &fi), -ENOENT);
  EXPECT_EQ(linux_->Write("/f", buf, sizeof buf, 0, &fi), -ENOENT);
  EXPECT_EQ(linux_->Flush("/f", &fi), -ENOENT);
  EXPECT_EQ(linux_->Release("/f", &fi), -ENOENT);
  EXPECT_EQ(linux_->Fsync("/f", 0, &fi), -ENOENT);
  EXPECT_EQ(linux_->Releasedir("/", &fi), 0);
}

TEST_F(AdapterTest, ReadReturnsTheBytesAndTruncateWithoutWriterReplacesAtOnce) {
  Put("f", "hello world");
  fuse_file_info fi{};
  fi.fh = OpenPath("/f", O_RDONLY);
  char buf[64];
  EXPECT_EQ(linux_->Read("/f", buf, sizeof buf, 6, &fi), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(linux_->Read("/f", buf, sizeof buf, 100, &fi), 0);
  EXPECT_EQ(linux_->Truncate("/f", -1, nullptr), -EINVAL);
  // No write handle will close to upload: the empty object is stored now.
  EXPECT_EQ(linux_->Truncate("/f", 0, nullptr), 0);
  EXPECT_EQ(linux_->Utimens("/f", nullptr, nullptr), 0);
  EXPECT_EQ(Get("f")->data, "");
  EXPECT_EQ(Stat("/f").st_size, 0);
  EXPECT_EQ(linux_->Release("/f", &fi), 0);
  EXPECT_EQ(linux_->Truncate("/", 0, nullptr), -EISDIR);
}

// Collects what libfuse's fill function would receive.
struct Filled {
  std::vector<std::string> names;
  std::vector<off_t> offsets;
  std::vector<mode_t> modes;
  size_t room = 1000;  // answers "full" after this many entries
};
int Fill(void* buf, const char* name, const struct stat* st, off_t off, fuse_fill_dir_flags) {
  auto* f = static_cast<Filled*>(buf);
  if (f->names.size() == f->room) return 1;
  f->names.push_back(name);
  f->offsets.push_back(off);
  f->modes.push_back(st->st_mode);
  return 0;
}

TEST_F(AdapterTest, ReaddirHandsEveryEntryWithOffsetZero) {
  Put("d/");
  Put("d/a", "1");
  Put("d/b/");
  Put("d/c/x", "1");  // a virtual directory
  fuse_file_info fi{};
  ASSERT_EQ(linux_->Opendir("/d", &fi), 0);
  Filled f;
  ASSERT_EQ(linux_->Readdir("/d", &f, Fill, 0, &fi, static_cast<fuse_readdir_flags>(0)), 0);
  EXPECT_EQ(f.names, (std::vector<std::string>{".", "..", "a", "b", "c"}));
  EXPECT_EQ(f.offsets, std::vector<off_t>(5, 0));
  EXPECT_EQ(f.modes[2], static_cast<mode_t>(S_IFREG | 0777));
  EXPECT_EQ(f.modes[3], static_cast<mode_t>(S_IFDIR | 0777));
  EXPECT_EQ(f.modes[4], static_cast<mode_t>(S_IFDIR | 0777));

  Filled small;
  small.room = 3;
  ASSERT_EQ(linux_->Readdir("/d", &small, Fill, 0, &fi, static_cast<fuse_readdir_flags>(0)), 0);
  EXPECT_EQ(small.names.size(), 3u);
  EXPECT_EQ(linux_->Releasedir("/d", &fi), 0);
  EXPECT_EQ(linux_->Readdir("/d", &f, Fill, 0, &fi, static_cast<fuse_readdir_flags>(0)), -ENOENT);
  EXPECT_EQ(linux_->Opendir("/none", &fi), -ENOENT);
}

TEST_F(AdapterTest, UnprovidedAndRefusedOperations) {
  char buf[16] = "junk";
  EXPECT_EQ(linux_->Getxattr("/", "user.x", buf, sizeof buf), -ENOSYS);
  EXPECT_EQ(linux_->Setxattr("/", "user.x", "v", 1, 0), -ENOSYS);
  EXPECT_EQ(linux_->Listxattr("/", buf, sizeof buf), -ENOSYS);
  EXPECT_EQ(linux_->Removexattr("/", "user.x"), -ENOSYS);
  EXPECT_EQ(linux_->Access("/", 4), -ENOSYS);
  EXPECT_EQ(linux_->Fsyncdir("/", 0, nullptr), -ENOSYS);
  // Refused for this kind of file system rather than missing.
  Put("a", "x");
  EXPECT_EQ(linux_->Link("/a", "/b"), -EPERM);
  EXPECT_FALSE(Has("b"));
}

TEST_F(AdapterTest, NamesOverTheLimitAreTooLongOnEveryCall) {
  Put("d/");
  Put("d/f", "x");
  const std::string ok(255, 'n');
  const std::string longName(256, 'n');
  const std::string lp = "/d/" + longName;
  const std::string deep = "/" + longName + "/f";
  Resolve("d/f");
  mem->ResetCalls();
  fuse_file_info fi{};
  fi.flags = O_WRONLY | O_CREAT;
  int rc = 0;
  for (const std::string& p : {lp, deep}) {
    const char* c = p.c_str();
    Stat(c, &rc);
    EXPECT_EQ(rc, -ENAMETOOLONG) << p;
    EXPECT_EQ(linux_->Mkdir(c, 0755), -ENAMETOOLONG);
    EXPECT_EQ(linux_->Mknod(c, S_IFREG | 0644, 0), -ENAMETOOLONG);
    EXPECT_EQ(linux_->Create(c, 0644, &fi), -ENAMETOOLONG);
    EXPECT_EQ(linux_->Unlink(c), -ENAMETOOLONG);
    EXPECT_EQ(linux_->Rmdir(c), -ENAMETOOLONG);
    EXPECT_EQ(linux_->Rename("/d/f", c, 0), -ENAMETOOLONG);
    EXPECT_EQ(linux_->Rename(c, "/d/g", 0), -ENAMETOOLONG);
    EXPECT_EQ(linux_->Open(c, &fi), -ENAMETOOLONG);
    EXPECT_EQ(linux_->Chmod(c, 0600, nullptr), -ENAMETOOLONG);
  }
  EXPECT_EQ(Calls(AlOp::putBlob) + Calls(AlOp::headFile) + Calls(AlOp::rename), 0u);
  EXPECT_TRUE(Has("d/f"));
  ASSERT_EQ(linux_->Mkdir(("/d/" + ok).c_str(), 0755), 0);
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
  const timespec omit[2] = {{5, 0}, {0, UTIME_OMIT}};
  EXPECT_EQ(linux_->Utimens("/f", omit, nullptr), 0);
  EXPECT_EQ(StoreCalls(), 0u);
  const timespec set[2] = {{1, 0}, {1577836800, 42}};
  ASSERT_EQ(linux_->Utimens("/f", set, nullptr), 0);
  EXPECT_EQ(Get("f")->meta.at("fsmtime"), "1577836800.000000042");
  struct stat st = Stat("/f");
  EXPECT_EQ(st.st_mtim.tv_sec, 1577836800);
  EXPECT_EQ(st.st_mtim.tv_nsec, 42);
  EXPECT_EQ(st.st_atim.tv_nsec, 42);
  EXPECT_EQ(st.st_ctim.tv_sec, std::chrono::system_clock::to_time_t(clock.now()));
  ASSERT_EQ(linux_->Utimens("/f", nullptr, nullptr), 0);  // utimes(NULL): now
  EXPECT_EQ(Stat("/f").st_mtim.tv_sec, std::chrono::system_clock::to_time_t(clock.now()));

  // Links: the caller owns them; readlink cuts the target to the buffer, null-terminated.
  ASSERT_EQ(linux_->Symlink("target/of/link", "/l", Caller{7, 8}), 0);
  EXPECT_EQ(linux_->Symlink("x", "/l"), -EEXIST);
  EXPECT_EQ(linux_->Symlink("x", "/none/l"), -ENOENT);
  EXPECT_EQ(linux_->Symlink("x", ("/" + std::string(256, 's')).c_str()), -ENAMETOOLONG);
  st = Stat("/l");
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFLNK | 0777));
  EXPECT_EQ(st.st_size, 14);
  EXPECT_EQ(st.st_uid, 7u);
  char buf[64];
  ASSERT_EQ(linux_->Readlink("/l", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "target/of/link");
  ASSERT_EQ(linux_->Readlink("/l", buf, 7), 0);
  EXPECT_STREQ(buf, "target");
  EXPECT_EQ(linux_->Readlink("/f", buf, sizeof buf), -EINVAL);
  EXPECT_EQ(linux_->Readlink("/none", buf, sizeof buf), -ENOENT);

  // Special files show their type; a type that cannot be stored leaves nothing.
  ASSERT_EQ(linux_->Mknod("/p", S_IFIFO | 0640, 0, Caller{9, 10}), 0);
  st = Stat("/p");
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFIFO | 0640));
  EXPECT_EQ(st.st_uid, 9u);
  EXPECT_EQ(st.st_gid, 10u);
  ASSERT_EQ(linux_->Mknod("/c", S_IFCHR | 0600, makedev(1, 3)), 0);
  st = Stat("/c");
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFCHR | 0600));
  EXPECT_EQ(st.st_rdev, makedev(1, 3));
  EXPECT_EQ(linux_->Mknod("/bad", 0170000 | 0644, 0), -EPERM);
  EXPECT_FALSE(Has("bad"));

  // New files and directories belong to the caller.
  fuse_file_info fi{};
  fi.flags = O_WRONLY | O_CREAT;
  ASSERT_EQ(linux_->Create("/mine", 0600, &fi, Caller{11, 12}), 0);
  EXPECT_EQ(Stat("/mine").st_uid, 11u);
  EXPECT_EQ(linux_->Release("/mine", &fi), 0);
  ASSERT_EQ(linux_->Mkdir("/dir", 0750, Caller{13, 14}), 0);
  st = Stat("/dir");
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0750));
  EXPECT_EQ(st.st_gid, 14u);
}

TEST_F(AdapterTest, StatfsFigures) {
  struct statvfs st;
  std::memset(&st, 0, sizeof st);
  ASSERT_EQ(linux_->Statfs("/", &st), 0);
  EXPECT_EQ(st.f_bsize, 4096u);
  EXPECT_EQ(st.f_frsize, 4096u);
  EXPECT_EQ(st.f_blocks, 274877906944ull);
  EXPECT_EQ(st.f_bavail, 274877906944ull);
  EXPECT_EQ(st.f_files, 10000u);
  EXPECT_EQ(st.f_ffree, 5000u);
  EXPECT_EQ(st.f_namemax, 255u);
}

TEST_F(AdapterTest, InitAsksForLargeRequestsAndNoKernelWriteBackCache) {
  fuse_conn_info conn{};
  conn.want = FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_ASYNC_READ;
  fuse_config cfg{};
  cfg.entry_timeout = 5;
  EXPECT_EQ(linux_->Init(&conn, &cfg), linux_.get());
  EXPECT_EQ(conn.max_read, kMaxRequestSize);
  EXPECT_EQ(conn.max_write, kMaxRequestSize);
  EXPECT_EQ(conn.want, static_cast<unsigned>(FUSE_CAP_ASYNC_READ));
  EXPECT_EQ(cfg.use_ino, 1);
  EXPECT_EQ(cfg.hard_remove, 1);
  EXPECT_EQ(cfg.negative_timeout, 0);
  EXPECT_EQ(cfg.entry_timeout, 5);  // the option word's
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

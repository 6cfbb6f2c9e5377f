// The private-directory check shared by the local cache, the volume directories and staging.
#include "data/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace veskfs {
namespace {

namespace fs = std::filesystem;

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "privateXXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    base = t;
  }
  void TearDown() override { fs::remove_all(base); }
  static unsigned Mode(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string base;
};

TEST_F(PrivateDirTest, MakesTheMissingDirectories0700AndLeavesExistingParents) {
  ::chmod(base.c_str(), 0755);
  ASSERT_FALSE(EnsurePrivateDir(base + "/a/b/", "test dir"));
  EXPECT_EQ(Mode(base + "/a"), 0700u);
  EXPECT_EQ(Mode(base + "/a/b"), 0700u);
  EXPECT_EQ(Mode(base), 0755u);
  EXPECT_FALSE(EnsurePrivateDir(base + "/a/b", "test dir")) << "an existing one is fine";
}

TEST_F(PrivateDirTest, RefusesWhatOthersCouldPlaceOrChange) {
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // returns the directory to check
    Error want;
    bool needsRoot;
  };
  const Case cases[] = {
      {"a plain file",
       [&] {
         std::ofstream(base + "/plain") << "x";
         return base + "/plain";
       },
       SysError(ENOTDIR), false},
      {"a link to a directory of one's own",
       [&] {
         fs::create_directory(base + "/mine");
         fs::create_directory_symlink(base + "/mine", base + "/link");
         return base + "/link";
       },
       SysError(ENOTDIR), false},
      {"writable by the group",
       [&] {
         fs::create_directory(base + "/group");
         ::chmod((base + "/group").c_str(), 0770);
         return base + "/group";
       },
       SysError(EPERM), false},
      {"writable by others",
       [&] {
         fs::create_directory(base + "/open");
         ::chmod((base + "/open").c_str(), 01777);
         return base + "/open";
       },
       SysError(EPERM), false},
      {"owned by another user",
       [&] {
         fs::create_directory(base + "/theirs");
         EXPECT_EQ(::chown((base + "/theirs").c_str(), 12345, 12345), 0);
         ::chmod((base + "/theirs").c_str(), 0700);
         return base + "/theirs";
       },
       SysError(EPERM), true},
      {"the file system root", [] { return std::string("/"); }, SysError(EINVAL), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a directory away
    EXPECT_EQ(EnsurePrivateDir(c.prepare(), "test dir"), c.want);
  }
}

}  // namespace
}  // namespace veskfs

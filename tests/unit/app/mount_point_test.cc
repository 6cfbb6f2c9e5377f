#include "app/mount_point.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace veskfs {
namespace {

TEST(MountPointTest, MountTableEntriesAreMatchedWithTheirEscapes) {
  const std::string table =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "90 22 0:50 / /mnt/with\\040blank rw - fuse.veskfs veskfs rw\n"
      "91 22 0:51 / /mnt/back\\134slash rw - tmpfs tmpfs rw\n";
  EXPECT_TRUE(IsMountPoint("/proc", table));
  EXPECT_TRUE(IsMountPoint("/mnt/with blank", table));
  EXPECT_TRUE(IsMountPoint("/mnt/back\\slash", table));
  EXPECT_FALSE(IsMountPoint("/mnt/with\\040blank", table));
  EXPECT_FALSE(IsMountPoint("/mnt", table));
  EXPECT_FALSE(IsMountPoint("/proc/self", table));
}

TEST(MountPointTest, OnlyAnEmptyDirectoryThatIsNoMountPointPasses) {
  testing::TempDir dir;
  const std::string empty = dir.path() + "/empty", full = dir.path() + "/full";
  std::filesystem::create_directory(empty);
  std::filesystem::create_directory(full);
  dir.Write("full/.hidden", "x");
  const std::string file = dir.Write("file", "x");
  struct Case {
    std::string path;
    bool nonempty;
    std::string want;  // empty: passes
  } cases[] = {
      {empty, false, ""},
      {full, true, ""},
      {full, false, "mount point " + full + " is not empty"},
      {file, true, "mount point " + file + " is not a directory"},
      {dir.path() + "/missing", true,
       "mount point " + dir.path() + "/missing: No such file or directory"},
      {"/proc", true, "mount point /proc is a mount point already"},
  };
  for (const Case& c : cases) {
    Error e = CheckMountPoint(c.path, c.nonempty);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.path << ": " << e.message();
    } else {
      EXPECT_EQ(e.message().substr(0, c.want.size()), c.want) << e.message();
    }
  }
}

}  // namespace
}  // namespace veskfs

#include <gtest/gtest.h>

#include "app/flags.h"

namespace veskfs {
namespace {

const char kVersion[] =
    "  VESKFS Version: v1.6.8\n"
    "  Commit ID: abc1234\n"
    "  Build: 2022-08-17:11:01:12\n"
    "  GCC Version: 12.2.0 linux/x86_64\n";

TEST(VersionText, FourIndentedLines) {
  EXPECT_EQ(VersionText({"v1.6.8", "abc1234", "2022-08-17:11:01:12", "GCC", "12.2.0 linux/x86_64"}),
            kVersion);
}

// Each section is its own column block: the usage texts start two blanks after the widest
// name cell of the section ("--volume_info_timeout value", "--log_rotation_time value",
// "--help, -h"), behind the two blanks of the leading empty column.
const char kHelp[] = R"(veskfs - a single posix file system based on vesk
USAGE
  veskfs [global options] bucket mountpoint
Version
  VESKFS Version: v1.6.8
  Commit ID: abc1234
  Build: 2022-08-17:11:01:12
  GCC Version: 12.2.0 linux/x86_64

FUSE
  -o value                     Specify fuse/winfsp option
  --dir_info_timeout value     The expiration time of the directory information, in seconds (default: 5)
  --file_info_timeout value    File information expiration time, in seconds (default: 5)
  --volume_info_timeout value  Volume information expiration time, in seconds (default: 5)
  --case_insensitive           Is case sensitive
  --keep_filecache             keep filecache
  --disable_writeback          Use per-handle sequential writers instead of the write-back cache
  
OS
  --dcache_timeout value     How long to cache dentry for veskfs (default: 5m0s)
  --retry value              Number of times to retry a failed I/O (default: 5)
  --parallel value           Number of parallel I/O thread (default: 32)
  --debug                    Set debug level for fuse/winfsp
  --level value              Set log level: error/warn/info/debug (default: "info")
  --log_dir value            Set log dir
  --log_max_age value        Set log max age (default: 72h0m0s)
  --log_rotation_time value  Set log rotation time (default: 1h0m0s)
  --enable_load_dentries     enable auto init dentries in memory
  --readahead value          Readahead size. e.g.: 1m/1k/1  (default: "0")
  --etag value               Check etag for part. value is percent(0~100) (default: 50)
  --passwd value             specify access file (default: "/etc/veskfs/veskfs.yaml")
  --enable_md5               Enalbe md5 in http header
  --uid value                Specify default uid (default: -1)
  --gid value                Specify default gid (default: -1)
  --disable_check_vdir       disable detection of virtual directories
  --update                   Update veskfs to /bin/veskfs
  -n                         Doesn't check access when mount veskfs
  -l                         Enable local cache for small file
  -p value                   Specify local cache location (default: "/tmp/veskfs/")
  --prefix value             Specify bucket prefix path
  --gfl                      Enable get_file_list
  --direct_read              Enable cache bypass read
  --perf_dump value          How long to output the performance dump (default: 1h0m0s)
  --skip_ne_dir_lookup       Skip non-essential directory checking, such as files ending in ".log",".png",".jpg", etc.
  --storage_class value      Storage type, including "STANDARD", "IA" (default: "STANDARD")
  --pprof_addr value         Listen address of the profiling server (default: "127.0.0.1:8899")
  --staging_limit value      Largest file changed in place, staged on local disk. e.g.: 1g/512m; 0: off (default: "1g")
  --stall_timeout value      Cut and retry a store request when no byte moves for this long; 0 never (default: 30s)
  
MISC
  --help, -h  show help
  -f          foreground
  
)";

TEST(HelpText, FullLayout) { EXPECT_EQ(HelpText(NewApp(kVersion)), kHelp); }

TEST(HelpText, SectionsOfEveryFlag) {
  App app = NewApp(kVersion);
  // 34 of the table, --pprof_addr, --staging_limit, --stall_timeout, --disable_writeback,
  // and the parser's own --version.
  ASSERT_EQ(app.flags.size(), 39u);
  EXPECT_EQ(app.flags.back().name, "version, v");
  EXPECT_EQ(allFlags().count("version, v"), 0u);  // so the help never lists it

  const FlagSections& s = allFlags();
  EXPECT_EQ(s.size(), 38u);
  EXPECT_EQ(s.at("help, h"), "misc");
  EXPECT_EQ(s.at("f"), "misc");
  for (const char* name : {"o", "dir_info_timeout", "file_info_timeout", "volume_info_timeout",
                           "case_insensitive", "keep_filecache", "disable_writeback"}) {
    EXPECT_EQ(s.at(name), "winfsp") << name;
  }
  size_t os = 0;
  for (const auto& [name, word] : s) os += word == "os";
  EXPECT_EQ(os, 29u);

  auto fuse = cate(app.flags, "winfsp");
  ASSERT_EQ(fuse.size(), 7u);
  EXPECT_EQ(fuse.back().name, "disable_writeback");
  EXPECT_EQ(fuse[0].name, "o");  // list order: -o is declared among the general flags
  EXPECT_TRUE(cate(app.flags, "nothing").empty());
}

TEST(HelpText, VersionPrinterAddsNothing) {
  std::ostringstream out;
  VersionPointer(NewApp(kVersion), out);
  EXPECT_EQ(out.str(), kVersion);
}

}  // namespace
}  // namespace veskfs

#include "app/flags.h"

#include "app/platform_flags.h"
#include "app/tab_writer.h"
#include "common/config.h"

namespace veskfs {

namespace {

using namespace cli;

struct FlagTable {
  std::vector<Flag> flags;
  FlagSections sections;
};

FlagTable MakeTable() {
  FlagTable t;
  t.flags = {
      BoolFlag("help, h", "show help"),
      BoolFlag("f", "foreground"),
      DurationFlag("dcache_timeout", kDefaultDcacheTimeout, "How long to cache dentry for veskfs"),
      IntFlag("retry", kDefaultRetry, "Number of times to retry a failed I/O"),
      IntFlag("parallel", kDefaultParallel, "Number of parallel I/O thread"),
      BoolFlag("debug", "Set debug level for fuse/winfsp"),
      StringFlag("level", std::string(kDefaultLevel), "Set log level: error/warn/info/debug"),
      StringFlag("log_dir", "", "Set log dir"),
      DurationFlag("log_max_age", kDefaultLogMaxAge, "Set log max age"),
      DurationFlag("log_rotation_time", kDefaultLogRotationTime, "Set log rotation time"),
      BoolFlag("enable_load_dentries", "enable auto init dentries in memory"),
      StringFlag("readahead", std::string(kDefaultReadahead), "Readahead size. e.g.: 1m/1k/1 "),
      IntFlag("etag", kDefaultEtag, "Check etag for part. value is percent(0~100)"),
      StringFlag("passwd", std::string(kDefaultPasswdFile), "specify access file"),
      StringSliceFlag("o", "Specify fuse/winfsp option"),
      BoolFlag("enable_md5", "Enalbe md5 in http header"),
      IntFlag("uid", kDefaultId, "Specify default uid"),
      IntFlag("gid", kDefaultId, "Specify default gid"),
      BoolFlag("disable_check_vdir", "disable detection of virtual directories"),
      BoolFlag("update", "Update veskfs to /bin/veskfs"),
      BoolFlag("n", "Doesn't check access when mount veskfs"),
      BoolFlag("l", "Enable local cache for small file"),
      StringFlag("p", std::string(kDefaultLocalPath), "Specify local cache location"),
      StringFlag("prefix", "", "Specify bucket prefix path"),
      BoolFlag("gfl", "Enable get_file_list"),
      BoolFlag("direct_read", "Enable cache bypass read"),
      DurationFlag("perf_dump", kDefaultPerfDump, "How long to output the performance dump"),
      BoolFlag("skip_ne_dir_lookup",
               "Skip non-essential directory checking, such as files ending in "
               "\".log\",\".png\",\".jpg\", etc."),
      StringFlag("storage_class", std::string(kDefaultStorageClass),
                 "Storage type, including \"STANDARD\", \"IA\""),
      StringFlag("pprof_addr", std::string(kDefaultPprofAddr),
                 "Listen address of the profiling server"),
      StringFlag("staging_limit", std::string(kDefaultStagingLimit),
                 "Largest file changed in place, staged on local disk. e.g.: 1g/512m; 0: off"),
      DurationFlag("stall_timeout", kDefaultStallTimeout,
                   "Cut and retry a store request when no byte moves for this long; 0 never"),
  };
  for (const Flag& f : t.flags) t.sections[f.name] = "os";
  t.sections["help, h"] = "misc";
  t.sections["f"] = "misc";
  FillPlatformFlags(t.flags, t.sections);
  return t;
}

const FlagTable& Table() {
  static const FlagTable* table = new FlagTable(MakeTable());
  return *table;
}

}  // namespace

const FlagSections& allFlags() { return Table().sections; }

App NewApp(std::string version) {
  App app;
  app.name = "veskfs";
  app.usage = "veskfs [global options] bucket mountpoint";
  app.version = std::move(version);
  app.flags = Table().flags;
  // The parser's own switch; it has no help section, so the help does not list it.
  app.flags.push_back(BoolFlag("version, v", "print the version"));
  return app;
}

std::string VersionText(const BuildInfo& info) {
  return fmt::format("  VESKFS Version: {}\n  Commit ID: {}\n  Build: {}\n  {} Version: {}\n",
                     info.version, info.commit, info.build_time, info.toolchain_name,
                     info.toolchain_version);
}

std::vector<Flag> cate(const std::vector<Flag>& flags, std::string_view section) {
  std::vector<Flag> out;
  const FlagSections& sections = allFlags();
  for (const Flag& f : flags) {
    auto it = sections.find(f.name);
    if (it != sections.end() && it->second == section) out.push_back(f);
  }
  return out;
}

std::string HelpText(const App& app) {
  std::string text = app.name + " - a single posix file system based on vesk\n";
  text += "USAGE\n\t" + app.usage + "\n";
  text += "Version\n" + app.version + "\n";
  static constexpr std::pair<std::string_view, std::string_view> kSections[] = {
      {"winfsp", "FUSE"}, {"os", "OS"}, {"misc", "MISC"}};
  for (const auto& [word, title] : kSections) {
    text += std::string(title) + "\n";
    for (const Flag& f : cate(app.flags, word)) text += "\t" + FlagString(f) + "\n";
    text += "\t\n";
  }
  return AlignColumns(text, {.minwidth = 1, .padding = 2, .padchar = ' '});
}

void VersionPointer(const App& app, std::ostream& out) { out << app.version; }

}  // namespace veskfs

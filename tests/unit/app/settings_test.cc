#include "app/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "app/flags.h"
#include "common/logger.h"
#include "temp_dir.h"

namespace veskfs {
namespace {

using namespace std::chrono_literals;

const char kCredentials[] = "access_key: ak\nsecret_key: sk\nendpoint: vesk.example.com\n";

class SettingsTest : public ::testing::Test {
 protected:
  void TearDown() override { logger::SetLevel(logger::kInfo); }

  // PopulateConfig over `flags`, the positional arguments "bkt" and "/mnt/v", and a settings
  // file holding `yaml`.
  Result<std::shared_ptr<FSConfig>> Populate(std::vector<std::string> flags,
                                             const std::string& yaml) {
    std::vector<std::string> words = {"--passwd", dir_.Write("veskfs.yaml", yaml)};
    words.insert(words.end(), flags.begin(), flags.end());
    words.push_back("bkt");
    words.push_back("/mnt/v");
    auto c = cli::Parse(NewApp("").flags, words);
    EXPECT_TRUE(c.ok()) << c.err.message();
    console_.str("");
    return PopulateConfig(c.value, console_);
  }

  testing::TempDir dir_;
  std::ostringstream console_;
};

struct Case {
  std::string name;
  std::vector<std::string> flags;
  std::string file;  // keys after the credentials
  std::function<void(const FSConfig&)> check;
};

// The switches that both a flag and a file key can turn on.
void ExpectSharedSwitchesOn(const FSConfig& c) {
  EXPECT_TRUE(c.enable_direct_read);
  EXPECT_TRUE(c.enable_local);
  EXPECT_TRUE(c.enable_get_file_list);
  EXPECT_TRUE(c.skip_ne_dir_lookup);
  EXPECT_TRUE(c.debugFuse);
  EXPECT_TRUE(c.disable_check_vdir);
  EXPECT_TRUE(c.no_check);
  EXPECT_TRUE(c.enable_md5);
  EXPECT_TRUE(c.enable_load_dentries);
  EXPECT_TRUE(c.keep_pagecache);
}

TEST_F(SettingsTest, Precedence) {
  const std::vector<Case> cases = {
      {"defaults",
       {},
       "",
       [](const FSConfig& c) {
         EXPECT_EQ(c.Bucket, "bkt");
         EXPECT_EQ(c.MountPoint, "/mnt/v");
         EXPECT_EQ(c.retry, 5);
         EXPECT_EQ(c.parallel, 32);
         EXPECT_EQ(c.etag, 50);
         EXPECT_EQ(c.uid, 4294967295u);
         EXPECT_EQ(c.gid, 4294967295u);
         EXPECT_EQ(c.dcache_ttl, 5min);
         EXPECT_EQ(c.perf_output_period, 1h);
         EXPECT_EQ(c.LogMaxAge, 72h);
         EXPECT_EQ(c.LogRotationTime, 1h);
         EXPECT_EQ(c.readahead, 0u);
         EXPECT_EQ(c.log_level, logger::kInfo);
         EXPECT_EQ(c.storage_class, "STANDARD");
         EXPECT_EQ(c.local_path, "/tmp/veskfs/");
         EXPECT_EQ(c.pprof_addr, "127.0.0.1:8899");
         EXPECT_EQ(c.max_put_size, 4194304u);
         EXPECT_EQ(c.dir_info_ttl, 5);
         EXPECT_EQ(c.file_info_ttl, 5);
         EXPECT_EQ(c.volume_info_ttl, 5);
         EXPECT_TRUE(c.writeback);
         EXPECT_FALSE(c.allow_other);
         EXPECT_FALSE(c.Foreground);
         EXPECT_EQ(c.entry_ttl, 0ns);
         EXPECT_EQ(c.attr_ttl, 0ns);
         EXPECT_TRUE(c.fuseOptions.empty());
       }},
      // read-ahead
      {"readahead 1m",
       {"--readahead", "1m"},
       "",
       [](auto& c) { EXPECT_EQ(c.readahead, 1048576u); }},
      {"readahead 512k",
       {"--readahead", "512k"},
       "",
       [](auto& c) { EXPECT_EQ(c.readahead, 524288u); }},
      {"readahead 100", {"--readahead", "100"}, "", [](auto& c) { EXPECT_EQ(c.readahead, 100u); }},
      {"file readahead is lower-cased",
       {},
       "readahead: 1M\n",
       [](auto& c) { EXPECT_EQ(c.readahead, 1048576u); }},
      {"flag readahead wins",
       {"--readahead", "4k"},
       "readahead: 1m\n",
       [](auto& c) { EXPECT_EQ(c.readahead, 4096u); }},
      // log level
      {"level info takes the file",
       {"--level", "info"},
       "level: debug\n",
       [](auto& c) { EXPECT_EQ(c.log_level, logger::kDebug); }},
      {"level warn wins",
       {"--level", "warn"},
       "level: debug\n",
       [](auto& c) { EXPECT_EQ(c.log_level, logger::kWarning); }},
      {"level is case-sensitive",
       {"--level", "DEBUG"},
       "",
       [](auto& c) { EXPECT_EQ(c.log_level, logger::kInfo); }},
      {"level error",
       {"--level", "error"},
       "",
       [](auto& c) { EXPECT_EQ(c.log_level, logger::kError); }},
      // etag
      {"etag below 0", {"--etag", "-5"}, "", [](auto& c) { EXPECT_EQ(c.etag, 50); }},
      {"etag above 100", {"--etag", "150"}, "", [](auto& c) { EXPECT_EQ(c.etag, 100); }},
      {"etag 0 stays", {"--etag", "0"}, "etag: 30\n", [](auto& c) { EXPECT_EQ(c.etag, 0); }},
      {"file etag", {}, "etag: 80\n", [](auto& c) { EXPECT_EQ(c.etag, 80); }},
      {"file etag above 100", {}, "etag: 500\n", [](auto& c) { EXPECT_EQ(c.etag, 100); }},
      // perf dump
      {"perf_dump below 5s",
       {"--perf_dump", "2s"},
       "",
       [](auto& c) { EXPECT_EQ(c.perf_output_period, 20s); }},
      {"perf_dump 5s stays",
       {"--perf_dump", "5s"},
       "",
       [](auto& c) { EXPECT_EQ(c.perf_output_period, 5s); }},
      {"file perf_dump",
       {},
       "perf_dump: 10m\n",
       [](auto& c) { EXPECT_EQ(c.perf_output_period, 10min); }},
      // stall time-out
      {"stall_timeout default", {}, "", [](auto& c) { EXPECT_EQ(c.stall_timeout, 30s); }},
      {"stall_timeout given",
       {"--stall_timeout", "1500ms"},
       "",
       [](auto& c) { EXPECT_EQ(c.stall_timeout, 1500ms); }},
      {"stall_timeout below 0 is off",
       {"--stall_timeout", "-1s"},
       "",
       [](auto& c) { EXPECT_EQ(c.stall_timeout, 0s); }},
      // parallel and retry
      {"parallel -1", {"--parallel", "-1"}, "", [](auto& c) { EXPECT_EQ(c.parallel, 20); }},
      {"parallel 0", {"--parallel", "0"}, "", [](auto& c) { EXPECT_EQ(c.parallel, 20); }},
      {"file parallel", {}, "parallel: 8\n", [](auto& c) { EXPECT_EQ(c.parallel, 8); }},
      {"file parallel negative", {}, "parallel: -3\n", [](auto& c) { EXPECT_EQ(c.parallel, 20); }},
      {"retry 0", {"--retry", "0"}, "", [](auto& c) { EXPECT_EQ(c.retry, 1); }},
      {"retry -3", {"--retry", "-3"}, "", [](auto& c) { EXPECT_EQ(c.retry, 1); }},
      {"retry at default loses",
       {"--retry", "5"},
       "retry: 9\n",
       [](auto& c) { EXPECT_EQ(c.retry, 9); }},
      {"retry given wins", {"--retry", "6"}, "retry: 9\n", [](auto& c) { EXPECT_EQ(c.retry, 6); }},
      {"file retry 0 is not given", {}, "retry: 0\n", [](auto& c) { EXPECT_EQ(c.retry, 5); }},
      // owner
      {"uid 0 wins", {"--uid", "0"}, "uid: 1000\n", [](auto& c) { EXPECT_EQ(c.uid, 0u); }},
      {"file uid 0 is not given", {}, "uid: 0\n", [](auto& c) { EXPECT_EQ(c.uid, 4294967295u); }},
      {"file uid",
       {"--uid", "-1"},
       "uid: 1000\ngid: 100\n",
       [](auto& c) {
         EXPECT_EQ(c.uid, 1000u);
         EXPECT_EQ(c.gid, 100u);
       }},
      {"gid given wins", {"--gid", "7"}, "gid: 100\n", [](auto& c) { EXPECT_EQ(c.gid, 7u); }},
      // storage class
      {"storage class upper-cased",
       {"--storage_class", "ia"},
       "",
       [](auto& c) { EXPECT_EQ(c.storage_class, "IA"); }},
      {"file storage class",
       {},
       "storage_class: ia\n",
       [](auto& c) { EXPECT_EQ(c.storage_class, "IA"); }},
      {"lower-case flag is given",
       {"--storage_class", "standard"},
       "storage_class: ia\n",
       [](auto& c) { EXPECT_EQ(c.storage_class, "STANDARD"); }},
      // durations
      {"dcache flag given, bad key unread",
       {"--dcache_timeout", "6m"},
       "dcache_timeout: abc\n",
       [](auto& c) { EXPECT_EQ(c.dcache_ttl, 6min); }},
      {"dcache flag at default by value",
       {"--dcache_timeout", "300s"},
       "dcache_timeout: 1m\n",
       [](auto& c) { EXPECT_EQ(c.dcache_ttl, 1min); }},
      {"file log ages",
       {},
       "log_max_age: 48h\nlog_rotation_time: 30m\n",
       [](auto& c) {
         EXPECT_EQ(c.LogMaxAge, 48h);
         EXPECT_EQ(c.LogRotationTime, 30min);
       }},
      {"unread duration keys are accepted",
       {},
       "attr_timeout: abc\nentry_timeout: x\n",
       [](auto& c) { EXPECT_EQ(c.attr_ttl, 0ns); }},
      // switches are ORed
      {"file switches",
       {},
       "direct_read: true\nenable_local: true\nget_file_list: true\nskip_ne_dir_lookup: true\n"
       "debug: true\ndisable_check_vdir: true\nno_check: true\nenable_md5: true\n"
       "enable_load_dentries: true\nkeep_pagecache: true\nasync_dio: true\n"
       "disable_async_read: true\nallow_other: true\n",
       [](auto& c) {
         ExpectSharedSwitchesOn(c);
         EXPECT_TRUE(c.async_dio);
         EXPECT_TRUE(c.disable_async_read);
         EXPECT_TRUE(c.allow_other);
       }},
      {"flag switches survive false keys",
       {"--direct_read", "-l", "--gfl", "--skip_ne_dir_lookup", "--debug", "--disable_check_vdir",
        "-n", "--enable_md5", "--enable_load_dentries", "--keep_filecache", "--case_insensitive",
        "-f"},
       "direct_read: false\nenable_local: false\nno_check: false\nkeep_pagecache: false\n",
       [](auto& c) {
         ExpectSharedSwitchesOn(c);
         EXPECT_TRUE(c.case_insensitive);
         EXPECT_TRUE(c.Foreground);
       }},
      // FUSE options
      {"-o allow_other",
       {"-o", "allow_other"},
       "",
       [](auto& c) {
         EXPECT_TRUE(c.allow_other);
         EXPECT_EQ(c.fuseOptions.at("allow_other"), "");
       }},
      {"-o pairs",
       {"-o", "volname=x,allow_other=1"},
       "",
       [](auto& c) {
         EXPECT_EQ(c.fuseOptions,
                   (std::map<std::string, std::string>{{"volname", "x"}, {"allow_other", "1"}}));
         EXPECT_TRUE(c.allow_other);
       }},
      {"-o words in order",
       {"-o", "a=1,b", "-o", "c", "-o", "a=2=3"},
       "",
       [](auto& c) {
         EXPECT_EQ(c.fuseOptions,
                   (std::map<std::string, std::string>{{"a", "2=3"}, {"b", ""}, {"c", ""}}));
         EXPECT_FALSE(c.allow_other);
       }},
      // write-back: on unless the flag turns it off and the file key leaves it off
      {"--disable_writeback",
       {"--disable_writeback"},
       "",
       [](auto& c) { EXPECT_FALSE(c.writeback); }},
      {"file writeback wins over --disable_writeback",
       {"--disable_writeback"},
       "writeback: true\n",
       [](auto& c) { EXPECT_TRUE(c.writeback); }},
      {"file writeback false keeps the default",
       {},
       "writeback: false\n",
       [](auto& c) { EXPECT_TRUE(c.writeback); }},
      // FUSE time-outs are whole seconds
      {"time-outs cut to whole seconds",
       {"--dir_info_timeout", "2.7", "--file_info_timeout", "0.5", "--volume_info_timeout", "-1.5"},
       "",
       [](auto& c) {
         EXPECT_EQ(c.dir_info_ttl, 2);
         EXPECT_EQ(c.file_info_ttl, 0);
         EXPECT_EQ(c.volume_info_ttl, -1);
       }},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    auto r = Populate(t.flags, kCredentials + t.file);
    ASSERT_TRUE(r.ok()) << r.err.message();
    t.check(*r.value);
    EXPECT_EQ(G_FSConfig.get(), r.value.get());  // the published record is the built one
  }
}

TEST_F(SettingsTest, TextKeysReplaceFlagsLeftOut) {
  struct Text {
    std::string flag, key;
    std::string FSConfig::*field;
  };
  for (const Text& t : std::vector<Text>{
           {"--prefix", "prefix", &FSConfig::prefix},
           {"-p", "local_path", &FSConfig::local_path},
           {"--log_dir", "log_dir", &FSConfig::LogDir},
           {"--pprof_addr", "pprof_addr", &FSConfig::pprof_addr},
       }) {
    SCOPED_TRACE(t.key);
    std::string file = std::string(kCredentials) + t.key + ": from/file/\n";
    auto left_out = Populate({}, file);
    ASSERT_TRUE(left_out.ok()) << left_out.err.message();
    EXPECT_EQ((*left_out.value).*t.field, "from/file/");
    auto given = Populate({t.flag, "from/flag/"}, file);
    ASSERT_TRUE(given.ok()) << given.err.message();
    EXPECT_EQ((*given.value).*t.field, "from/flag/");
  }
}

TEST_F(SettingsTest, LevelReachesTheLoggers) {
  ASSERT_TRUE(Populate({"--level", "warn"}, kCredentials).ok());
  EXPECT_EQ(logger::Level(), logger::kWarning);
  EXPECT_EQ(logger::GetLogger()->level(), logger::kWarning);
}

TEST_F(SettingsTest, Failures) {
  struct Failure {
    std::string name;
    std::vector<std::string> flags;
    std::string file;
    std::string message;
  };
  const std::string creds = kCredentials;
  const std::vector<Failure> cases = {
      {"no access key",
       {},
       "secret_key: s\nendpoint: e\n",
       "parse config error, access_key is required"},
      {"access key reported first",
       {},
       "endpoint: e\n",
       "parse config error, access_key is required"},
      {"no secret key",
       {},
       "access_key: a\nendpoint: e\n",
       "parse config error, secret_key is required"},
      {"no endpoint",
       {},
       "access_key: a\nsecret_key: s\n",
       "parse config error, endpoint key is required"},
      {"empty file", {}, "", "parse config error, access_key is required"},
      {"bad dcache_timeout",
       {"--dcache_timeout", "5m"},
       creds + "dcache_timeout: abc\n",
       "invalid value abc for dcache_timeout :parse error"},
      {"bad perf_dump",
       {},
       creds + "perf_dump: 10\n",
       "invalid value 10 for perf_dump :parse error"},
      {"bad log_max_age",
       {},
       creds + "log_max_age: x\n",
       "invalid value x for log_max_age :parse error"},
      {"bad log_rotation_time",
       {},
       creds + "log_rotation_time: 1y\n",
       "invalid value 1y for log_rotation_time :parse error"},
      {"first bad duration decides",
       {},
       creds + "log_max_age: x\ndcache_timeout: y\n",
       "invalid value y for dcache_timeout :parse error"},
      {"upper-case flag readahead", {"--readahead", "1M"}, creds, "parse readhead error 1M"},
      {"readahead unit of two letters",
       {"--readahead", "1mk"},
       creds,
       "parse readhead unit error mk"},
      {"file readahead unit", {}, creds + "readahead: 2KK\n", "parse readhead unit error kk"},
      {"readahead digits after unit", {"--readahead", "1m5"}, creds, "parse readhead error 1m5"},
      {"empty readahead", {"--readahead", ""}, creds, "parse readhead error "},
      {"readahead too large",
       {"--readahead", "99999999999999999999"},
       creds,
       "strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
      {"readahead wraps",
       {"--readahead", "17592186044416m"},
       creds,
       "strconv.ParseUint: parsing \"17592186044416m\": value out of range"},
      {"prefix with -n", {"--prefix", "logs/", "-n"}, creds, "Doesn't allow -n and --prefix"},
      {"file prefix with file no_check",
       {},
       creds + "prefix: logs/\nno_check: true\n",
       "Doesn't allow -n and --prefix"},
      {"prefix without slash", {"--prefix", "logs"}, creds, "prefix must end up with  /"},
      {"wrong storage class", {"--storage_class", "cold"}, creds, "wrong storage class"},
      {"empty storage class",
       {"--storage_class", ""},
       creds + "storage_class: ia\n",
       "wrong storage class"},
      {"readahead before prefix and class",
       {"--readahead", "x", "--prefix", "a"},
       creds + "storage_class: cold\n",
       "parse readhead error x"},
  };
  for (const Failure& t : cases) {
    SCOPED_TRACE(t.name);
    auto r = Populate(t.flags, t.file);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.message(), t.message);
    EXPECT_EQ(console_.str(), "");
  }
}

TEST_F(SettingsTest, FileErrorsArePrintedWithThePath) {
  auto c = cli::Parse(NewApp("").flags, {"--passwd", dir_.path() + "/missing.yaml", "b", "m"});
  ASSERT_TRUE(c.ok());
  auto r = PopulateConfig(c.value, console_);
  ASSERT_FALSE(r.ok());
  const std::string path = dir_.path() + "/missing.yaml";
  EXPECT_EQ(r.err.message(), "open " + path + ": no such file or directory");
  EXPECT_EQ(console_.str(), "parse config read file error: open " + path +
                                ": no such file or directory, " + path + "\n");

  r = Populate({}, "access_key: [unclosed\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message().rfind("yaml: line ", 0), 0u) << r.err.message();
  EXPECT_EQ(console_.str(),
            "parse config yaml error " + r.err.message() + ", " + dir_.path() + "/veskfs.yaml\n");

  r = Populate({}, std::string(kCredentials) + "retry: many\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(),
            "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `many` into int");
}

// The secret key lives in the file: one that the group or others can read is refused.
TEST_F(SettingsTest, ASettingsFileOthersCanReadIsRefused) {
  const std::string path = dir_.Write("veskfs.yaml", kCredentials);
  for (const auto& [mode, refused] : std::vector<std::pair<unsigned, bool>>{{0600, false},
                                                                            {0400, false},
                                                                            {0700, false},
                                                                            {0620, false},
                                                                            {0640, true},
                                                                            {0604, true},
                                                                            {0644, true}}) {
    std::filesystem::permissions(path, std::filesystem::perms(mode));
    auto c = cli::Parse(NewApp("").flags, {"--passwd", path, "b", "m"});
    ASSERT_TRUE(c.ok());
    auto r = PopulateConfig(c.value, console_);
    EXPECT_EQ(!r.ok(), refused) << std::oct << mode;
    if (refused) {
      EXPECT_EQ(r.err.message(),
                fmt::format("settings file {} has mode {:04o}: others can read the secret key in "
                            "it; chmod 600 {}",
                            path, mode, path));
    }
  }
}

TEST(ParseFuseOption, SplitsPairs) {
  std::map<std::string, std::string> m;
  parseFuseOption(m, "a=1,b,,c=");
  parseFuseOption(m, "b=2");
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"", ""}, {"a", "1"}, {"b", "2"}, {"c", ""}}));
}

}  // namespace
}  // namespace veskfs

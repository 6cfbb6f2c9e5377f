#include <gtest/gtest.h>

#include "common/config.h"
#include "temp_dir.h"

namespace veskfs {
namespace {

TEST(DecodeBucketConfig, EveryKeyByName) {
  auto r = DecodeBucketConfig(R"(
access_key: AK
secret_key: SK
endpoint: vesk.example.com
hosts: [h1, h2, 3]
retry: 3
get_file_list: yes
keep_pagecache: true
no_check: on
parallel: 0x10
disable_check_vdir: True
readahead: 1M
dcache_timeout: 10s
entry_timeout: 1s
attr_timeout: 2s
congestion_threshold: 65535
max_background: 12
log_dir: /var/log/veskfs
allow_other: true
async_dio: true
skip_ne_dir_lookup: true
writeback: true
enable_local: true
direct_read: true
disable_async_read: true
debug: true
enable_md5: true
perf_dump: 1m
log_max_age: 24h
log_rotation_time: 2h
uid: 4294967294
gid: 100
prefix: data/
etag: -7
level: debug
storage_class: IA
local_path: /var/cache/veskfs/
enable_load_dentries: true
pprof_addr: 127.0.0.1:0
unknown_key: {nested: [1, 2]}
)");
  ASSERT_TRUE(r.ok()) << r.err.message();
  const BucketConfig& b = r.value;
  EXPECT_EQ(b.Access_key, "AK");
  EXPECT_EQ(b.Secret_key, "SK");
  EXPECT_EQ(b.Endpoint, "vesk.example.com");
  EXPECT_EQ(b.Hosts, (std::vector<std::string>{"h1", "h2", "3"}));
  EXPECT_EQ(b.Retry, 3);
  EXPECT_TRUE(b.Get_file_list);
  EXPECT_TRUE(b.Keep_pagecache);
  EXPECT_TRUE(b.No_check);
  EXPECT_EQ(b.Parallel, 16);
  EXPECT_TRUE(b.Disable_check_vdir);
  EXPECT_EQ(b.Readahead, "1M");
  EXPECT_EQ(b.Dcache_ttl, "10s");
  EXPECT_EQ(b.Entry_ttl, "1s");
  EXPECT_EQ(b.Attr_ttl, "2s");
  EXPECT_EQ(b.Congestion_threshold, 65535);
  EXPECT_EQ(b.Max_background, 12);
  EXPECT_EQ(b.LogDir, "/var/log/veskfs");
  EXPECT_TRUE(b.Allow_other && b.Async_dio && b.Skip_ne_dir_lookup && b.Writeback &&
              b.Enable_local && b.Enable_direct_read && b.Disable_async_read && b.DebugFuse &&
              b.Enable_md5 && b.Enable_load_dentries);
  EXPECT_EQ(b.Perf_output_period, "1m");
  EXPECT_EQ(b.LogMaxAge, "24h");
  EXPECT_EQ(b.LogRotationTime, "2h");
  EXPECT_EQ(b.Uid, 4294967294u);
  EXPECT_EQ(b.Gid, 100u);
  EXPECT_EQ(b.Prefix, "data/");
  EXPECT_EQ(b.Etag, -7);
  EXPECT_EQ(b.Log_level, "debug");
  EXPECT_EQ(b.Storage_class, "IA");
  EXPECT_EQ(b.Local_path, "/var/cache/veskfs/");
  EXPECT_EQ(b.Pprof_addr, "127.0.0.1:0");
}

TEST(DecodeBucketConfig, ScalarsFitTextKeysAndNullsLeaveDefaults) {
  auto r = DecodeBucketConfig(
      "access_key: 12345\nsecret_key: true\nendpoint: \"\"\nretry:\n"
      "hosts: ~\nno_check: null\n");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.Access_key, "12345");
  EXPECT_EQ(r.value.Secret_key, "true");
  EXPECT_EQ(r.value.Endpoint, "");
  EXPECT_EQ(r.value.Retry, 0);
  EXPECT_TRUE(r.value.Hosts.empty());
  EXPECT_FALSE(r.value.No_check);
  EXPECT_TRUE(DecodeBucketConfig("").ok());
  EXPECT_TRUE(DecodeBucketConfig("# only a comment\n").ok());
}

TEST(DecodeBucketConfig, WrongTypesFailTheDecode) {
  struct Case {
    std::string yaml, message;
  };
  for (const Case& t : std::vector<Case>{
           {"retry: abc", "line 1: cannot unmarshal !!str `abc` into int"},
           {"retry: 2.5", "line 1: cannot unmarshal !!float `2.5` into int"},
           {"retry: \"3\"", "line 1: cannot unmarshal !!str `3` into int"},
           {"retry: 99999999999999999999",
            "line 1: cannot unmarshal !!float `9999999...` into int"},
           {"no_check: \"true\"", "line 1: cannot unmarshal !!str `true` into bool"},
           {"no_check: 1", "line 1: cannot unmarshal !!int `1` into bool"},
           {"uid: -1", "line 1: cannot unmarshal !!int `-1` into uint32"},
           {"gid: 4294967296", "line 1: cannot unmarshal !!int `4294967296` into uint32"},
           {"max_background: 65536", "line 1: cannot unmarshal !!int `65536` into uint16"},
           {"hosts: h1", "line 1: cannot unmarshal !!str `h1` into []string"},
           {"hosts: [[a]]", "line 1: cannot unmarshal !!seq into string"},
           {"endpoint: {a: b}", "line 1: cannot unmarshal !!map into string"},
           // a long value is cut, so a misplaced secret never shows whole
           {"retry: s3cr3t-k3y-value", "line 1: cannot unmarshal !!str `s3cr3t-...` into int"},
           {"just text", "line 1: cannot unmarshal !!str `just text` into BucketConfig"},
       }) {
    auto r = DecodeBucketConfig(t.yaml);
    ASSERT_FALSE(r.ok()) << t.yaml;
    EXPECT_EQ(r.err.message(), "yaml: unmarshal errors:\n  " + t.message) << t.yaml;
  }
  auto r = DecodeBucketConfig("endpoint: e\nretry: x\netag: z\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(),
            "yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!str `x` into int\n"
            "  line 3: cannot unmarshal !!str `z` into int");
}

TEST(DecodeBucketConfig, SyntaxErrorsNameTheLine) {
  auto r = DecodeBucketConfig("access_key: a\nsecret_key: [b\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message().rfind("yaml: line ", 0), 0u) << r.err.message();
}

// A line that is not "key: value" fails the file wherever it stands; YAML alone would take a
// last one as more of the value above it.
TEST(DecodeBucketConfig, EveryEntryLineNeedsItsColon) {
  const std::string creds = "access_key: a\nsecret_key: s\nendpoint: e\n";
  for (const auto& [text, line] : std::vector<std::pair<std::string, int>>{
           {creds + "level error\n", 4},
           {creds + "level error", 4},
           {creds + "level error\nretry: 2\n", 4},
           {"level error\n" + creds, 1},
           {creds + "level:error\n", 4},
           {"access_key: a\r\nretry 2\r\n", 2},
       }) {
    auto r = DecodeBucketConfig(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.err.message(), fmt::format("yaml: line {}: could not find expected ':'", line));
  }
  // Nested values, sequences, comments, blank lines and document markers stay YAML's.
  auto ok = DecodeBucketConfig(
      "---\n# settings\n\naccess_key: a\nhosts:\n- h1\n- h2\n  # in between\nlevel:\n  debug\n"
      "endpoint:\te\n...\n");
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.value.Hosts, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(ok.value.Log_level, "debug");
  EXPECT_EQ(ok.value.Endpoint, "e");
}

TEST(ReadConfigFile, ReadsWholeFilesAndNamesFailures) {
  testing::TempDir dir;
  std::string big(100000, 'x');
  auto r = ReadConfigFile(dir.Write("f", big));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, big);
  r = ReadConfigFile(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err.message(), "read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace veskfs

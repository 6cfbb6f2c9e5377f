// FSConfig: the one settings record of the program, built on the start-up thread from the
// command line and the settings file, then published and read by every thread without locks.
// A default-constructed record holds what a run with no flags and a settings file with only
// the credentials gives after start-up.
//
// Modules below the application take a `const FSConfig&` at construction (tests build their
// own record); G_FSConfig is for code that has no owner to hand it one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "common/logger.h"

namespace veskfs {

struct FSConfig {
  std::string MountPoint;
  std::string Bucket;
  bool Foreground = false;
  std::chrono::nanoseconds entry_ttl{0};  // no flag or key sets these two
  std::chrono::nanoseconds attr_ttl{0};
  bool disable_async_read = false;
  bool writeback = true;
  uint16_t max_background = 0;
  uint16_t congestion_threshold = 0;
  bool async_dio = false;
  bool allow_other = false;
  int64_t dir_info_ttl = 5;     // whole seconds
  int64_t file_info_ttl = 5;    // whole seconds
  int64_t volume_info_ttl = 5;  // whole seconds; carried, no meaning on Linux
  bool case_insensitive = false;
  bool keep_pagecache = false;
  bool debugFuse = false;
  std::chrono::nanoseconds dcache_ttl{std::chrono::minutes(5)};
  int64_t retry = 5;  // at least 1
  int64_t parallel = 32;
  int64_t etag = 50;  // percent, 0 to 100
  std::string passwd_file = "/etc/veskfs/veskfs.yaml";
  bool enable_md5 = false;
  uint32_t uid = 4294967295u;  // -1 until the mount resolves it to the real uid
  uint32_t gid = 4294967295u;
  bool disable_check_vdir = false;
  bool Update = false;
  bool no_check = false;
  bool enable_local = false;
  std::string local_path = "/tmp/veskfs/";
  uint64_t max_put_size = 4194304;  // fixed: the largest single upload
  std::string prefix;               // empty or ending in "/"
  uint64_t readahead = 0;           // bytes
  uint32_t log_level = logger::kInfo;
  std::map<std::string, std::string> fuseOptions;  // the pairs of the -o words
  bool enable_get_file_list = false;
  bool enable_direct_read = false;
  std::chrono::nanoseconds perf_output_period{std::chrono::hours(1)};  // at least 5 s
  bool skip_ne_dir_lookup = false;
  std::string storage_class = "STANDARD";  // "STANDARD" or "IA"
  std::string LogDir;
  std::chrono::nanoseconds LogMaxAge{std::chrono::hours(72)};
  std::chrono::nanoseconds LogRotationTime{std::chrono::hours(1)};
  bool enable_load_dentries = false;
};

// The published record; the defaults until PublishFSConfig runs. References stay valid for
// the life of the process.
const FSConfig& G_FSConfig();

// Publishes the record. Start-up calls it once before any other thread reads the settings;
// a later call (tests) publishes a new record and leaves earlier references on the old one.
void PublishFSConfig(FSConfig config);

}  // namespace veskfs

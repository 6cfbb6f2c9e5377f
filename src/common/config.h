// The settings record every module reads (FSConfig, published as G_FSConfig) and the decoded
// settings file (BucketConfig). They live here, below every module, so that storage, data and
// fs can read them; the command line and the merge rules that build them are in src/app.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/logger.h"

namespace veskfs {

// Defaults of the flags. A flag still holding its default counts as not given, so the
// settings file may replace it.
inline constexpr int64_t kDefaultRetry = 5;
inline constexpr int64_t kDefaultParallel = 32;
inline constexpr int64_t kDefaultEtag = 50;
inline constexpr int64_t kDefaultId = -1;          // uid and gid: the mounting process's own
inline constexpr uint32_t kUnsetId = 4294967295u;  // -1 as stored in the record
inline constexpr std::chrono::minutes kDefaultDcacheTimeout{5};
inline constexpr std::chrono::hours kDefaultPerfDump{1};
inline constexpr std::chrono::hours kDefaultLogMaxAge{72};
inline constexpr std::chrono::hours kDefaultLogRotationTime{1};
inline constexpr std::chrono::seconds kDefaultStallTimeout{30};
inline constexpr double kDefaultInfoTimeout = 5;  // dir, file and volume info, seconds
inline constexpr std::string_view kDefaultLevel = "info";
inline constexpr std::string_view kDefaultReadahead = "0";
inline constexpr std::string_view kDefaultPasswdFile = "/etc/veskfs/veskfs.yaml";
inline constexpr std::string_view kDefaultLocalPath = "/tmp/veskfs/";
inline constexpr std::string_view kDefaultStorageClass = "STANDARD";
inline constexpr std::string_view kDefaultPprofAddr = "127.0.0.1:8899";
// The largest file changed in place (staged whole on local disk): 1 GiB; "0" turns it off.
inline constexpr std::string_view kDefaultStagingLimit = "1g";
inline constexpr uint64_t kConfigMaxPutSize = 4194304;  // 4 MiB

// The one settings record. Built on the start-up thread, then read by every thread without
// locks; nothing writes it after start-up. A default-constructed record holds what a run
// with no flags and a settings file with only the credentials gives.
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

  // Whole seconds of the FUSE time-out flags.
  int64_t dir_info_ttl = 5;
  int64_t file_info_ttl = 5;
  int64_t volume_info_ttl = 5;  // carried; Linux has no use for it
  bool case_insensitive = false;
  bool keep_pagecache = false;
  bool debugFuse = false;

  std::chrono::nanoseconds dcache_ttl{kDefaultDcacheTimeout};
  int64_t retry = kDefaultRetry;        // at least 1
  int64_t parallel = kDefaultParallel;  // at least 1
  int64_t etag = kDefaultEtag;          // percent, 0 to 100
  std::string passwd_file{kDefaultPasswdFile};
  bool enable_md5 = false;
  uint32_t uid = kUnsetId;  // kUnsetId: the mounting process's real uid, resolved at mount
  uint32_t gid = kUnsetId;
  bool disable_check_vdir = false;
  bool Update = false;
  bool no_check = false;
  bool enable_local = false;
  std::string local_path{kDefaultLocalPath};
  uint64_t max_put_size = kConfigMaxPutSize;
  std::string prefix;      // empty or ending in "/"
  uint64_t readahead = 0;  // bytes
  uint32_t log_level = logger::kInfo;
  std::map<std::string, std::string> fuseOptions;  // from the -o words
  bool enable_get_file_list = false;
  bool enable_direct_read = false;
  std::chrono::nanoseconds perf_output_period{kDefaultPerfDump};  // at least 5 s
  bool skip_ne_dir_lookup = false;
  std::string storage_class{kDefaultStorageClass};  // "STANDARD" or "IA"
  std::string LogDir;
  std::chrono::nanoseconds LogMaxAge{kDefaultLogMaxAge};
  std::chrono::nanoseconds LogRotationTime{kDefaultLogRotationTime};
  bool enable_load_dentries = false;
  std::string pprof_addr{kDefaultPprofAddr};  // listen address of the profiling server
  uint64_t staging_limit = uint64_t{1} << 30;  // bytes; 0: changes in place are refused
  // A store request with no byte moving this long is cut and retried; 0 never cuts.
  std::chrono::nanoseconds stall_timeout{kDefaultStallTimeout};
};

// The published record. Never null: it holds the defaults until start-up publishes the real
// one, which is never replaced afterwards (tests may assign their own before starting work).
extern std::shared_ptr<const FSConfig> G_FSConfig;

// The decoded settings file. Keys it does not name are ignored; a value that does not fit
// its key's type fails the decode. Duration keys stay text: the merge parses them.
struct BucketConfig {
  std::string Access_key;  // secret material: never logged
  std::string Secret_key;
  std::string Endpoint;  // [http://|https://]host[:port]
  std::vector<std::string> Hosts;
  std::string Ca_file;      // PEM CA bundle trusted for https instead of the system's
  bool Path_style = false;  // "/bucket/key" on the endpoint host (always for an address)
  int64_t Retry = 0;
  bool Get_file_list = false;
  bool Keep_pagecache = false;
  bool No_check = false;
  int64_t Parallel = 0;
  bool Disable_check_vdir = false;
  std::string Readahead;
  std::string Dcache_ttl;
  std::string Entry_ttl;  // accepted, not interpreted
  std::string Attr_ttl;   // accepted, not interpreted
  uint16_t Congestion_threshold = 0;
  uint16_t Max_background = 0;
  std::string LogDir;
  bool Allow_other = false;
  bool Async_dio = false;
  bool Skip_ne_dir_lookup = false;
  bool Writeback = false;
  bool Enable_local = false;
  bool Enable_direct_read = false;
  bool Disable_async_read = false;
  bool DebugFuse = false;
  bool Enable_md5 = false;
  std::string Perf_output_period;
  std::string LogMaxAge;
  std::string LogRotationTime;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  std::string Prefix;
  int64_t Etag = 0;
  std::string Log_level;
  std::string Storage_class;
  std::string Local_path;
  bool Enable_load_dentries = false;
  std::string Pprof_addr;
  std::string Staging_limit;
};

// The whole file; errors read like "open <path>: no such file or directory".
Result<std::string> ReadConfigFile(const std::string& path);

// Decodes a YAML mapping by key names. Errors read like
// "yaml: line 3: mapping values are not allowed in this context" or
// "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int".
Result<BucketConfig> DecodeBucketConfig(std::string_view text);

}  // namespace veskfs

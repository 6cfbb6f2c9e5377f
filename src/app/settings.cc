#include "app/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "app/platform_flags.h"
#include "common/duration.h"
#include "common/logger.h"

namespace veskfs {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// A duration key replaces its field only while the flag is at its default.
Error MergeDuration(Nanos& field, Nanos flag_default, const std::string& text,
                    std::string_view key) {
  if (field != flag_default || text.empty()) return {};
  auto d = ParseDuration(text);
  if (!d.ok()) return Error::Format("invalid value {} for {} :parse error", text, key);
  field = d.value;
  return {};
}

void MergeInt(int64_t& field, int64_t flag_default, int64_t key) {
  if (field == flag_default && key != 0) field = key;
}

void MergeString(std::string& field, std::string_view flag_default, const std::string& key) {
  if (field == flag_default && !key.empty()) field = key;
}

// The settings file holds the secret key: a regular file that the group or others can read
// is refused, as ssh refuses such a private key.
Error CheckPrivate(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const unsigned mode = st.st_mode & 07777;
  if ((mode & 0044) == 0) return {};
  return Error::Format(
      "settings file {} has mode {:04o}: others can read the secret key in it; chmod 600 {}", path,
      mode, path);
}

}  // namespace

Result<BucketConfig> parseConfig(FSConfig& config, std::ostream& console) {
  const std::string& path = config.passwd_file;
  auto text = ReadConfigFile(path);
  if (!text.ok()) {
    console << fmt::format("parse config read file error: {}, {}\n", text.err, path);
    return {{}, text.err};
  }
  if (Error e = CheckPrivate(path)) return {{}, e};
  auto decoded = DecodeBucketConfig(text.value);
  if (!decoded.ok()) {
    console << fmt::format("parse config yaml error {}, {}\n", decoded.err, path);
    return {{}, decoded.err};
  }
  const BucketConfig& b = decoded.value;
  if (b.Access_key.empty()) return {{}, Error::New("parse config error, access_key is required")};
  if (b.Secret_key.empty()) return {{}, Error::New("parse config error, secret_key is required")};
  if (b.Endpoint.empty()) return {{}, Error::New("parse config error, endpoint key is required")};

  if (config.LogDir.empty()) config.LogDir = b.LogDir;
  MergeString(config.local_path, kDefaultLocalPath, b.Local_path);
  if (config.prefix.empty()) config.prefix = b.Prefix;
  MergeString(config.storage_class, kDefaultStorageClass, b.Storage_class);
  MergeString(config.pprof_addr, kDefaultPprofAddr, b.Pprof_addr);

  config.enable_direct_read |= b.Enable_direct_read;
  config.enable_local |= b.Enable_local;
  config.enable_get_file_list |= b.Get_file_list;
  config.skip_ne_dir_lookup |= b.Skip_ne_dir_lookup;
  config.debugFuse |= b.DebugFuse;
  config.disable_check_vdir |= b.Disable_check_vdir;
  config.no_check |= b.No_check;
  config.enable_md5 |= b.Enable_md5;
  config.enable_load_dentries |= b.Enable_load_dentries;

  if (config.uid == kUnsetId && b.Uid != 0) config.uid = b.Uid;
  if (config.gid == kUnsetId && b.Gid != 0) config.gid = b.Gid;
  MergeInt(config.etag, kDefaultEtag, b.Etag);
  MergeInt(config.retry, kDefaultRetry, b.Retry);
  MergeInt(config.parallel, kDefaultParallel, b.Parallel);

  // In this order; the first bad key decides the message.
  if (Error e =
          MergeDuration(config.dcache_ttl, kDefaultDcacheTimeout, b.Dcache_ttl, "dcache_timeout")) {
    return {{}, e};
  }
  if (Error e = MergeDuration(config.perf_output_period, kDefaultPerfDump, b.Perf_output_period,
                              "perf_dump")) {
    return {{}, e};
  }
  if (Error e = MergeDuration(config.LogMaxAge, kDefaultLogMaxAge, b.LogMaxAge, "log_max_age")) {
    return {{}, e};
  }
  if (Error e = MergeDuration(config.LogRotationTime, kDefaultLogRotationTime, b.LogRotationTime,
                              "log_rotation_time")) {
    return {{}, e};
  }
  return decoded;
}

Error updateConfig(FSConfig& config, const BucketConfig& bucket) {
  config.keep_pagecache |= bucket.Keep_pagecache;
  config.async_dio |= bucket.Async_dio;
  config.disable_async_read |= bucket.Disable_async_read;
  config.writeback |= bucket.Writeback;
  return {};
}

void parseFuseOption(std::map<std::string, std::string>& options, std::string_view word) {
  for (;;) {
    size_t comma = word.find(',');
    std::string_view piece = word.substr(0, comma);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      options[std::string(piece)] = "";
    } else {
      options[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    if (comma == std::string_view::npos) break;
    word.remove_prefix(comma + 1);
  }
}

Result<uint64_t> ParseReadahead(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  size_t units = digits;
  while (units < text.size() && (text[units] == 'm' || text[units] == 'k')) ++units;
  // One match of ([0-9][0-9]*)([mk]*) covering the whole text.
  if (digits == 0 || units != text.size()) {
    return {0, Error::Format("parse readhead error {}", text)};
  }
  std::string_view number = text.substr(0, digits);
  std::string_view unit = text.substr(digits);
  uint64_t n = 0;
  for (char c : number) {
    uint64_t d = uint64_t(c - '0');
    if (n > (UINT64_MAX - d) / 10) {
      return {0, Error::Format("strconv.ParseUint: parsing {}: value out of range",
                               cli::Quote(number))};
    }
    n = n * 10 + d;
  }
  if (unit.size() > 1) return {0, Error::Format("parse readhead unit error {}", unit)};
  unsigned shift = unit == "k" ? 10 : unit == "m" ? 20 : 0;
  if (shift != 0 && n > (UINT64_MAX >> shift)) {  // would wrap to a meaningless size
    return {0,
            Error::Format("strconv.ParseUint: parsing {}: value out of range", cli::Quote(text))};
  }
  return {n << shift, {}};
}

// A size with an optional unit: "0", "4096", "512m", "1g" (k, m, g: powers of 1024).
Result<uint64_t> ParseStagingLimit(std::string_view text) {
  std::string_view number = text;
  unsigned shift = 0;
  if (!number.empty() && (number.back() == 'k' || number.back() == 'm' || number.back() == 'g')) {
    shift = number.back() == 'k' ? 10 : number.back() == 'm' ? 20 : 30;
    number.remove_suffix(1);
  }
  uint64_t n = 0;
  bool ok = !number.empty();
  for (char c : number) {
    if (c < '0' || c > '9' || n > (UINT64_MAX >> shift) / 10) {
      ok = false;
      break;
    }
    n = n * 10 + uint64_t(c - '0');
  }
  if (!ok || n > (UINT64_MAX >> shift)) {
    return {0, Error::Format("staging_limit {}: want a size such as 1g, 512m or 0", cli::Quote(text))};
  }
  return {n << shift, {}};
}

Result<std::shared_ptr<FSConfig>> PopulateConfig(const cli::Context& c, std::ostream& console) {
  auto record = std::make_shared<FSConfig>();
  FSConfig& config = *record;
  config.Foreground = c.Bool("f");
  config.dcache_ttl = c.Duration("dcache_timeout");
  config.retry = c.Int("retry");
  config.parallel = c.Int("parallel");
  config.debugFuse = c.Bool("debug");
  config.LogDir = c.String("log_dir");
  config.LogMaxAge = c.Duration("log_max_age");
  config.LogRotationTime = c.Duration("log_rotation_time");
  config.enable_load_dentries = c.Bool("enable_load_dentries");
  config.etag = c.Int("etag");
  config.passwd_file = c.String("passwd");
  config.enable_md5 = c.Bool("enable_md5");
  config.uid = static_cast<uint32_t>(c.Int("uid"));  // -1 becomes 4294967295
  config.gid = static_cast<uint32_t>(c.Int("gid"));
  config.disable_check_vdir = c.Bool("disable_check_vdir");
  config.Update = c.Bool("update");
  config.no_check = c.Bool("n");
  config.enable_local = c.Bool("l");
  config.local_path = c.String("p");
  config.prefix = c.String("prefix");
  config.enable_get_file_list = c.Bool("gfl");
  config.enable_direct_read = c.Bool("direct_read");
  config.perf_output_period = c.Duration("perf_dump");
  config.stall_timeout = std::max(c.Duration("stall_timeout"), Nanos(0));
  config.skip_ne_dir_lookup = c.Bool("skip_ne_dir_lookup");
  config.storage_class = c.String("storage_class");
  config.pprof_addr = c.String("pprof_addr");
  config.max_put_size = kConfigMaxPutSize;
  G_FSConfig = record;

  auto bucket = parseConfig(config, console);
  if (!bucket.ok()) return {nullptr, bucket.err};
  const BucketConfig& b = bucket.value;
  FillConfig(c, config);
  if (Error e = updateConfig(config, b)) return {nullptr, e};

  const auto& args = c.Args();
  if (!args.empty()) config.Bucket = args[0];
  if (args.size() > 1) config.MountPoint = args[1];

  if (config.parallel < 1) config.parallel = 20;  // a pool without slots blocks every upload

  config.fuseOptions.clear();
  for (const auto& word : c.StringSlice("o")) parseFuseOption(config.fuseOptions, word);
  if (config.fuseOptions.count("allow_other") || b.Allow_other) config.allow_other = true;

  if (config.retry < 1) config.retry = 1;

  std::string readahead = c.String("readahead");
  if (readahead == "0" && !b.Readahead.empty()) readahead = Lower(b.Readahead);
  auto ra = ParseReadahead(readahead);
  if (!ra.ok()) return {nullptr, ra.err};
  config.readahead = ra.value;

  std::string staging = c.String("staging_limit");
  if (staging == kDefaultStagingLimit && !b.Staging_limit.empty()) staging = Lower(b.Staging_limit);
  auto sl = ParseStagingLimit(staging);
  if (!sl.ok()) return {nullptr, sl.err};
  config.staging_limit = sl.value;

  std::string level = c.String("level");
  if (level == "info") level = b.Log_level;
  config.log_level = logger::LevelFromWord(level);
  logger::SetLevel(config.log_level);

  config.etag = config.etag < 0 ? 50 : std::min<int64_t>(config.etag, 100);
  if (config.perf_output_period < std::chrono::seconds(5)) {
    config.perf_output_period = std::chrono::seconds(20);
  }

  if (!config.prefix.empty()) {
    if (config.no_check) return {nullptr, Error::New("Doesn't allow -n and --prefix")};
    if (config.prefix.back() != '/') return {nullptr, Error::New("prefix must end up with  /")};
  }

  config.storage_class = Upper(config.storage_class);
  if (config.storage_class != "IA" && config.storage_class != "STANDARD") {
    return {nullptr, Error::New("wrong storage class")};
  }
  return {record, {}};
}

}  // namespace veskfs

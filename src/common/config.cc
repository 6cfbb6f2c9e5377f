#include "common/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <variant>

namespace veskfs {

std::shared_ptr<const FSConfig> G_FSConfig = std::make_shared<FSConfig>();

Result<std::string> ReadConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error::Format("open {}: {}", path, SysError(errno).message())};
  std::string text;
  char buf[8192];
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::Format("read {}: {}", path, SysError(errno).message());
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err) return {{}, err};
  return {std::move(text), {}};
}

namespace {

// How a plain scalar resolves under YAML 1.1, which is what decides whether it fits a field.
enum class Kind { kNull, kBool, kInt, kFloat, kStr, kMap, kSeq };

std::string_view ShortTag(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "!!null";
    case Kind::kBool:
      return "!!bool";
    case Kind::kInt:
      return "!!int";
    case Kind::kFloat:
      return "!!float";
    case Kind::kStr:
      return "!!str";
    case Kind::kMap:
      return "!!map";
    case Kind::kSeq:
      return "!!seq";
  }
  return "!!str";
}

std::optional<bool> ResolveBool(std::string_view s) {
  for (std::string_view t :
       {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (s == t) return true;
  }
  for (std::string_view f :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// A YAML 1.1 integer: optional sign, then decimal, 0x hex, 0o or leading-0 octal, or 0b
// binary; underscores between digits are ignored. Magnitude up to 2^64-1.
struct IntValue {
  bool negative = false;
  uint64_t magnitude = 0;
};
enum class IntParse { kNotInt, kOverflow, kOk };

IntParse ResolveInt(std::string_view s, IntValue& out) {
  std::string digits;
  for (char c : s) {
    if (c != '_') digits.push_back(c);
  }
  std::string_view d = digits;
  out = {};
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    out.negative = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) {
    base = 16;
    d.remove_prefix(2);
  } else if (d.size() > 2 && d[0] == '0' && (d[1] == 'o' || d[1] == 'O')) {
    base = 8;
    d.remove_prefix(2);
  } else if (d.size() > 2 && d[0] == '0' && (d[1] == 'b' || d[1] == 'B')) {
    base = 2;
    d.remove_prefix(2);
  } else if (d.size() > 1 && d[0] == '0') {
    base = 8;
    d.remove_prefix(1);
  }
  if (d.empty()) return IntParse::kNotInt;
  bool overflow = false;
  for (char c : d) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return IntParse::kNotInt;
    }
    if (v >= base) return IntParse::kNotInt;
    if (out.magnitude > (std::numeric_limits<uint64_t>::max() - uint64_t(v)) / uint64_t(base)) {
      overflow = true;
    }
    out.magnitude = out.magnitude * uint64_t(base) + uint64_t(v);
  }
  return overflow ? IntParse::kOverflow : IntParse::kOk;
}

bool LooksLikeFloat(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "-.inf" || s == ".nan" ||
      s == ".NaN" || s == ".NAN") {
    return true;
  }
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// The kind of a node: explicit tags win, quoted scalars are strings, plain ones resolve.
Kind KindOf(const YAML::Node& n) {
  if (n.IsMap()) return Kind::kMap;
  if (n.IsSequence()) return Kind::kSeq;
  if (n.IsNull()) return Kind::kNull;
  const std::string& tag = n.Tag();
  static constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (tag.rfind(kCore, 0) == 0) {
    std::string_view t = std::string_view(tag).substr(kCore.size());
    if (t == "str") return Kind::kStr;
    if (t == "int") return Kind::kInt;
    if (t == "bool") return Kind::kBool;
    if (t == "float") return Kind::kFloat;
    if (t == "null") return Kind::kNull;
    return Kind::kStr;
  }
  if (tag != "?") return Kind::kStr;  // "!" marks a quoted scalar
  const std::string& s = n.Scalar();
  if (IsNullText(s)) return Kind::kNull;
  if (ResolveBool(s)) return Kind::kBool;
  IntValue v;
  IntParse p = ResolveInt(s, v);
  if (p == IntParse::kOk) return Kind::kInt;
  if (LooksLikeFloat(s) || p == IntParse::kOverflow) return Kind::kFloat;
  return Kind::kStr;
}

using Field = std::variant<std::string BucketConfig::*, bool BucketConfig::*,
                           int64_t BucketConfig::*, uint16_t BucketConfig::*,
                           uint32_t BucketConfig::*, std::vector<std::string> BucketConfig::*>;

struct Key {
  std::string_view name;
  Field field;
};

const Key kKeys[] = {
    {"access_key", &BucketConfig::Access_key},
    {"secret_key", &BucketConfig::Secret_key},
    {"endpoint", &BucketConfig::Endpoint},
    {"hosts", &BucketConfig::Hosts},
    {"ca_file", &BucketConfig::Ca_file},
    {"path_style", &BucketConfig::Path_style},
    {"retry", &BucketConfig::Retry},
    {"get_file_list", &BucketConfig::Get_file_list},
    {"keep_pagecache", &BucketConfig::Keep_pagecache},
    {"no_check", &BucketConfig::No_check},
    {"parallel", &BucketConfig::Parallel},
    {"disable_check_vdir", &BucketConfig::Disable_check_vdir},
    {"readahead", &BucketConfig::Readahead},
    {"staging_limit", &BucketConfig::Staging_limit},
    {"dcache_timeout", &BucketConfig::Dcache_ttl},
    {"entry_timeout", &BucketConfig::Entry_ttl},
    {"attr_timeout", &BucketConfig::Attr_ttl},
    {"congestion_threshold", &BucketConfig::Congestion_threshold},
    {"max_background", &BucketConfig::Max_background},
    {"log_dir", &BucketConfig::LogDir},
    {"allow_other", &BucketConfig::Allow_other},
    {"async_dio", &BucketConfig::Async_dio},
    {"skip_ne_dir_lookup", &BucketConfig::Skip_ne_dir_lookup},
    {"writeback", &BucketConfig::Writeback},
    {"enable_local", &BucketConfig::Enable_local},
    {"direct_read", &BucketConfig::Enable_direct_read},
    {"disable_async_read", &BucketConfig::Disable_async_read},
    {"debug", &BucketConfig::DebugFuse},
    {"enable_md5", &BucketConfig::Enable_md5},
    {"perf_dump", &BucketConfig::Perf_output_period},
    {"log_max_age", &BucketConfig::LogMaxAge},
    {"log_rotation_time", &BucketConfig::LogRotationTime},
    {"uid", &BucketConfig::Uid},
    {"gid", &BucketConfig::Gid},
    {"prefix", &BucketConfig::Prefix},
    {"etag", &BucketConfig::Etag},
    {"level", &BucketConfig::Log_level},
    {"storage_class", &BucketConfig::Storage_class},
    {"local_path", &BucketConfig::Local_path},
    {"enable_load_dentries", &BucketConfig::Enable_load_dentries},
    {"pprof_addr", &BucketConfig::Pprof_addr},
};

class Decoder {
 public:
  explicit Decoder(BucketConfig& out) : out_(out) {}

  void Decode(const YAML::Node& value, Field field) {
    std::visit([&](auto member) { Set(value, out_.*member); }, field);
  }
  std::vector<std::string>& errors() { return errors_; }

  // One "cannot unmarshal" line; long scalars are cut so that a secret never shows whole.
  void Fail(const YAML::Node& n, std::string_view type) {
    Kind k = KindOf(n);
    std::string shown;
    if (k != Kind::kMap && k != Kind::kSeq) {
      std::string v = n.IsScalar() ? n.Scalar() : "";
      shown = v.size() > 10 ? " `" + v.substr(0, 7) + "...`" : " `" + v + "`";
    }
    errors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.Mark().line + 1,
                                  ShortTag(k), shown, type));
  }

 private:
  void Set(const YAML::Node& n, std::string& out) {
    Kind k = KindOf(n);
    if (k == Kind::kNull) return;
    if (k == Kind::kMap || k == Kind::kSeq) return Fail(n, "string");
    out = n.Scalar();
  }
  void Set(const YAML::Node& n, bool& out) {
    Kind k = KindOf(n);
    if (k == Kind::kNull) return;
    std::optional<bool> b = k == Kind::kBool ? ResolveBool(n.Scalar()) : std::nullopt;
    if (!b) return Fail(n, "bool");
    out = *b;
  }
  template <typename T>
  void SetInt(const YAML::Node& n, T& out, std::string_view type) {
    Kind k = KindOf(n);
    if (k == Kind::kNull) return;
    IntValue v;
    if (k != Kind::kInt || ResolveInt(n.Scalar(), v) != IntParse::kOk) return Fail(n, type);
    using Limits = std::numeric_limits<T>;
    if (v.negative) {
      if (v.magnitude == 0) {
        out = 0;
        return;
      }
      if (!Limits::is_signed || v.magnitude - 1 > uint64_t(Limits::max())) return Fail(n, type);
      out = static_cast<T>(-static_cast<int64_t>(v.magnitude - 1) - 1);
    } else {
      if (v.magnitude > uint64_t(Limits::max())) return Fail(n, type);
      out = static_cast<T>(v.magnitude);
    }
  }
  void Set(const YAML::Node& n, int64_t& out) { SetInt(n, out, "int"); }
  void Set(const YAML::Node& n, uint16_t& out) { SetInt(n, out, "uint16"); }
  void Set(const YAML::Node& n, uint32_t& out) { SetInt(n, out, "uint32"); }
  void Set(const YAML::Node& n, std::vector<std::string>& out) {
    Kind k = KindOf(n);
    if (k == Kind::kNull) return;
    if (k != Kind::kSeq) return Fail(n, "[]string");
    std::vector<std::string> items;
    for (const YAML::Node& item : n) {
      std::string s;
      Set(item, s);
      items.push_back(std::move(s));
    }
    out = std::move(items);
  }

  BucketConfig& out_;
  std::vector<std::string> errors_;
};

// Each line that starts an entry of the top-level mapping must read "key: value" (or "key:"
// before a nested value). YAML takes a last line without its colon as more of the value
// above it ("level error" after "endpoint: h" gives the endpoint "h level error"), where the
// same typo on any other line fails the file; this makes every line fail alike. Text without
// a single entry is no mapping at all and left to YAML.
Error CheckEntryLines(std::string_view text) {
  int number = 0, bad = 0;
  bool entries = false;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.find_first_not_of(" \t") == std::string_view::npos) continue;
    // Indented lines belong to a nested value; the rest are comments, sequence items,
    // document markers, directives and flow collections, which YAML checks itself.
    if (std::string_view(" \t#-%{[").find(line[0]) != std::string_view::npos) continue;
    if (line == "---" || line == "...") continue;
    if (line.find(": ") != std::string_view::npos || line.find(":\t") != std::string_view::npos ||
        line.ends_with(':')) {
      entries = true;
    } else if (bad == 0) {
      bad = number;
    }
  }
  if (bad == 0 || !entries) return {};
  return Error::Format("yaml: line {}: could not find expected ':'", bad);
}

}  // namespace

Result<BucketConfig> DecodeBucketConfig(std::string_view text) {
  if (Error e = CheckEntryLines(text)) return {{}, e};
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return {{}, Error::Format("yaml: line {}: {}", e.mark.line + 1, e.msg)};
  }
  BucketConfig config;
  Decoder decoder(config);
  if (root.IsNull()) return {config, {}};  // an empty file: every key left out
  if (!root.IsMap()) {
    decoder.Fail(root, "BucketConfig");
  } else {
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      for (const Key& key : kKeys) {
        if (kv.first.Scalar() == key.name) decoder.Decode(kv.second, key.field);
      }
    }
  }
  if (!decoder.errors().empty()) {
    return {{},
            Error::New("yaml: unmarshal errors:\n  " +
                       fmt::format("{}", fmt::join(decoder.errors(), "\n  ")))};
  }
  return {std::move(config), {}};
}

}  // namespace veskfs

#include "app/cli.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>

#include "common/logger.h"

namespace veskfs::cli {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal number as Go's %v prints it: shortest digits, exponent form below 1e-4 and
// from 1e6 on ("5", "0.25", "1e+06").
std::string FormatFloat(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  size_t e = s.find('e');
  if (e == std::string::npos) return s;  // inf, nan
  int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

const Error kParseError = Error::New("parse error");
const Error kRangeError = Error::New("value out of range");

bool IsDigitIn(char c, int base, int& v) {
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    v = c - 'A' + 10;
  } else {
    return false;
  }
  return v < base;
}

// Go's integer syntax for flags: optional sign, then decimal, 0x hex, 0o or leading-0
// octal, or 0b binary.
Result<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16, s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  if (s.empty()) return {0, kParseError};
  uint64_t mag = 0;
  bool overflow = false;
  for (char c : s) {
    int v;
    if (!IsDigitIn(c, base, v)) return {0, kParseError};
    if (mag > (std::numeric_limits<uint64_t>::max() - uint64_t(v)) / uint64_t(base)) {
      overflow = true;
    } else {
      mag = mag * uint64_t(base) + uint64_t(v);
    }
  }
  constexpr uint64_t kMaxPos = uint64_t(std::numeric_limits<int64_t>::max());
  if (overflow || mag > kMaxPos + (neg ? 1 : 0)) return {0, kRangeError};
  if (neg) return {mag == 0 ? 0 : -static_cast<int64_t>(mag - 1) - 1, {}};
  return {static_cast<int64_t>(mag), {}};
}

// Decimal numbers; only finite values, since the time-outs they carry become whole seconds.
Result<double> ParseFloat(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.front() == '\t' || s.front() == '\n') {
    return {0, kParseError};
  }
  std::string text(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return {0, kParseError};
  if (errno == ERANGE && std::isinf(v)) return {0, kRangeError};
  if (!std::isfinite(v)) return {0, kParseError};
  return {v, {}};
}

Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return {true, {}};
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return {false, {}};
  }
  return {false, kParseError};
}

// Stores one given value into the flag's slot; a list flag gains one more word.
Error SetValue(Value& slot, std::string_view text) {
  return std::visit(
      [&](auto& v) -> Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          auto r = ParseBool(text);
          if (r.ok()) v = r.value;
          return r.err;
        } else if constexpr (std::is_same_v<T, std::string>) {
          v = std::string(text);
          return {};
        } else if constexpr (std::is_same_v<T, int64_t>) {
          auto r = ParseInt(text);
          if (r.ok()) v = r.value;
          return r.err;
        } else if constexpr (std::is_same_v<T, double>) {
          auto r = ParseFloat(text);
          if (r.ok()) v = r.value;
          return r.err;
        } else if constexpr (std::is_same_v<T, Nanos>) {
          auto r = ParseDuration(text);
          if (!r.ok()) return kParseError;
          v = r.value;
          return {};
        } else {
          v.emplace_back(text);
          return {};
        }
      },
      slot);
}

}  // namespace

std::vector<std::string> Flag::Names() const {
  std::vector<std::string> names;
  std::string_view rest = name;
  for (;;) {
    size_t comma = rest.find(',');
    names.emplace_back(Trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

Flag BoolFlag(std::string name, std::string usage) {
  return {std::move(name), std::move(usage), false};
}
Flag StringFlag(std::string name, std::string value, std::string usage) {
  return {std::move(name), std::move(usage), std::move(value)};
}
Flag IntFlag(std::string name, int64_t value, std::string usage) {
  return {std::move(name), std::move(usage), value};
}
Flag FloatFlag(std::string name, double value, std::string usage) {
  return {std::move(name), std::move(usage), value};
}
Flag DurationFlag(std::string name, Nanos value, std::string usage) {
  return {std::move(name), std::move(usage), value};
}
Flag StringSliceFlag(std::string name, std::string usage) {
  return {std::move(name), std::move(usage), std::vector<std::string>{}};
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string FlagString(const Flag& flag) {
  const bool valued = !std::holds_alternative<bool>(flag.value);
  std::string defaults;
  if (const auto* s = std::get_if<std::string>(&flag.value)) {
    if (!s->empty()) defaults = " (default: " + Quote(*s) + ")";
  } else if (const auto* i = std::get_if<int64_t>(&flag.value)) {
    defaults = fmt::format(" (default: {})", *i);
  } else if (const auto* d = std::get_if<double>(&flag.value)) {
    defaults = " (default: " + FormatFloat(*d) + ")";
  } else if (const auto* n = std::get_if<Nanos>(&flag.value)) {
    defaults = " (default: " + FormatDuration(*n) + ")";
  } else if (const auto* l = std::get_if<std::vector<std::string>>(&flag.value)) {
    std::vector<std::string> quoted;
    for (const auto& w : *l) {
      if (!w.empty()) quoted.push_back(Quote(w));
    }
    if (!quoted.empty()) defaults = fmt::format(" (default: {})", fmt::join(quoted, ", "));
  }
  std::string names;
  std::vector<std::string> all = flag.Names();
  for (size_t i = 0; i < all.size(); ++i) {
    names += (all[i].size() == 1 ? "-" : "--") + all[i];
    if (valued) names += " value";
    if (i + 1 < all.size()) names += ", ";
  }
  return names + "\t" + std::string(TrimSpace(flag.usage + defaults));
}

const Value& Context::Get(std::string_view name) const {
  auto it = index_.find(name);
  VESKFS_ASSERT(it != index_.end(), "flag {} is not declared", name);
  return values_[it->second];
}

namespace {
template <typename T>
const T& As(const Value& v, std::string_view name) {
  const T* p = std::get_if<T>(&v);
  VESKFS_ASSERT(p != nullptr, "flag {} is read as the wrong kind", name);
  return *p;
}
}  // namespace

bool Context::Bool(std::string_view name) const { return As<bool>(Get(name), name); }
const std::string& Context::String(std::string_view name) const {
  return As<std::string>(Get(name), name);
}
int64_t Context::Int(std::string_view name) const { return As<int64_t>(Get(name), name); }
double Context::Float64(std::string_view name) const { return As<double>(Get(name), name); }
Nanos Context::Duration(std::string_view name) const { return As<Nanos>(Get(name), name); }
const std::vector<std::string>& Context::StringSlice(std::string_view name) const {
  return As<std::vector<std::string>>(Get(name), name);
}
bool Context::IsSet(std::string_view name) const {
  auto it = index_.find(name);
  return it != index_.end() && set_[it->second];
}

Result<Context> Parse(const std::vector<Flag>& flags, const std::vector<std::string>& words) {
  Context c;
  for (size_t i = 0; i < flags.size(); ++i) {
    c.values_.push_back(flags[i].value);
    c.set_.push_back(false);
    for (auto& n : flags[i].Names()) c.index_.emplace(std::move(n), i);
  }
  size_t w = 0;
  while (w < words.size()) {
    std::string_view s = words[w];
    if (s.size() < 2 || s[0] != '-') break;  // the first positional argument
    size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags
        ++w;
        break;
      }
      dashes = 2;
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {{}, Error::Format("bad flag syntax: {}", s)};
    }
    ++w;
    std::optional<std::string_view> value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = c.index_.find(name);
    if (it == c.index_.end()) {
      return {{}, Error::Format("flag provided but not defined: -{}", name)};
    }
    Value& slot = c.values_[it->second];
    if (std::holds_alternative<bool>(slot)) {
      if (value && SetValue(slot, *value)) {
        return {
            {},
            Error::Format("invalid boolean value {} for -{}: parse error", Quote(*value), name)};
      }
      if (!value) slot = true;
    } else {
      if (!value && w < words.size()) value = words[w++];  // even when it starts with "-"
      if (!value) return {{}, Error::Format("flag needs an argument: -{}", name)};
      if (Error e = SetValue(slot, *value)) {
        return {{}, Error::Format("invalid value {} for flag -{}: {}", Quote(*value), name, e)};
      }
    }
    c.set_[it->second] = true;
  }
  c.args_.assign(words.begin() + static_cast<std::ptrdiff_t>(w), words.end());
  return {std::move(c), {}};
}

}  // namespace veskfs::cli

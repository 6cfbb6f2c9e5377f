#include "wire.h"

#include <arpa/inet.h>

#include <charconv>
#include <ctime>

namespace veskfs::store {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::map<std::string, std::string>> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    auto key = PercentDecode(item.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? "" : item.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

std::optional<Target> SplitTarget(std::string_view target) {
  Target t;
  size_t scheme = target.find("://");
  if (!target.empty() && target[0] != '/') {
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(scheme + 3);
    size_t end = rest.find_first_of("/?");
    t.authority = std::string(rest.substr(0, end));
    target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  if (t.path.empty() || t.path[0] != '/') t.path = "/" + t.path;
  return t;
}

std::string_view HostWithoutPort(std::string_view authority) {
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool IsIpLiteral(std::string_view host) {
  if (!host.empty() && host[0] == '[') return true;
  std::string h(host);
  in_addr a;
  return inet_pton(AF_INET, h.c_str(), &a) == 1;
}

std::string HttpDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  std::string s(text);
  struct tm tm = {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0' || s.size() != 29) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

std::optional<uint64_t> ParseDecimal(std::string_view text) {
  uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

RangeResult ParseRange(std::string_view header, uint64_t size, ByteRange* range) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return RangeResult::kWhole;
  std::string_view spec = header.substr(kUnit.size());
  if (spec.find(',') != std::string_view::npos) return RangeResult::kWhole;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kWhole;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {  // suffix: the last b bytes
    auto n = ParseDecimal(b);
    if (!n) return RangeResult::kWhole;
    if (*n == 0 || size == 0) return RangeResult::kUnsatisfiable;
    range->first = *n >= size ? 0 : size - *n;
    range->last = size - 1;
    return RangeResult::kPartial;
  }
  auto first = ParseDecimal(a);
  if (!first) return RangeResult::kWhole;
  uint64_t last = UINT64_MAX;
  if (!b.empty()) {
    auto l = ParseDecimal(b);
    if (!l || *l < *first) return RangeResult::kWhole;
    last = *l;
  }
  if (*first >= size) return RangeResult::kUnsatisfiable;
  range->first = *first;
  range->last = last >= size ? size - 1 : last;
  return RangeResult::kPartial;
}

}  // namespace veskfs::store

#include "common/duration.h"

#include <limits>

namespace veskfs {

namespace {

// Appends v / 10^prec with its fraction, trailing zeros dropped ("1.5", "12", "0.25").
void AppendFixed(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i, frac /= 10)
    digits[static_cast<size_t>(i)] = char('0' + frac % 10);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

Error Invalid(std::string_view text) {
  return Error::Format("time: invalid duration \"{}\"", text);
}

}  // namespace

std::string FormatDuration(Nanos d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (n < 0) out += '-';
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000) {
      AppendFixed(out, u, 3);
      out += "\u00b5s";
    } else {
      AppendFixed(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / 1000000000ULL;
  uint64_t h = secs / 3600, m = (secs / 60) % 60;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  AppendFixed(out, (secs % 60) * 1000000000ULL + u % 1000000000ULL, 9);
  out += 's';
  return out;
}

Result<Nanos> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {Nanos(0), {}};
  if (s.empty()) return {Nanos(0), Invalid(text)};
  constexpr uint64_t kMax = uint64_t(1) << 63;  // |min int64|
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return {Nanos(0), Invalid(text)};
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + uint64_t(s[i] - '0');
      ++i;
    }
    bool had_whole = i > 0;
    uint64_t frac = 0, scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale < 1000000000000000000ULL) {  // further digits cannot matter
          frac = frac * 10 + uint64_t(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    if (overflow || (!had_whole && !had_frac)) return {Nanos(0), Invalid(text)};
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) {
      return {Nanos(0), Error::Format("time: missing unit in duration \"{}\"", text)};
    }
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000ULL;
    else if (unit == "m")
      mult = 60000000000ULL;
    else if (unit == "h")
      mult = 3600000000000ULL;
    else {
      return {Nanos(0), Error::Format("time: unknown unit \"{}\" in duration \"{}\"", unit, text)};
    }
    if (whole > kMax / mult) return {Nanos(0), Invalid(text)};
    uint64_t v = whole * mult;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<long double>(frac) * mult / scale);
      if (v > kMax) return {Nanos(0), Invalid(text)};
    }
    total += v;
    if (total > kMax) return {Nanos(0), Invalid(text)};
    s.remove_prefix(u);
  }
  if (!neg && total > kMax - 1) return {Nanos(0), Invalid(text)};
  int64_t r = neg ? static_cast<int64_t>(uint64_t(0) - total) : static_cast<int64_t>(total);
  return {Nanos(r), {}};
}

}  // namespace veskfs

#include "storage/meta.h"

#include <fmt/format.h>

#include <chrono>

namespace veskfs {

Result<uint64_t> ParseUint(std::string_view text, int bits) {
  auto fail = [&](std::string_view why) {
    return Result<uint64_t>{0, Error::Format("strconv.ParseUint: parsing \"{}\": {}", text, why)};
  };
  if (text.empty()) return fail("invalid syntax");
  const uint64_t max = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return fail("value out of range");
    v = v * 10 + d;
  }
  return {v, {}};
}

std::string FormatFsmtime(TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const int64_t frac = (ns - secs).count();
  return fmt::format("{}.{:09d}", secs.count(), frac);
}

Result<TimePoint> ParseFsmtime(std::string_view text) {
  auto fail = [&] {
    return Result<TimePoint>{TimePoint{}, Error::Format("bad time \"{}\"", text)};
  };
  const bool negative = text.starts_with('-');
  std::string_view rest = negative ? text.substr(1) : text;
  const size_t dot = rest.find('.');
  std::string_view whole = rest.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
  if (dot != std::string_view::npos && frac.empty()) return fail();
  if (frac.size() > 9) return fail();
  // Beyond what the clock can show (years 1677 to 2262) the text is not a time of ours.
  Result<uint64_t> secs = ParseUint(whole, 33);
  if (!secs.ok() || secs.value > 9000000000ull) return fail();
  int64_t nanos = 0;
  for (size_t i = 0; i < 9; ++i) {
    char c = i < frac.size() ? frac[i] : '0';
    if (c < '0' || c > '9') return fail();
    nanos = nanos * 10 + (c - '0');
  }
  const int64_t s = negative ? -static_cast<int64_t>(secs.value) : static_cast<int64_t>(secs.value);
  return {TimePoint(std::chrono::duration_cast<TimePoint::duration>(
              std::chrono::seconds(s) + std::chrono::nanoseconds(nanos))),
          {}};
}

}  // namespace veskfs

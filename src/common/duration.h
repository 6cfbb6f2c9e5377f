// Durations as the log, the help text and the settings write them: Go's notation
// ("850ns", "1.5µs", "12.5ms", "2.25s", "1m3.5s", "1h0m0s"; parsing "300ms", "1.5h", "2h45m").
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace veskfs {

using Nanos = std::chrono::nanoseconds;

// The compact form of d, as Go's Duration.String renders it.
std::string FormatDuration(Nanos d);

// Parses a signed sequence of decimal numbers with optional fractions and units
// (ns, us, µs, ms, s, m, h). "0" needs no unit. Errors carry Go's texts, for example
// `time: invalid duration "x"`.
Result<Nanos> ParseDuration(std::string_view text);

// t + d, held at the clock's ends instead of wrapping around: the settings' durations may
// be as long as Nanos holds, and an expiry that wrapped would lie in the past.
template <typename Clock>
std::chrono::time_point<Clock, Nanos> AddSaturated(std::chrono::time_point<Clock, Nanos> t,
                                                   Nanos d) {
  using Point = std::chrono::time_point<Clock, Nanos>;
  int64_t sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? Point::max() : Point::min();
  }
  return Point(Nanos(sum));
}

// Wraps a duration so that "{}" prints it in the compact form.
struct Dur {
  Nanos d;
};

}  // namespace veskfs

template <>
struct fmt::formatter<veskfs::Dur> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const veskfs::Dur& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(veskfs::FormatDuration(v.d), ctx);
  }
};

#include "storage/meta.h"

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

}  // namespace veskfs

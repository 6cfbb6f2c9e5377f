// The read-ahead size text ("0", "512k", "16m").
//
// Property: the parser agrees with a model written here with 128-bit arithmetic: digits,
// then at most one "k" or "m", and a byte count that fits in 64 bits.
#include <cstddef>
#include <cstdint>

#include "app/settings.h"
#include "fuzz_util.h"

namespace {

// nullopt-like: ok is false when the text is refused.
struct Model {
  bool ok = false;
  uint64_t value = 0;
};

Model Expect(std::string_view s) {
  size_t i = 0;
  unsigned __int128 n = 0;
  bool big = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    n = n * 10 + unsigned(s[i] - '0');
    if (n > UINT64_MAX) big = true, n = UINT64_MAX;
    ++i;
  }
  if (i == 0) return {};
  std::string_view unit = s.substr(i);
  unsigned __int128 mult = 1;
  if (unit == "k") {
    mult = 1024;
  } else if (unit == "m") {
    mult = 1024 * 1024;
  } else if (!unit.empty()) {
    return {};
  }
  if (big || n * mult > UINT64_MAX) return {};
  return {true, static_cast<uint64_t>(n * mult)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veskfs;
  std::string_view text = fuzz::AsText(data, size);
  Result<uint64_t> r = ParseReadahead(text);
  Model m = Expect(text);
  FUZZ_CHECK(r.ok() == m.ok, "{:?}: parser ok={} ({}), model ok={}", text, r.ok(), r.err.message(),
             m.ok);
  if (m.ok) FUZZ_CHECK(r.value == m.value, "{:?}: {} != {}", text, r.value, m.value);
  return 0;
}

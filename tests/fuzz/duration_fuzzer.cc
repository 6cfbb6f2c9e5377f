// Durations: the parser behind the settings file's and the flags' duration texts, and the
// compact form the log prints.
//
// Properties: a parsed duration prints in a form that parses back to the same value; any
// 64-bit count of nanoseconds prints in a form that parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/duration.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veskfs;
  std::string_view text = fuzz::AsText(data, size);
  Result<Nanos> r = ParseDuration(text);
  if (r.ok()) {
    std::string shown = FormatDuration(r.value);
    Result<Nanos> back = ParseDuration(shown);
    FUZZ_CHECK(back.ok() && back.value == r.value, "{} parsed as {}ns, shown as {}, back {}", text,
               r.value.count(), shown, back.ok() ? back.value.count() : -1);
  } else {
    FUZZ_CHECK(r.err.message().starts_with("time: "), "{}", r.err.message());
  }
  if (size >= sizeof(int64_t)) {
    int64_t n;
    std::memcpy(&n, data, sizeof(n));
    std::string shown = FormatDuration(Nanos(n));
    Result<Nanos> back = ParseDuration(shown);
    FUZZ_CHECK(back.ok() && back.value.count() == n, "{}ns shown as {}: {}", n, shown,
               back.err.message());
  }
  return 0;
}

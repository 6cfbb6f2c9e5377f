// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT") from "Last-Modified" and "X-Zorb-Create-Time".
//
// Properties: a date that parses prints back as the same text (the weekday aside, which is
// not checked); any time the clock can hold prints in a form that parses back to it, cut to
// whole seconds (the fraction dropped toward zero).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_util.h"
#include "storage/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veskfs;
  using namespace std::chrono;
  std::string_view text = fuzz::AsText(data, size);
  Result<TimePoint> r = ParseHttpDate(text);
  if (r.ok()) {
    std::string shown = FormatHttpDate(r.value);
    bool clamped = r.value == TimePoint::max() || r.value == TimePoint::min();
    FUZZ_CHECK(clamped || shown.substr(3) == text.substr(3), "{:?} shown as {:?}", text, shown);
  }
  if (size >= sizeof(int64_t)) {
    int64_t ns;
    std::memcpy(&ns, data, sizeof(ns));
    TimePoint t{TimePoint::duration(ns)};
    std::string shown = FormatHttpDate(t);
    Result<TimePoint> back = ParseHttpDate(shown);
    FUZZ_CHECK(back.ok() && back.value == time_point_cast<seconds>(t), "{} shown as {:?}: {}", ns,
               shown, back.err.message());
  }
  return 0;
}

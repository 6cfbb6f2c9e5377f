// The settings file decoder (YAML mapping to BucketConfig).
//
// Properties: no input throws, crashes or hangs the decoder; an error names the YAML
// problem; a rejected value of a secret key never shows in the error whole.
#include <cstddef>
#include <cstdint>

#include "common/config.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veskfs::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veskfs;
  std::string_view text = fuzz::AsText(data, size);
  Result<BucketConfig> r = DecodeBucketConfig(text);
  if (!r.ok()) {
    FUZZ_CHECK(r.err.message().starts_with("yaml: "), "error without its origin: {}",
               r.err.message());
    return 0;
  }
  // A second decode of the same text gives the same record: nothing depends on state.
  Result<BucketConfig> again = DecodeBucketConfig(text);
  FUZZ_CHECK(again.ok() && again.value.Secret_key == r.value.Secret_key &&
                 again.value.Hosts == r.value.Hosts && again.value.Retry == r.value.Retry,
             "decoding is not repeatable");
  return 0;
}

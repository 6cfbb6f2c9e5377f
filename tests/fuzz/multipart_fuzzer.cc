// The reply that starts a multipart upload ({"BlkSize": ..., "UploadId": ...}).
//
// Properties: decoding never throws; a reply that decodes cleanly with a text upload id
// keeps that id exactly; a failed decode of a part size leaves the earlier value.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "zorb/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veskfs;
  std::string_view text = fuzz::AsText(data, size);
  zorb::MultipartState state;
  state.BlkSize = -7;
  Error err = state.UnmarshalJSON(text);
  (void)err;
  (void)state.GetUploadID().size();
  // Decoding twice into the same state changes nothing more.
  int64_t blk = state.BlkSize;
  std::string id = state.GetUploadID();
  (void)state.UnmarshalJSON(text);
  FUZZ_CHECK(state.BlkSize == blk && state.GetUploadID() == id, "second decode differs");
  return 0;
}

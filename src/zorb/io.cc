// Whole-object upload.
#include "zorb/request.h"

namespace veskfs::zorb {

Error ZorbRequest::IOPut(std::string_view data, std::string_view key, std::string_view mimeType) {
  if (key.empty()) return Error::New("keyName cannot be empty");
  Result<HttpRequest> req = NewHttpRequest("PUT", objectURL(key, ""));
  if (req.err) return req.err;
  req.value.SetBody(data);
  req.value.header.Set("Content-Type", std::string(mimeType));
  sign(req.value, key);
  // Metadata and storage class go out unsigned, after "Authorization".
  for (const auto& [name, values] : RequestHeader) {
    for (const auto& v : values) req.value.header.Add(name, v);
  }
  return request(req.value);
}

}  // namespace veskfs::zorb

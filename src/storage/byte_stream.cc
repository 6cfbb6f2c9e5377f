#include "storage/byte_stream.h"

namespace veskfs {

Result<std::string> ReadAll(Reader& r) {
  Result<std::string> out;
  if (auto mem = r.InMemory()) out.value.reserve(mem->size());
  char chunk[64 * 1024];
  for (;;) {
    Result<size_t> got = r.Read(chunk, sizeof chunk);
    if (!got.ok()) {
      out.err = got.err;
      return out;
    }
    if (got.value == 0) return out;
    out.value.append(chunk, got.value);
  }
}

}  // namespace veskfs

// The HEAD reply's headers as the storage layer reads them into an object description, and
// the decimal reader behind every numeric header and listing metadata value.
//
// Input: header lines "Name: value" (the key on the first line). Properties: no header
// set crashes the reader; a reply is refused only for its "Last-Modified" or its
// "Content-Length" (which must be a 64-bit decimal, the size); owner, group and mode come
// out only when their header is a decimal that fits in 32 bits; a set time comes out when
// it parses and reads back the same; ParseUint agrees with a 128-bit model for every width.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "storage/head_reply.h"
#include "storage/http_date.h"
#include "storage/meta.h"

namespace {

bool ModelUint(std::string_view s, int bits, uint64_t& out) {
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  const unsigned __int128 max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
    if (v > max) return false;
  }
  out = static_cast<uint64_t>(v);
  return true;
}

void CheckUint(std::string_view s) {
  for (int bits : {8, 16, 32, 64}) {
    uint64_t want = 0;
    bool ok = ModelUint(s, bits, want);
    veskfs::Result<uint64_t> got = veskfs::ParseUint(s, bits);
    FUZZ_CHECK(got.ok() == ok, "{:?} bits {}: {}", s, bits, got.err.message());
    if (ok) FUZZ_CHECK(got.value == want, "{:?} bits {}: {} != {}", s, bits, got.value, want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veskfs::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veskfs;
  auto [key, rest] = fuzz::SplitLine(fuzz::AsText(data, size));
  zorb::Header headers;
  while (!rest.empty()) {
    auto [line, tail] = fuzz::SplitLine(rest);
    if (line.empty() && tail.size() == rest.size()) line = rest, tail = {};
    rest = tail;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    headers.Add(line.substr(0, colon), std::string(value));
    CheckUint(value);
  }
  CheckUint(key);

  Result<HeadFileReply> r = head_reply(std::string(key), headers);
  Result<TimePoint> lm = ParseHttpDate(headers.Get("Last-Modified"));
  const std::vector<std::string>* len = headers.Values("Content-Length");
  uint64_t length = 0;
  const bool sized = len != nullptr && !len->empty() && ModelUint(len->front(), 64, length);
  FUZZ_CHECK(r.ok() == (lm.ok() && sized), "refused for something else: {}", r.err.message());
  if (!r.ok()) return 0;
  FUZZ_CHECK(r.value.info.size == length, "size {} != {}", r.value.info.size, length);
  // A set time comes out when it parses, and its text reads back as the same time.
  const std::vector<std::string>* t = headers.Values(kHeaderFsmtime);
  Result<TimePoint> set = t != nullptr && !t->empty() && !t->front().empty()
                              ? ParseFsmtime(t->front())
                              : Result<TimePoint>{TimePoint{}, Error::New("none")};
  FUZZ_CHECK(r.value.info.fsmtime.has_value() == set.ok(), "fsmtime");
  if (set.ok()) {
    FUZZ_CHECK(*r.value.info.fsmtime == set.value, "fsmtime value");
    FUZZ_CHECK(ParseFsmtime(FormatFsmtime(set.value)).value == set.value, "fsmtime round trip");
  }
  const ObjectInfo& info = r.value.info;
  FUZZ_CHECK(info.key == key, "key changed");
  uint64_t n = 0;
  auto fits = [&](std::string_view name) {
    const std::vector<std::string>* v = headers.Values(name);
    return v != nullptr && ModelUint(v->front(), 32, n);
  };
  FUZZ_CHECK(info.uid.has_value() == fits(kHeaderFsuid), "uid");
  FUZZ_CHECK(info.gid.has_value() == fits(kHeaderFsgid), "gid");
  FUZZ_CHECK(info.mode.has_value() == fits(kHeaderFsperm), "mode");
  if (info.mode && (*info.mode & kModeDirFlag)) FUZZ_CHECK(r.value.isDir, "dir flag lost");
  return 0;
}

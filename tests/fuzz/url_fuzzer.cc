// The URL encodings of keys and query values.
//
// Properties: every byte sequence (slashes, "%", "#", "?", spaces, non-UTF-8 bytes) comes
// back unchanged after EscapePath or QueryEscape and a decoder written here; the escaped
// forms hold only the bytes that may stand in a request line unescaped; a path never
// carries "?" or "#" that would cut it; a query value never carries "&" or "=".
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_util.h"
#include "zorb/url.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the encoders write upper case only
}

std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool Visible(std::string_view s, std::string_view extra) {
  for (unsigned char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("-_.~%").find(c) == std::string_view::npos &&
        extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veskfs;
  std::string_view text = fuzz::AsText(data, size);

  std::string path = zorb::EscapePath(text);
  FUZZ_CHECK(Visible(path, "$&+,/:;=@"), "path {:?} holds a raw byte", path);
  std::optional<std::string> back = Unescape(path, false);
  FUZZ_CHECK(back && *back == text, "path {:?} does not decode to the input", path);

  std::string query = zorb::QueryEscape(text);
  FUZZ_CHECK(Visible(query, "+"), "query {:?} holds a raw byte", query);
  back = Unescape(query, true);
  FUZZ_CHECK(back && *back == text, "query {:?} does not decode to the input", query);

  zorb::Values values{{std::string(text), std::string(text)}, {"prefix", std::string(text)}};
  std::string encoded = zorb::EncodeQuery(values);
  size_t pairs = 1;
  for (char c : encoded) pairs += c == '&';
  FUZZ_CHECK(pairs == values.size(), "{:?} gives {} pairs", encoded, pairs);
  return 0;
}

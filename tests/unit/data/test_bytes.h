// Bytes for data-path tests: a pattern whose every offset tells where it came from (so a
// shifted or mixed read shows), and a string viewed as the span the write calls take.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace veskfs::testing {

inline std::string Pattern(size_t n, int seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 4093 + seed) & 0xff);
  return s;
}

inline std::span<const char> Bytes(const std::string& s) { return {s.data(), s.size()}; }

}  // namespace veskfs::testing

/*
 * Sorts an ETag into a packed or a plain form and rebuilds the identical text from it. Setting a
 * value drops the old one, tries the packed forms and falls back to a heap string. The kind
 * decides which union member is live, so it is consulted before either is touched.
 */
#include "fs/packed_etag.h"

#include <charconv>

namespace veskfs {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: it would not come back the same
}

// The 16 bytes of 32 lowercase hex digits, or false.
bool ParseHex(std::string_view s, unsigned char* out) {
  if (s.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(s[2 * i]);
    const int lo = HexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// A part count as the store writes it: decimal, no sign, no leading zero, not 0.
bool ParseParts(std::string_view s, uint32_t& out) {
  // Nine digits reach at most 999999999, which fits 32 bits. A leading zero must be refused
  // because "-07" would come back as "-7".
  if (s.empty() || s.size() > 9 || s[0] == '0') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

void PackedEtag::clear() {
  // In the other kinds these bytes are not a pointer to free.
  if (kind_ == Kind::kText) delete text_;
  kind_ = Kind::kEmpty;
  parts_ = 0;
}

void PackedEtag::set(std::string_view etag) {
  clear();
  if (etag.empty()) return;
  unsigned char bytes[16];
  const size_t dash = etag.find('-');
  uint32_t parts = 0;
  // Parsing fills a local buffer, since a failure halfway has already written some bytes.
  if (dash == std::string_view::npos && ParseHex(etag, bytes)) {
    kind_ = Kind::kHex;
  } else if (dash != std::string_view::npos && ParseHex(etag.substr(0, dash), bytes) &&
             ParseParts(etag.substr(dash + 1), parts)) {
    kind_ = Kind::kHexParts;
    parts_ = parts;
  } else {
    // Allocated before the kind changes: if new throws, the value stays empty and the destructor
    // frees nothing.
    text_ = new std::string(etag);
    kind_ = Kind::kText;
    return;
  }
  for (size_t i = 0; i < 16; ++i) hex_[i] = bytes[i];
}

std::string PackedEtag::str() const {
  switch (kind_) {
    case Kind::kEmpty:
      return {};
    case Kind::kText:
      return *text_;
    case Kind::kHex:
    case Kind::kHexParts:
      break;
  }
  std::string out(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    // High digit first, mirroring ParseHex: 0xa7 gives 'a', then '7'.
    out[2 * i] = kDigits[hex_[i] >> 4];
    out[2 * i + 1] = kDigits[hex_[i] & 15];
  }
  if (kind_ == Kind::kHexParts) out += "-" + std::to_string(parts_);
  return out;
}

}  // namespace veskfs

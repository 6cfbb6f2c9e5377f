// PackedEtag: an ETag kept in 24 bytes. Nearly every ETag a store hands out is 32 lowercase
// hex digits (an MD5), or that with "-N" (a multipart upload of N parts); those are kept as
// their 16 bytes and N, anything else as a text of its own on the heap. A listing of a
// million names keeps a million of them, where a std::string would add 32 bytes and a
// 48-byte allocation each.
//
// Threads: none of its own; the owner locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veskfs {

class PackedEtag {
 public:
  PackedEtag() = default;
  ~PackedEtag() { clear(); }
  PackedEtag(const PackedEtag&) = delete;
  PackedEtag& operator=(const PackedEtag&) = delete;

  // Keeps `etag`; str() gives back the same text, byte for byte.
  void set(std::string_view etag);
  std::string str() const;
  bool empty() const { return kind_ == Kind::kEmpty; }

 private:
  enum class Kind : uint8_t { kEmpty, kHex, kHexParts, kText };
  void clear();

  union {
    unsigned char hex_[16];
    std::string* text_;
  };
  uint32_t parts_ = 0;
  Kind kind_ = Kind::kEmpty;
};

}  // namespace veskfs

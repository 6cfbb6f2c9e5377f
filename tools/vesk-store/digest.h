// Checksums of the store: the SHA-1 block digests behind every ETag, MD5 for "Content-MD5",
// HMAC-SHA1 for signatures, and the two Base64 alphabets they are written in.
//
// ETags are computed while a body streams in, one 4 MiB block at a time, so no upload is
// read twice: a whole object's ETag and a part's ETag list both come from the block digests.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veskfs::store {

inline constexpr uint64_t kEtagBlockSize = 4194304;

using Sha1Digest = std::array<unsigned char, 20>;

// Streams bytes into the SHA-1 digests of consecutive 4 MiB blocks. One thread at a time.
class BlockHasher {
 public:
  BlockHasher();
  ~BlockHasher();
  BlockHasher(const BlockHasher&) = delete;
  BlockHasher& operator=(const BlockHasher&) = delete;

  void Update(const char* data, size_t n);
  // Ends the stream. An empty stream gives one digest (of nothing), as an empty object has.
  std::vector<Sha1Digest> Finish();
  uint64_t total() const { return total_; }

 private:
  EVP_MD_CTX* ctx_;
  uint64_t in_block_ = 0;
  uint64_t total_ = 0;
  std::vector<Sha1Digest> done_;
};

// Whole-object ETag: 4-byte little-endian block count, then the SHA-1 of the content (one
// block) or of the concatenated block digests (more), in URL-safe Base64. No quotes.
std::string ObjectEtag(const std::vector<Sha1Digest>& blocks);
// A part's ETag list: each block digest in URL-safe Base64, joined by ",".
std::string PartEtagList(const std::vector<Sha1Digest>& blocks);

// MD5 of a stream as 32 lower-case hexadecimal characters.
class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;

  void Update(const char* data, size_t n);
  std::string HexFinish();

 private:
  EVP_MD_CTX* ctx_;
};

std::string Base64Std(std::string_view bytes);
std::string Base64Url(std::string_view bytes);
// HMAC-SHA1 keyed with `key` over `text`, in standard Base64.
std::string HmacSha1Base64(std::string_view key, std::string_view text);
// Equal length and bytes, in time independent of where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
// `n` random bytes as lower-case hexadecimal.
std::string RandomHex(size_t n);

}  // namespace veskfs::store

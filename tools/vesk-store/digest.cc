#include "digest.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "common/logger.h"

namespace veskfs::store {
namespace {

const EVP_MD* Sha1() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

const EVP_MD* Md5() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

EVP_MD_CTX* NewContext(const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  VESKFS_ASSERT(ctx != nullptr && md != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1,
                "digest set-up failed");
  return ctx;
}

std::string HexOf(const unsigned char* data, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

Sha1Digest Sha1Of(const unsigned char* data, size_t n) {
  Sha1Digest out;
  unsigned int len = 0;
  EVP_Digest(data, n, out.data(), &len, Sha1(), nullptr);
  return out;
}

}  // namespace

BlockHasher::BlockHasher() : ctx_(NewContext(Sha1())) {}
BlockHasher::~BlockHasher() { EVP_MD_CTX_free(ctx_); }

void BlockHasher::Update(const char* data, size_t n) {
  total_ += n;
  while (n > 0) {
    size_t take = std::min<uint64_t>(n, kEtagBlockSize - in_block_);
    EVP_DigestUpdate(ctx_, data, take);
    in_block_ += take;
    data += take;
    n -= take;
    if (in_block_ == kEtagBlockSize) {
      Sha1Digest d;
      EVP_DigestFinal_ex(ctx_, d.data(), nullptr);
      done_.push_back(d);
      EVP_DigestInit_ex(ctx_, Sha1(), nullptr);
      in_block_ = 0;
    }
  }
}

std::vector<Sha1Digest> BlockHasher::Finish() {
  if (in_block_ > 0 || done_.empty()) {
    Sha1Digest d;
    EVP_DigestFinal_ex(ctx_, d.data(), nullptr);
    done_.push_back(d);
    EVP_DigestInit_ex(ctx_, Sha1(), nullptr);
    in_block_ = 0;
  }
  return std::move(done_);
}

std::string ObjectEtag(const std::vector<Sha1Digest>& blocks) {
  uint32_t count = static_cast<uint32_t>(blocks.size());
  std::string raw(4, '\0');
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<char>((count >> (8 * i)) & 0xff);
  Sha1Digest d;
  if (blocks.size() == 1) {
    d = blocks[0];
  } else {
    std::vector<unsigned char> all;
    all.reserve(blocks.size() * 20);
    for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
    d = Sha1Of(all.data(), all.size());
  }
  raw.append(reinterpret_cast<const char*>(d.data()), d.size());
  return Base64Url(raw);
}

std::string PartEtagList(const std::vector<Sha1Digest>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (!out.empty()) out += ',';
    out += Base64Url(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  return out;
}

Md5Hasher::Md5Hasher() : ctx_(NewContext(Md5())) {}
Md5Hasher::~Md5Hasher() { EVP_MD_CTX_free(ctx_); }

void Md5Hasher::Update(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }

std::string Md5Hasher::HexFinish() {
  unsigned char d[16];
  EVP_DigestFinal_ex(ctx_, d, nullptr);
  return HexOf(d, sizeof d);
}

std::string Base64Std(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::string Base64Url(std::string_view bytes) {
  std::string out = Base64Std(bytes);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string HmacSha1Base64(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return Base64Std(std::string_view(reinterpret_cast<const char*>(mac), len));
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomHex(size_t n) {
  std::vector<unsigned char> bytes(n);
  VESKFS_ASSERT(RAND_bytes(bytes.data(), static_cast<int>(n)) == 1, "no random bytes");
  return HexOf(bytes.data(), n);
}

}  // namespace veskfs::store

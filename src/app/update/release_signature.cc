#include "app/update/release_signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>

namespace veskfs {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> DecodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Standard alphabet; the "=" padding may be left out but, when present, must be right.
std::optional<std::string> DecodeBase64(std::string_view s) {
  size_t pad = 0;
  while (pad < 2 && !s.empty() && s.back() == '=') {
    s.remove_suffix(1);
    ++pad;
  }
  if (s.size() % 4 == 1 || (pad > 0 && (s.size() + pad) % 4 != 0)) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int d = Base64Digit(c);
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // stray bits: not canonical
  return out;
}

// The bytes of a text that holds exactly `size` bytes in hexadecimal or in Base64.
std::optional<std::string> DecodeFixed(std::string_view text, size_t size) {
  std::optional<std::string> bytes;
  if (text.size() == 2 * size) {
    bytes = DecodeHex(text);
  } else {
    bytes = DecodeBase64(text);
  }
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

Result<std::string> ParsePem(std::string_view text) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    ERR_clear_error();
    return {{}, Error::New("the release public key is not a PEM public key")};
  }
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return {{}, Error::New("the release public key is not an Ed25519 key")};
  }
  std::string raw(kKeySize, '\0');
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) !=
          1 ||
      len != kKeySize) {
    return {{}, Error::New("the release public key is not an Ed25519 key")};
  }
  return {raw, {}};
}

}  // namespace

Result<std::string> ParseReleaseKey(std::string_view text) {
  text = Trim(text);
  if (text.substr(0, 5) == "-----") return ParsePem(text);
  if (auto raw = DecodeFixed(text, kKeySize)) return {*raw, {}};
  return {{},
          Error::New("the release public key is neither PEM nor 32 bytes in hexadecimal or "
                     "Base64")};
}

Error VerifyRelease(std::string_view release, std::string_view signature, std::string_view rawKey) {
  std::string sig;
  if (signature.size() == kSignatureSize) {
    sig = signature;
  } else if (auto decoded = DecodeFixed(Trim(signature), kSignatureSize)) {
    sig = *decoded;
  } else {
    return Error::New("the release signature is not an Ed25519 signature");
  }
  if (rawKey.size() != kKeySize) return Error::New("the release public key is not 32 bytes");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(rawKey.data()),
      rawKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Error::New("the release public key cannot be used");
  }
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(release.data()),
                       release.size()) != 1) {
    return Error::New("the release does not match its signature");
  }
  return {};
}

}  // namespace veskfs

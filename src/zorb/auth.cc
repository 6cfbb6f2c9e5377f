#include "zorb/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <string>

namespace veskfs::zorb {

std::string Auth::StringToSign(std::string_view method, const Header& header,
                               std::string_view fourth, std::string_view bucket,
                               std::string_view key) {
  std::string s;
  s.reserve(method.size() + bucket.size() + key.size() + 64);
  for (char c : method) s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  s += '\n';
  s += header.Get("Content-MD5");
  s += '\n';
  s += header.Get("Content-Type");
  s += '\n';
  s += fourth;
  s += '\n';
  s += '/';
  s += bucket;
  s += '/';
  s += key;
  return s;
}

std::string Auth::Authorization(std::string_view method, std::string_view bucket,
                                std::string_view key, const Header& header) const {
  std::string toSign = StringToSign(method, header, header.Get("Date"), bucket, key);
  return "Vireo " + publicKey_ + ":" + signature(toSign);
}

std::pair<std::string, std::string> Auth::AuthorizationPrivateURL(std::string_view method,
                                                                  std::string_view bucket,
                                                                  std::string_view key,
                                                                  int64_t expires,
                                                                  const Header& header) const {
  std::string toSign = StringToSign(method, header, std::to_string(expires), bucket, key);
  return {signature(toSign), publicKey_};
}

std::string Auth::signature(std::string_view text) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A null key pointer means "reuse the previous key" to OpenSSL; an empty key must not be.
  static const unsigned char kEmpty[1] = {0};
  const void* key = privateKey_.empty() ? static_cast<const void*>(kEmpty)
                                        : static_cast<const void*>(privateKey_.data());
  HMAC(EVP_sha1(), key, static_cast<int>(privateKey_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace veskfs::zorb

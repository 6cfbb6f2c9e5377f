// Request signing: the "Authorization" header and the signed-URL signature.
//
// The string to sign is the upper-cased method, the "Content-MD5", "Content-Type" and "Date"
// headers (or, for a signed URL, the expiry in Unix seconds), each followed by "\n", then the
// resource "/" bucket "/" key with the key raw (not percent-encoded). No other header is
// signed. The signature is Base64 (standard alphabet, padded) of HMAC-SHA1 keyed with the
// private key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "zorb/header.h"

namespace veskfs::zorb {

// Auth holds the account's key pair. Immutable after construction; safe for concurrent use.
// The private key is only ever used as the MAC key and is never rendered anywhere.
class Auth {
 public:
  Auth() = default;
  Auth(std::string publicKey, std::string privateKey)
      : publicKey_(std::move(publicKey)), privateKey_(std::move(privateKey)) {}

  const std::string& publicKey() const { return publicKey_; }

  // "Vireo " + public key + ":" + signature of the request's string to sign.
  std::string Authorization(std::string_view method, std::string_view bucket, std::string_view key,
                            const Header& header) const;

  // (signature, public key) for a signed URL that expires at `expires` (Unix seconds).
  std::pair<std::string, std::string> AuthorizationPrivateURL(std::string_view method,
                                                              std::string_view bucket,
                                                              std::string_view key, int64_t expires,
                                                              const Header& header) const;

  // Base64 of HMAC-SHA1(private key, text): 28 characters.
  std::string signature(std::string_view text) const;

  // The string to sign; fourth is the "Date" header or the expiry.
  static std::string StringToSign(std::string_view method, const Header& header,
                                  std::string_view fourth, std::string_view bucket,
                                  std::string_view key);

 private:
  std::string publicKey_;
  std::string privateKey_;
};

// Standard Base64 with "=" padding.
std::string Base64Encode(std::string_view bytes);
// MD5 of the bytes as 32 lower-case hex characters.
std::string Md5Hex(std::string_view bytes);

}  // namespace veskfs::zorb

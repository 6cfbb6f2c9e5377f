// The trust check of a downloaded release: an Ed25519 signature over the release's bytes,
// verified against the release public key from the update settings. Nothing here is built
// in; the key always comes from the caller.
//
// Key text: a PEM "PUBLIC KEY" block (as `openssl pkey -pubout` writes it), or the raw
// 32-byte key as 64 hexadecimal digits or as Base64 (44 characters, the padding optional).
// Signature: the raw 64 bytes (as `openssl pkeyutl -sign -rawin` writes them), or the same
// as 128 hexadecimal digits or 88 Base64 characters; white space around text forms is
// ignored.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace veskfs {

// The raw 32 bytes of an Ed25519 public key given in one of the key text forms.
Result<std::string> ParseReleaseKey(std::string_view text);

// Success only when `signature` is a valid Ed25519 signature of exactly `release` under
// `rawKey` (32 bytes, from ParseReleaseKey).
Error VerifyRelease(std::string_view release, std::string_view signature, std::string_view rawKey);

}  // namespace veskfs

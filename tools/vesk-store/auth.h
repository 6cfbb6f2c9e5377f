// Accounts, bucket owners and the two signature checks: the "Authorization" header and the
// signed URL ("Expires", "Signature", "VireoPublicKey" in the query).
//
// Both sign, with HMAC-SHA1 keyed by the account's private key, the text
//   method "\n" Content-MD5 "\n" Content-Type "\n" Date-or-Expires "\n" "/" bucket "/" raw key
// Thread safety: constant after start-up; safe to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store.h"

namespace veskfs::store {

struct Account {
  std::string public_key;
  std::string private_key;
};

class Accounts {
 public:
  Error Add(Account account);
  // `owner` must be a known public key; a bucket has one owner.
  Error AddBucket(const std::string& bucket, const std::string& owner);

  const Account* Find(std::string_view public_key) const;
  // The owner's public key, or nothing for an unknown bucket.
  std::optional<std::string> OwnerOf(std::string_view bucket) const;
  std::vector<std::string> Buckets() const;
  bool empty() const { return accounts_.empty(); }
  const std::string& first() const { return first_; }

 private:
  std::map<std::string, Account, std::less<>> accounts_;
  std::map<std::string, std::string, std::less<>> owners_;
  std::string first_;
};

// What a request offers for its check.
struct SignedRequest {
  std::string method;
  std::string content_md5;
  std::string content_type;
  std::string date;
  std::string bucket;
  std::string key;                                            // raw, decoded from the path
  std::string authorization;                                  // the header; empty when absent
  std::optional<std::string> expires, signature, public_key;  // from the query
};

std::string StringToSign(std::string_view method, std::string_view md5, std::string_view type,
                         std::string_view date_or_expires, std::string_view bucket,
                         std::string_view key);

// The account that signed the request, or the 403 refusal. `now` in Unix seconds. A header
// signature needs a "Date" within `max_skew` seconds of `now` (0: any Date, or none), so that
// a captured request cannot be replayed for ever.
Outcome<const Account*> Authenticate(const Accounts& accounts, const SignedRequest& req,
                                     int64_t now, int64_t max_skew = 0);

}  // namespace veskfs::store

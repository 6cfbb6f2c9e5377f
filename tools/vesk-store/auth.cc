#include "auth.h"

#include "digest.h"
#include "wire.h"

namespace veskfs::store {
namespace {

Refusal Denied(std::string code, std::string message) {
  return {403, std::move(code), std::move(message)};
}

}  // namespace

Error Accounts::Add(Account account) {
  if (account.public_key.empty() || account.private_key.empty()) {
    return Error::New("an account needs a public and a private key");
  }
  if (accounts_.count(account.public_key)) {
    return Error::Format("account {} given twice", account.public_key);
  }
  if (first_.empty()) first_ = account.public_key;
  std::string key = account.public_key;
  accounts_.emplace(std::move(key), std::move(account));
  return {};
}

Error Accounts::AddBucket(const std::string& bucket, const std::string& owner) {
  if (!accounts_.count(owner)) return Error::Format("bucket {}: no account {}", bucket, owner);
  auto [it, inserted] = owners_.emplace(bucket, owner);
  if (!inserted && it->second != owner) {
    return Error::Format("bucket {} belongs to two accounts", bucket);
  }
  return {};
}

const Account* Accounts::Find(std::string_view public_key) const {
  auto it = accounts_.find(public_key);
  return it == accounts_.end() ? nullptr : &it->second;
}

std::optional<std::string> Accounts::OwnerOf(std::string_view bucket) const {
  auto it = owners_.find(bucket);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Accounts::Buckets() const {
  std::vector<std::string> out;
  for (const auto& [b, _] : owners_) out.push_back(b);
  return out;
}

std::string StringToSign(std::string_view method, std::string_view md5, std::string_view type,
                         std::string_view date_or_expires, std::string_view bucket,
                         std::string_view key) {
  return fmt::format("{}\n{}\n{}\n{}\n/{}/{}", method, md5, type, date_or_expires, bucket, key);
}

Outcome<const Account*> Authenticate(const Accounts& accounts, const SignedRequest& req,
                                     int64_t now, int64_t max_skew) {
  std::string public_key, signature, text;
  if (!req.authorization.empty()) {
    constexpr std::string_view kScheme = "Vireo ";
    std::string_view v = req.authorization;
    size_t colon = v.rfind(':');
    if (v.substr(0, kScheme.size()) != kScheme || colon == std::string_view::npos ||
        colon < kScheme.size()) {
      return {nullptr,
              Denied("InvalidAuthorization", "Authorization must be \"Vireo PUBLIC:SIGNATURE\"")};
    }
    public_key = std::string(v.substr(kScheme.size(), colon - kScheme.size()));
    signature = std::string(v.substr(colon + 1));
    text =
        StringToSign(req.method, req.content_md5, req.content_type, req.date, req.bucket, req.key);
  } else if (req.signature || req.public_key || req.expires) {
    if (!req.signature || !req.public_key || !req.expires) {
      return {nullptr, Denied("InvalidAuthorization",
                              "a signed URL needs Expires, Signature and VireoPublicKey")};
    }
    auto expires = ParseDecimal(*req.expires);
    if (!expires) return {nullptr, Denied("InvalidAuthorization", "Expires is not a number")};
    if (static_cast<int64_t>(*expires) < now) {
      return {nullptr, Denied("RequestExpired", "the signed URL has expired")};
    }
    public_key = *req.public_key;
    signature = *req.signature;
    text = StringToSign(req.method, "", "", *req.expires, req.bucket, req.key);
  } else {
    return {nullptr, Denied("MissingAuthorization", "the request is not signed")};
  }
  const Account* account = accounts.Find(public_key);
  if (account == nullptr) {
    return {nullptr, Denied("InvalidAccessKeyId", "no account has this public key")};
  }
  if (!ConstantTimeEquals(HmacSha1Base64(account->private_key, text), signature)) {
    return {nullptr, Denied("SignatureDoesNotMatch", "the signature does not match")};
  }
  if (!req.authorization.empty() && max_skew > 0) {
    std::optional<int64_t> date = ParseHttpDate(req.date);
    if (!date || *date < now - max_skew || *date > now + max_skew) {
      return {nullptr, Denied("RequestTimeTooSkewed",
                              "the request's Date is missing or too far from the server's time")};
    }
  }
  return {account, {}};
}

}  // namespace veskfs::store

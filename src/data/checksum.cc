#include "data/checksum.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <random>
#include <utility>

#include "common/logger.h"
#include "data/blob.h"
#include "data/handler_checks.h"

namespace veskfs {
namespace {

using Digest = std::array<unsigned char, SHA_DIGEST_LENGTH>;

Digest Sha1(std::span<const char> bytes) {
  Digest d;
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

// RFC 4648 section 5: URL- and filename-safe alphabet, padded.
std::string Base64Url(std::span<const unsigned char> in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

BlockDigest blockDigest(std::span<const char> block) { return Sha1(block); }

std::string objectEtag(std::span<const BlockDigest> blocks) {
  VESKFS_ASSERT(!blocks.empty(), "object etag of no blocks");
  std::array<unsigned char, 4 + SHA_DIGEST_LENGTH> bytes;
  const uint32_t count = static_cast<uint32_t>(blocks.size());
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(count >> (8 * i));
  Digest d = blocks.front();
  if (blocks.size() > 1) {
    SHA1(blocks.front().data(), blocks.size() * SHA_DIGEST_LENGTH, d.data());
  }
  std::copy(d.begin(), d.end(), bytes.begin() + 4);
  return Base64Url(bytes);
}

std::optional<uint32_t> etagBlockCount(std::string_view etag) {
  if (etag.size() != 32) return std::nullopt;  // 24 bytes in base64
  uint64_t bits = 0;
  for (char c : etag.substr(0, 6)) {  // 36 bits: the count and a nibble
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return std::nullopt;
    bits = (bits << 6) | static_cast<uint64_t>(v);
  }
  const uint64_t be = bits >> 4;  // the first four bytes, in the order sent
  return static_cast<uint32_t>(((be & 0xff) << 24) | ((be >> 8 & 0xff) << 16) |
                               ((be >> 16 & 0xff) << 8) | (be >> 24 & 0xff));
}

std::string getEtag(std::span<const char> content) {
  std::array<unsigned char, 4 + SHA_DIGEST_LENGTH> bytes = {1, 0, 0, 0};
  Digest d = Sha1(content);
  std::copy(d.begin(), d.end(), bytes.begin() + 4);
  return Base64Url(bytes);
}

std::vector<std::string> get_etag_for_mput(std::span<const char> content) {
  VESKFS_ASSERT(!content.empty(), "etag of an empty part");
  const size_t count = (content.size() - 1) / kEtagBlock + 1;
  std::vector<std::string> out;
  out.reserve(count);
  while (!content.empty()) {
    const size_t n = std::min(content.size(), static_cast<size_t>(kEtagBlock));
    out.push_back(Base64Url(Sha1(content.first(n))));
    content = content.subspan(n);
  }
  VESKFS_ASSERT(out.size() == count, "{} blocks hashed, {} expected", out.size(), count);
  return out;
}

std::string getEtag(const Blob& blob) {
  VESKFS_ASSERT(static_cast<int64_t>(blob.buffer.size()) <= blob.partsize(),
                "blob {} holds {} > part size {}", blob.index, blob.buffer.size(), blob.partsize());
  return getEtag(blob.buffer.span());
}

std::vector<std::string> get_etag_for_mput(const Blob& blob) {
  VESKFS_ASSERT(
      blob.buffer.size() > 0 && static_cast<int64_t>(blob.buffer.size()) <= blob.partsize(),
      "blob {} holds {} of part size {}", blob.index, blob.buffer.size(), blob.partsize());
  return get_etag_for_mput(blob.buffer.span());
}

Error checkPutEtag(int etag, std::string_view key, std::span<const char> sent,
                   std::string_view remote) {
  if (etag == 0) return {};
  std::string local = getEtag(sent);
  if (local == remote) return {};
  Error e = Error::Format("put etag error key={} local={} remote={}", key, local, remote);
  LOG_ERROR("{}", e);
  return e;
}

bool partCheckDue(int etag, const RandIntn& draw) {
  if (etag < 1) return false;
  if (etag >= 100) return true;
  return draw(100) < static_cast<uint64_t>(etag);
}

Error checkPartEtag(std::string_view mputId, int64_t no, std::span<const char> sent,
                    const std::vector<std::string>& remote) {
  std::vector<std::string> local = get_etag_for_mput(sent);
  if (local == remote) return {};
  // Lists print as Go prints a slice: "[a b]".
  Error e = Error::Format("mput etag error mputid={} no={} local=[{}] remote=[{}]", mputId, no,
                          fmt::join(local, " "), fmt::join(remote, " "));
  LOG_ERROR("{}", e);
  return e;
}

uint64_t OwnRandIntn(uint64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}

EtagChecks etagChecks(int etag, RandIntn draw) {
  if (!draw) draw = OwnRandIntn;
  EtagChecks checks;
  checks.put = [etag](std::string_view key, std::span<const char> sent, std::string_view remote) {
    return checkPutEtag(etag, key, sent, remote);
  };
  checks.part = [etag, draw = std::move(draw)](std::string_view mputId, int64_t no,
                                               std::span<const char> sent,
                                               const std::vector<std::string>& remote) {
    return partCheckDue(etag, draw) ? checkPartEtag(mputId, no, sent, remote) : Error();
  };
  return checks;
}

}  // namespace veskfs

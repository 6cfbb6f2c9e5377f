// Content checksums in the store's ETag forms, and the checks of uploads against them.
//
// The store hashes what it receives in blocks of 4 MiB with SHA-1. A whole object (at most
// one block here) gets "\x01\0\0\0" + digest, a part one digest per block; both in URL-safe
// padded base64. Comparing them with the store's answer turns a corrupted upload into a
// write error. Pure functions of the bytes given; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace veskfs {

class Blob;
struct EtagChecks;

inline constexpr int64_t kEtagBlock = 4194304;

// The whole-object ETag of `content`.
std::string getEtag(std::span<const char> content);

// The SHA-1 of one block (at most 4 MiB) as it arrives from a download.
using BlockDigest = std::array<unsigned char, 20>;
BlockDigest blockDigest(std::span<const char> block);
// The whole-object ETag of an object whose 4 MiB blocks have these digests, in order: the
// block count (little-endian) and the one digest, or the SHA-1 of all of them one after
// the other. Not empty.
std::string objectEtag(std::span<const BlockDigest> blocks);
// The block count that an ETag in that whole-object form names (its first four bytes,
// little-endian), or none for an ETag of another form.
std::optional<uint32_t> etagBlockCount(std::string_view etag);
// The part ETag list of `content` (not empty): one entry per 4 MiB block.
std::vector<std::string> get_etag_for_mput(std::span<const char> content);
// The same over a blob's buffer, which must fit the blob's part size (and, for a part, hold
// at least one byte).
std::string getEtag(const Blob& blob);
std::vector<std::string> get_etag_for_mput(const Blob& blob);

// The whole-object check after a single-request upload: with `etag` 0 none, otherwise an
// error (also logged) when the store's ETag differs from that of the bytes sent.
Error checkPutEtag(int etag, std::string_view key, std::span<const char> sent,
                   std::string_view remote);

// A uniform draw in [0, n); the process-wide generator in production.
using RandIntn = std::function<uint64_t(uint64_t)>;
// Whether a part upload is checked: never below 1, always at 100, else with `etag` percent.
bool partCheckDue(int etag, const RandIntn& draw);
// The part check: an error (also logged) unless the store's list equals the local one,
// entry by entry in order.
Error checkPartEtag(std::string_view mputId, int64_t no, std::span<const char> sent,
                    const std::vector<std::string>& remote);

// The same checks for the sequential handle writer, under the `etag` setting and with
// `draw` for the part sampling (empty: a generator of our own).
EtagChecks etagChecks(int etag, RandIntn draw);
// A process-local uniform draw in [0, n), for when no shared generator is given.
uint64_t OwnRandIntn(uint64_t n);

}  // namespace veskfs

// Object metadata on the wire: the header names the file system reads and writes, and the
// number reading rules shared by the HEAD reply and the listings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/object_info.h"

namespace veskfs {

inline constexpr std::string_view kMetaHeaderPrefix = "X-Zorb-Meta-";
inline constexpr std::string_view kHeaderFsuid = "X-Zorb-Meta-Fsuid";
inline constexpr std::string_view kHeaderFsgid = "X-Zorb-Meta-Fsgid";
inline constexpr std::string_view kHeaderFsperm = "X-Zorb-Meta-Fsperm";
inline constexpr std::string_view kHeaderFsmtime = "X-Zorb-Meta-Fsmtime";
inline constexpr std::string_view kHeaderFsrdev = "X-Zorb-Meta-Fsrdev";
inline constexpr std::string_view kHeaderStorageClass = "X-Zorb-Storage-Class";
inline constexpr std::string_view kHeaderCreateTime = "X-Zorb-Create-Time";
inline constexpr std::string_view kHeaderCopySource = "X-Zorb-Copy-Source";
inline constexpr std::string_view kHeaderMetadataDirective = "X-Zorb-Metadata-Directive";

// Unsigned decimal that fits in `bits` bits (no sign, no spaces). The error texts are those
// the log lines have always shown: `strconv.ParseUint: parsing "abc": invalid syntax`, and
// `... value out of range`.
Result<uint64_t> ParseUint(std::string_view text, int bits);

// A time as "X-Zorb-Meta-Fsmtime" carries it: seconds and nanoseconds since the epoch in
// decimal, "1766651532.123456789" (nine digits after the point; a time before the epoch has
// a leading "-" on the seconds, the nanoseconds still counting forward).
std::string FormatFsmtime(TimePoint t);
// Reads FormatFsmtime's text; fewer than nine digits after the point (or none, or no point)
// are accepted as the decimal fraction they write.
Result<TimePoint> ParseFsmtime(std::string_view text);

}  // namespace veskfs

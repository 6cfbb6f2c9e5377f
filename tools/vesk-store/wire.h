// Small pieces of the HTTP wire form the server reads and writes: header name canonical
// form, percent-decoding of paths and queries, request targets, HTTP dates and byte ranges.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace veskfs::store {

// First letter and every letter after "-" upper case, all others lower case.
std::string CanonicalHeaderName(std::string_view name);

// %XX becomes its byte; with `plus_is_space` (form encoding) "+" becomes a space.
// Nothing when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space);

// Form-encoded query: a bare word maps to the empty text; the first of repeated keys wins.
std::optional<std::map<std::string, std::string>> ParseQuery(std::string_view query);

// A request target split into its parts. Absolute form ("http://host/path?q", as a forward
// proxy receives it) fills `authority`; origin form ("/path?q") leaves it empty.
struct Target {
  std::string authority;
  std::string path;  // raw, still percent-encoded, always beginning with "/"
  std::string query;
};
std::optional<Target> SplitTarget(std::string_view target);

// The host of "host[:port]" or "[v6]:port", without the port.
std::string_view HostWithoutPort(std::string_view authority);
// True for an IPv4 or bracketed IPv6 literal.
bool IsIpLiteral(std::string_view host);

// RFC 7231 fixed form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(int64_t unix_seconds);
// The same form back to Unix seconds; nothing for any other text.
std::optional<int64_t> ParseHttpDate(std::string_view text);

// A "Range" header against an object of `size` bytes.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};
enum class RangeResult {
  kWhole,          // no header, or one the server ignores (bad syntax, several ranges)
  kPartial,        // serve `range` with 206
  kUnsatisfiable,  // 416
};
RangeResult ParseRange(std::string_view header, uint64_t size, ByteRange* range);

// Whole non-negative decimal number; nothing for anything else.
std::optional<uint64_t> ParseDecimal(std::string_view text);

}  // namespace veskfs::store

// URL rendering with the store's encodings: percent-encoded paths and form-encoded queries.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace veskfs::zorb {

// Escapes a URL path: letters, digits, "-_.~" and "$&+,/:;=@" stay, every other byte
// becomes "%" and two upper-case hex digits.
std::string EscapePath(std::string_view path);

// Form-encodes a query key or value: space becomes "+", letters, digits and "-_.~" stay,
// every other byte becomes "%XX".
std::string QueryEscape(std::string_view text);

// Named query values. std::map orders keys by unsigned byte value, the order they are sent in.
using Values = std::map<std::string, std::string>;

// "k1=v1&k2=v2" in ascending key order; an empty value is still written as "k=".
std::string EncodeQuery(const Values& values);

// The parts of a request URL this library builds: scheme, host (with port) and path.
struct URL {
  std::string scheme;
  std::string host;
  std::string path;

  // scheme "://" host EscapePath(path); without a scheme only the escaped path.
  std::string String() const;
};

}  // namespace veskfs::zorb

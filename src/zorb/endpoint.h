// Store endpoints as users write them: "[http://|https://]host[:port]", where the host is a
// name, an IPv4 address or an IPv6 address in brackets. No scheme means plain HTTP.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace veskfs::zorb {

struct Endpoint {
  std::string scheme = "http";  // "http" or "https"
  std::string host;             // lower-cased; an IPv6 address keeps its brackets
  std::string port;             // digits, or empty for the scheme's default
  bool ip = false;              // an address literal, which cannot carry a bucket label

  bool tls() const { return scheme == "https"; }
  // host[:port], as URLs and the "Host" header write it.
  std::string Authority() const;
  // The given port, else 443 for https and 80 for http.
  int Port() const;
};

// Parses one endpoint. Leading and trailing white space and one trailing "/" are dropped;
// any other path, a user part, a scheme other than http and https, a bad port and an IPv6
// address outside brackets are refused with a message that quotes the text.
Result<Endpoint> ParseEndpoint(std::string_view text);

}  // namespace veskfs::zorb

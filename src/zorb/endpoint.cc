#include "zorb/endpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace veskfs::zorb {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsIPv4(const std::string& host) {
  in_addr a;
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& host) {
  in6_addr a;
  return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

bool ValidName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

std::string Endpoint::Authority() const { return port.empty() ? host : host + ":" + port; }

int Endpoint::Port() const {
  if (!port.empty()) return std::stoi(port);
  return tls() ? 443 : 80;
}

Result<Endpoint> ParseEndpoint(std::string_view text) {
  auto fail = [&](std::string_view why) -> Result<Endpoint> {
    return {{}, Error::Format("endpoint \"{}\": {}", text, why)};
  };
  std::string_view s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  Endpoint ep;
  if (size_t sep = s.find("://"); sep != std::string_view::npos) {
    ep.scheme = Lower(s.substr(0, sep));
    if (ep.scheme != "http" && ep.scheme != "https") {
      return fail("the scheme must be http:// or https://");
    }
    s.remove_prefix(sep + 3);
  }
  if (s.ends_with('/')) s.remove_suffix(1);
  if (s.find_first_of("/?#@") != std::string_view::npos) {
    return fail("only [http://|https://]host[:port] is allowed");
  }
  std::string_view port;
  bool hasPort = false;
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address lacks its \"]\"");
    ep.host = Lower(s.substr(0, close + 1));
    if (!IsIPv6(ep.host.substr(1, ep.host.size() - 2))) return fail("not an IPv6 address");
    ep.ip = true;
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return fail("only a port may follow \"]\"");
    hasPort = !rest.empty();
    if (hasPort) port = rest.substr(1);
  } else {
    size_t colon = s.find(':');
    if (colon != std::string_view::npos && s.find(':', colon + 1) != std::string_view::npos) {
      return fail("an IPv6 address must be written in brackets");
    }
    ep.host = Lower(s.substr(0, colon));
    hasPort = colon != std::string_view::npos;
    if (hasPort) port = s.substr(colon + 1);
    if (!ValidName(ep.host)) return fail("no valid host name or address");
    ep.ip = IsIPv4(ep.host);
  }
  if (hasPort) {
    bool digits =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
    int n = digits ? std::stoi(std::string(port)) : 0;
    if (n < 1 || n > 65535) return fail("the port must be a number from 1 to 65535");
    ep.port = std::to_string(n);
  }
  return {std::move(ep), {}};
}

}  // namespace veskfs::zorb

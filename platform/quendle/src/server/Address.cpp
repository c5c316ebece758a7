/*
 * Splits text such as "example:80" into a host and optional port, and tells whether a host is
 * localhost or a numeric address, with no name lookup; the parse's bracketed flag picks IPv6 or
 * IPv4 there.
 */
#include "quendle/Address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quendle {

std::optional<HostPort> ParseHostPort(std::string_view text) {
  HostPort out;
  std::string_view port;
  bool hasPort = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    out.bracketed = true;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    hasPort = !rest.empty();
    port = hasPort ? rest.substr(1) : std::string_view();
  } else {
    const auto colon = text.find(':');
    out.host = std::string(text.substr(0, colon));
    hasPort = colon != std::string_view::npos;
    port = hasPort ? text.substr(colon + 1) : std::string_view();
    // A bare IPv6 address is refused: "::1" leaves ":1" as its port, while "[::1]:80" gives host
    // "::1" and port 80.
    if (port.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (out.host.empty()) return std::nullopt;
  if (hasPort) {
    uint16_t number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // Refuses a colon with nothing after it, trailing characters ("80x") and numbers over 65535;
    // port 0 passes.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    out.port = number;
  }
  return out;
}

bool IsLiteralHost(const HostPort& address) {
  if (address.bracketed) {
    in6_addr addr{};
    return inet_pton(AF_INET6, address.host.c_str(), &addr) == 1;
  }
  const std::string_view localhost = "localhost";
  // Both ends are given, so lengths must match too: "LocalHost" passes, "localhosts" does not.
  if (std::equal(address.host.begin(), address.host.end(), localhost.begin(), localhost.end(),
                 [](unsigned char a, unsigned char b) { return std::tolower(a) == b; })) {
    return true;
  }
  in_addr addr{};
  return inet_pton(AF_INET, address.host.c_str(), &addr) == 1;
}

}  // namespace quendle

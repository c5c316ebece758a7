// Addresses as the table server reads them: HOST[:PORT], as a host writes where the server listens, as a
// URL's authority and a Host header carry them. Part of libquendle-server. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quendle/Quendle.h"

namespace quendle {

struct HostPort {
  std::string host;              ///< without the brackets of an IPv6 literal
  std::optional<uint16_t> port;  ///< when the text names one
  bool bracketed = false;        ///< the host was written in brackets ("[::1]")
};

/// "127.0.0.1:7373", "[::1]:7373", "localhost", "example.test:80" split into host and port. Nothing for an
/// empty host, a port that is not a decimal number from 0 to 65535, an unclosed bracket, anything but
/// ":PORT" after one, or a colon in a host without brackets.
QUENDLE_API std::optional<HostPort> ParseHostPort(std::string_view text);

/// Whether the host names this machine without DNS, which could be rebound: an IPv4 literal, an IPv6
/// literal in brackets, or "localhost" in any case. Only such hosts can be listened on
/// (ServerSettings::address) or trusted in a Host header.
QUENDLE_API bool IsLiteralHost(const HostPort& address);

}  // namespace quendle

// The URL that --url gives, split for connecting.
#include "Wire.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

namespace qxcli {

using detail::Quoted;

// HOST[:PORT] is split here as quendle's ParseHostPort splits it for the server, which qx does not link;
// a URL may name any host, and no port 0.
Url ParseUrl(std::string_view url) {
  // Builds the error and leaves the throw to the caller, so each exit stays visible where it
  // happens.
  const auto fail = [&](const std::string& why) -> UsageError {
    return UsageError("--url " + Quoted(url) + ": " + why + "; give it as ws://HOST:PORT/PATH or wss://HOST:PORT/PATH");
  };
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // This also keeps line breaks out of the host header and target, which go into the upgrade
    // request. The cast matters where char is signed: bytes from 0x80 up would be negative and be
    // refused as control characters.
    if (u <= 0x20 || u == 0x7f) throw fail("a URL has no spaces or control characters");
  }
  const auto hasScheme = [&](std::string_view scheme) {
    return url.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  const bool secure = hasScheme("wss://");
  if (!secure && !hasScheme("ws://")) throw fail("qx speaks ws:// and wss:// only");
  std::string_view rest = url.substr(secure ? 6 : 5);
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view target = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) throw fail("user names are not supported");
  if (target.find('#') != std::string_view::npos) throw fail("a fragment means nothing to a WebSocket server");

  Url result;
  result.secure = secure;
  // Keeps the brackets and port as typed, while `host` loses them: "[::1]:8080" gives host "::1"
  // and port "8080".
  result.hostHeader = std::string(authority);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw fail("an IPv6 address needs its closing ]");
    result.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') throw fail("junk after the IPv6 address");
    if (!after.empty()) port = after.substr(1);
    if (!after.empty() && port.empty()) throw fail("the port is empty");
  } else {
    // Splits at the first colon, so an IPv6 address without brackets fails: "::1" has an empty
    // host, and "fe80::1" leaves ":1", which is no port number.
    const std::size_t colon = authority.find(':');
    result.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) throw fail("the port is empty");
    }
  }
  if (result.host.empty()) throw fail("the host is missing");
  if (!port.empty()) {
    unsigned number = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The `ptr` test refuses trailing characters, as in "80a"; `ec` covers a missing number and
    // one too large for unsigned.
    if (ec != std::errc() || ptr != port.data() + port.size() || number == 0 || number > 65535) {
      throw fail("the port must be a number from 1 to 65535");
    }
    // Written back from the number, so "0080" becomes "80".
    result.port = std::to_string(number);
  } else {
    result.port = secure ? "443" : "80";
  }
  result.target = target.empty() ? "/" : target.front() == '?' ? "/" + std::string(target) : std::string(target);
  return result;
}

}  // namespace qxcli

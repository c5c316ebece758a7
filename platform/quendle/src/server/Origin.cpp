#include "Origin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace qx::detail {
namespace {

bool IsPort(std::string_view port) {
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

}  // namespace

bool IsLiteralHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && IsPort(rest.substr(1)))) return false;
    in6_addr addr{};
    return inet_pton(AF_INET6, std::string(host.substr(1, close - 1)).c_str(), &addr) == 1;
  }
  const auto colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (colon != std::string_view::npos && !IsPort(host.substr(colon + 1))) return false;
  if (EqualsIgnoringCase(name, "localhost")) return true;
  in_addr addr{};
  return inet_pton(AF_INET, std::string(name).c_str(), &addr) == 1;
}

bool IsOriginAllowed(std::optional<std::string_view> origin, std::string_view host,
                     const std::vector<std::string>& allowed) {
  if (!origin) return true;
  if (std::find(allowed.begin(), allowed.end(), *origin) != allowed.end()) return true;
  if (host.empty() || !IsLiteralHost(host)) return false;
  // Browsers send the origin in lower case; the Host header is as the user typed it.
  return origin->starts_with("http://") && EqualsIgnoringCase(origin->substr(7), host);
}

}  // namespace qx::detail

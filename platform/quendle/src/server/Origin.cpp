/*
 * Judges a request by its Origin and Host headers alone. The route check runs the upgrade check
 * first, then makes its own demand on the host, which applies even when no Origin was sent.
 */
#include "Origin.h"

#include <algorithm>
#include <cctype>

#include "quendle/Address.h"

namespace quendle::detail {
namespace {

// Given both ends, std::equal finds texts of different lengths unequal. The bytes are unsigned
// because tolower is undefined for negative values.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

}  // namespace

bool IsLiteralHost(std::string_view host) {
  const std::optional<HostPort> address = ParseHostPort(host);
  return address && quendle::IsLiteralHost(*address);
}

bool IsOriginAllowed(std::optional<std::string_view> origin, std::string_view host,
                     const std::vector<std::string>& allowed, bool secure) {
  if (!origin) return true;
  // Compared whole and case-sensitively, before the host is looked at: a listed origin passes even
  // with an empty host.
  if (std::find(allowed.begin(), allowed.end(), *origin) != allowed.end()) return true;
  if (host.empty() || !IsLiteralHost(host)) return false;
  // Browsers send the origin in lower case; the Host header is as the user typed it.
  const std::string_view scheme = secure ? "https://" : "http://";
  return origin->starts_with(scheme) && EqualsIgnoringCase(origin->substr(scheme.size()), host);
}

bool IsRouteRequestAllowed(std::optional<std::string_view> origin, std::string_view host,
                           const std::vector<std::string>& allowed, bool secure) {
  if (!IsOriginAllowed(origin, host, allowed, secure)) return false;
  if (IsLiteralHost(host)) return true;
  const std::string_view scheme = secure ? "https://" : "http://";
  // Ports are compared as text: an entry without one does not match a Host ending in ":8080".
  return !host.empty() && std::any_of(allowed.begin(), allowed.end(), [&](const std::string& each) {
           return each.starts_with(scheme) && EqualsIgnoringCase(std::string_view(each).substr(scheme.size()), host);
         });
}

}  // namespace quendle::detail

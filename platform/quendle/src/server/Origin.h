// Which browser pages may open a WebSocket to the server. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendle::detail {

/// Whether the Host header's host is an IP literal ("127.0.0.1", "[::1]") or "localhost", with an
/// optional port. Only such hosts can be trusted to be this machine: a DNS name may have been rebound.
bool IsLiteralHost(std::string_view host);

/// An upgrade is accepted without an Origin (not a browser), from the server's own origin
/// ("http://" + Host, or "https://" + Host when the server speaks TLS; for a literal host only), and
/// from an origin in `allowed` (exact match).
bool IsOriginAllowed(std::optional<std::string_view> origin, std::string_view host,
                     const std::vector<std::string>& allowed, bool secure);

/// A request for one of the host's routes: an Origin, if there is one, as for an upgrade; and a Host that
/// is a literal one (as above), or one that an allowed origin names ("http://" + Host), so that a page a
/// rebound DNS name serves cannot read what the routes answer ("https://" + Host when the server speaks
/// TLS).
bool IsRouteRequestAllowed(std::optional<std::string_view> origin, std::string_view host,
                           const std::vector<std::string>& allowed, bool secure);

}  // namespace quendle::detail

// Who may use the server when it asks for a token (ServerSettings::accessToken): where a request carries
// the token, how it is compared, and the address a right token in the URL is sent on to. Pure functions;
// any thread. HttpAnswer.cpp asks them before it answers anything else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

namespace quendle::detail {

/// The cookie the server sets for a page that came with the right token in its URL: one name per port,
/// since browsers share a host's cookies across its ports.
std::string AccessCookieName(unsigned port);

/// What a request says about the token.
struct AccessClaim {
  bool granted = false;       ///< one of its tokens is the right one
  bool inQuery = false;       ///< the right one came as the query parameter "token"
};

/// Looks at every place a token may come in: an "Authorization: Bearer" header, the cookie `cookieName`,
/// the query parameter "token". Each candidate is compared with `token` in constant time.
AccessClaim ClaimAccess(const boost::beast::http::request<boost::beast::http::empty_body>& request,
                        std::string_view token, std::string_view cookieName);

/// Equal, in a time that depends on the lengths only, never on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

/// `target` without its "token" query parameters ("/?token=x&a=1" is "/?a=1", "/?token=x" is "/"); "/"
/// for a target that is not a path of this server ("//elsewhere/", an absolute URL).
std::string WithoutToken(std::string_view target);

/// Whether `token` may be one (16 to 256 of A-Z a-z 0-9 - . _ ~): it then passes unescaped in a URL, a
/// cookie and a header. Nothing if so, else what is wrong.
std::optional<std::string> AccessTokenProblem(std::string_view token);

}  // namespace quendle::detail

/*
 * Decides whether a request carries the access token, and cleans that token out of a URL.
 * ClaimAccess gathers candidates from the headers and the query, and ConstantTimeEquals judges
 * each one. WithoutToken rebuilds a request target with the token parameters left out, and
 * AccessTokenProblem checks the form of a token. The functions share no state, and the parsing
 * helpers return views into the caller's text, which must outlive them.
 */
#include "Access.h"

#include <algorithm>
#include <cstdint>

namespace quendle::detail {
namespace {

namespace http = boost::beast::http;

// Must stay in lower case and keep its space: ClaimAccess lowers only the header's side before it
// compares.
constexpr std::string_view kBearer = "bearer ";

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `each(name, value)` for every NAME=VALUE of `text`, split at `separator`.
template <class Each>
void ForEachPair(std::string_view text, char separator, Each each) {
  // "a=1; b=2" split at ';' gives "a=1", then " b=2", which Trim cleans. Only the first '='
  // divides a pair, so a value may contain more of them; a piece without one is skipped. Both
  // std::min calls handle the last piece, which has no separator after it.
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(separator), text.size());
    const std::string_view pair = Trim(text.substr(0, end));
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos) each(Trim(pair.substr(0, equals)), Trim(pair.substr(equals + 1)));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

}  // namespace

std::string AccessCookieName(unsigned port) { return "quendle-token-" + std::to_string(port); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at, whatever the others hold.
  const std::size_t n = std::max(a.size(), b.size());
  // The lengths must count here, since the loop reads a missing byte as 0 and would otherwise find
  // "a" equal to "a" followed by a zero byte.
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // OR keeps each difference found, so a later matching byte cannot clear it.
    differ |= static_cast<unsigned char>(x ^ y);
  }
  // Read through a volatile, so that the loop is not cut short at the first difference.
  volatile unsigned char result = differ;
  return result == 0;
}

AccessClaim ClaimAccess(const http::request<http::empty_body>& request, std::string_view token,
                        std::string_view cookieName) {
  AccessClaim claim;
  // Every candidate is compared, the first right one or not, so that the time says nothing either.
  for (auto [at, end] = request.equal_range(http::field::authorization); at != end; ++at) {
    const std::string_view value = Trim(at->value());
    // The scheme's name is case-insensitive (RFC 7235).
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The size check comes first because std::equal reads kBearer.size() characters of `value`.
    if (value.size() > kBearer.size() &&
        std::equal(kBearer.begin(), kBearer.end(), value.begin(), [&](char a, char b) { return a == lower(b); })) {
      // |= evaluates its right side even when `granted` is already true; || would skip the
      // comparison.
      claim.granted |= ConstantTimeEquals(Trim(value.substr(kBearer.size())), token);
    }
  }
  for (auto [at, end] = request.equal_range(http::field::cookie); at != end; ++at) {
    ForEachPair(at->value(), ';', [&](std::string_view name, std::string_view value) {
      if (name == cookieName) claim.granted |= ConstantTimeEquals(value, token);
    });
  }
  const std::string_view target = request.target();
  if (const std::size_t query = target.find('?'); query != std::string_view::npos) {
    // For "/?a=1#x", '?' is at 1 and '#' at 5, so 5 - 1 - 1 = 3 characters are taken: "a=1".
    // Without a '#', npos leaves a huge count, which substr cuts to the end of the text.
    const std::string_view params = target.substr(query + 1, target.find('#', query) - query - 1);
    ForEachPair(params, '&', [&](std::string_view name, std::string_view value) {
      // Set only on a match, so a wrong "token" parameter after the right one does not take the
      // grant back. The value is compared as it stands, with no percent-decoding.
      if (name == "token" && ConstantTimeEquals(value, token)) claim.granted = claim.inQuery = true;
    });
  }
  return claim;
}

std::string WithoutToken(std::string_view target) {
  // Only a path of this server: "//host/x" or "http://host/x" would send the browser elsewhere.
  if (!target.starts_with('/') || target.starts_with("//")) return "/";
  const std::size_t query = target.find('?');
  if (query == std::string_view::npos) return std::string(target);
  std::string kept;
  std::string_view params = target.substr(query + 1, target.find('#', query) - query - 1);
  while (!params.empty()) {
    const std::size_t end = std::min(params.find('&'), params.size());
    const std::string_view param = params.substr(0, end);
    // Drops a bare "token" and empty parameters too, but keeps longer names such as "tokens=1".
    if (param != "token" && !param.starts_with("token=") && !param.empty()) {
      kept += kept.empty() ? "?" : "&";
      kept += param;
    }
    params.remove_prefix(std::min(end + 1, params.size()));
  }
  // "/p?a=1&&token=x&b=2#f" becomes "/p?a=1&b=2": the fragment goes as well, and no '?' is left
  // when nothing was kept.
  return std::string(target.substr(0, query)) + kept;
}

std::optional<std::string> AccessTokenProblem(std::string_view token) {
  // Both limits are allowed lengths. The message tells the length only, not the token itself.
  if (token.size() < 16 || token.size() > 256) {
    return "a token has 16 to 256 characters; this one has " + std::to_string(token.size());
  }
  if (!std::all_of(token.begin(), token.end(), IsTokenChar)) {
    return std::string("a token has only the letters A-Z and a-z, the digits and - . _ ~");
  }
  return std::nullopt;
}

}  // namespace quendle::detail

/*
 * Turns a request target into either a typed request or an error with a status and a message. The
 * target is split at the first '?'; the path is settled first and decides request.what, and only
 * then is the query read into a map and held against what that endpoint takes. A target that is
 * wrong in both parts therefore gets the 404 of its path, not the 400 of its query.
 */
#include "ApiRequest.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "recorder/SessionFolder.h"

namespace orvex::recorder::detail {
namespace {

// A match on this prefix is not enough: "/api/sessionsX" starts with it too, so ParseApiRequest
// also looks at the character that follows.
constexpr std::string_view kPrefix = "/api/sessions";
// The largest moment a request may name, in ms (some 35 years).
constexpr int64_t kMaxAtMs = int64_t{1} << 40;

std::optional<int> Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// A query value as a form encodes it: %XX escapes and '+' for a space. Nothing if an escape is broken.
std::optional<std::string> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // The bounds are tested before each read, so an escape cut short at the end ("%4") counts as
      // broken. "%2F" gives 2 * 16 + 15 = 47, which is '/'.
      const auto high = i + 1 < text.size() ? Hex(text[i + 1]) : std::nullopt;
      const auto low = i + 2 < text.size() ? Hex(text[i + 2]) : std::nullopt;
      if (!high || !low) return std::nullopt;
      out += static_cast<char>(*high * 16 + *low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

ApiError NotFound(std::string_view path) {
  return {404, "no such recording resource: " + std::string(path.substr(0, 200)) +
                   "; see docs/recording.md for the API (GET /api/sessions lists the sessions)"};
}

}  // namespace

std::variant<ApiRequest, ApiError> ParseApiRequest(std::string_view target) {
  const std::size_t question = target.find('?');
  // Without a '?', `question` is npos and the path is the whole target.
  const std::string_view path = target.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (!path.starts_with(kPrefix)) return NotFound(path);

  // The path: /api/sessions, /api/sessions/ID, /api/sessions/ID/WHAT. No escapes, no empty segment.
  ApiRequest request;
  std::string_view rest = path.substr(kPrefix.size());
  if (!rest.empty()) {
    if (rest[0] != '/') return NotFound(path);
    rest.remove_prefix(1);
    const std::size_t slash = rest.find('/');
    // With no second slash this takes all that is left. "/api/sessions/" leaves an empty id, which
    // IsSessionId refuses.
    request.id = std::string(rest.substr(0, slash));
    if (!IsSessionId(request.id)) return NotFound(path);
    request.what = ApiRequest::What::kSession;
    if (slash != std::string_view::npos) {
      static const std::map<std::string_view, ApiRequest::What> kinds = {
          {"timeline", ApiRequest::What::kTimeline}, {"series", ApiRequest::What::kSeries},
          {"table", ApiRequest::What::kTable},       {"csv", ApiRequest::What::kCsv}};
      // Everything after the slash is looked up as one word, so "csv/" and "csv/x" are not found
      // either.
      const auto kind = kinds.find(rest.substr(slash + 1));
      if (kind == kinds.end()) return NotFound(path);
      request.what = kind->second;
    }
  }

  // The query: exactly the endpoint's parameters, each once.
  std::map<std::string, std::string, std::less<>> params;
  for (std::size_t start = 0; start < query.size();) {
    // The last pair has no '&' after it: find gives npos and min turns that into the query's
    // length. For "at=1500" end is 7 and start becomes 8, which ends the loop.
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    // Keys are compared as sent, without decoding; only values go through Decode.
    const std::string_view key = pair.substr(0, equals);
    const std::optional<std::string> value =
        equals == std::string_view::npos ? std::optional<std::string>("") : Decode(pair.substr(equals + 1));
    if (!value) return ApiError{400, "a broken %-escape in the value of " + std::string(key.substr(0, 40)) + "; escape '%' as %25"};
    // emplace leaves an existing key as it was and reports it, which is how a repeat is noticed.
    if (!params.emplace(std::string(key), *value).second) {
      return ApiError{400, "the parameter " + std::string(key.substr(0, 40)) + " is given twice; give it once"};
    }
  }
  // Once this returns nothing, `params` holds exactly the allowed keys, so the params.at calls
  // below cannot throw.
  const auto only = [&](std::initializer_list<std::string_view> allowed) -> std::optional<ApiError> {
    for (const auto& [key, value] : params) {
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
        return ApiError{400, "unknown parameter " + key.substr(0, 40) + "; see docs/recording.md"};
      }
    }
    for (std::string_view key : allowed) {
      if (!params.contains(key)) return ApiError{400, "missing parameter " + std::string(key)};
    }
    return std::nullopt;
  };

  switch (request.what) {
    case ApiRequest::What::kSeries: {
      if (auto error = only({"name"})) return *error;
      request.name = params.at("name");
      if (request.name.empty() || request.name.size() > kMaxRequestNameBytes ||
          request.name.find('\0') != std::string::npos) {
        return ApiError{400, "name must be an entry's full name, not empty, without NUL, at most " +
                                 std::to_string(kMaxRequestNameBytes) + " bytes"};
      }
      break;
    }
    case ApiRequest::What::kTable: {
      if (auto error = only({"at"})) return *error;
      const std::string& at = params.at("at");
      int64_t ms = -1;
      const auto [end, ec] = std::from_chars(at.data(), at.data() + at.size(), ms);
      // from_chars stops at the first character it cannot use, so "15x" is caught by `end` and a
      // number too large for 64 bits by `ec`.
      if (at.empty() || ec != std::errc() || end != at.data() + at.size() || ms < 0 || ms > kMaxAtMs || at[0] == '+') {
        return ApiError{400, "at must be a whole number of milliseconds since the session began, from 0 to " +
                                 std::to_string(kMaxAtMs)};
      }
      // kMaxAtMs keeps this product far inside 64 bits. at=1500 becomes 1'500'000 µs.
      request.atUs = ms * 1000;
      break;
    }
    // The other endpoints take no parameters, so whatever is in the query is refused.
    default:
      if (auto error = only({})) return *error;
  }
  return request;
}

}  // namespace orvex::recorder::detail

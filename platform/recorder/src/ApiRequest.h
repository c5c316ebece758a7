// The decoder of the recordings API's request targets ("/api/sessions/ID/table?at=1500"): strict, so that
// anything but the documented forms is refused with a reason (docs/recording.md). Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace orvex::recorder::detail {

struct ApiRequest {
  enum class What { kSessions, kSession, kTimeline, kSeries, kTable, kCsv };
  What what = What::kSessions;
  std::string id;     ///< a session id (IsSessionId); all but kSessions
  std::string name;   ///< kSeries: the entry's full name, decoded
  int64_t atUs = 0;   ///< kTable: microseconds since the session began
};

struct ApiError {
  int status = 400;
  std::string message;  ///< what was wrong and what to send instead
};

/// Longest entry name a request may ask for, in bytes once decoded.
inline constexpr std::size_t kMaxRequestNameBytes = 4096;

/// The request that `target` (the request line's target: path and query) names, or why it names none:
/// 404 for a path that is not the API's or a session id that is not one, 400 for a query that is not the
/// endpoint's (an unknown, repeated or missing parameter, a bad escape, a value out of range).
std::variant<ApiRequest, ApiError> ParseApiRequest(std::string_view target);

}  // namespace orvex::recorder::detail

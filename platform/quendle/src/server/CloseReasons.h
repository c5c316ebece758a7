// Why the server closes a peer: each cause's close code (RFC 6455) and reason, in one table. No Beast:
// the session hands the code and text to Beast's close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quendle::detail {

/// A WebSocket close frame's code and reason.
struct CloseReason {
  uint16_t code = 1000;
  std::string text;
};

enum class CloseCause : uint8_t {
  kServerStopping,  ///< Stop, or a peer whose upgrade completes while the server stops
  kTooManyPeers,    ///< maxPeers are open already
  kMadeRoom,        ///< a viewer silent the longest, closed for a newcomer when maxPeers are open
  kMessageTooBig,   ///< the peer sent a message over maxMessageBytes
  kReadsTooSlowly,  ///< over maxQueuedBytes wait to be sent to the peer
};

/// The close frame for `cause`; `limit` is the setting that the reason names (none for kServerStopping).
inline CloseReason CloseFor(CloseCause cause, std::size_t limit = 0) {
  struct Row {
    CloseCause cause;
    uint16_t code;
    std::string_view before, after;  // the reason: before, the limit, after
  };
  static constexpr Row kRows[] = {
      {CloseCause::kServerStopping, 1001, "server stopping", ""},
      {CloseCause::kTooManyPeers, 1013, "too many peers: the limit is ", ""},
      {CloseCause::kMadeRoom, 1013, "making room for a newcomer: the limit is ", " peers, and this one was silent the longest"},
      {CloseCause::kMessageTooBig, 1009, "message over ", " bytes"},
      {CloseCause::kReadsTooSlowly, 1008, "peer reads too slowly: over ", " bytes wait to be sent"},
  };
  for (const Row& row : kRows) {
    if (row.cause != cause) continue;
    if (cause == CloseCause::kServerStopping) return CloseReason{row.code, std::string(row.before)};
    return CloseReason{row.code, std::string(row.before) + std::to_string(limit) + std::string(row.after)};
  }
  return CloseReason{1011, "internal error"};
}

}  // namespace quendle::detail

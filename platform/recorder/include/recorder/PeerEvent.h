// What the recorder is told about the table server's peers (orvex-sim forwards the server's events).
#pragma once

#include <cstdint>
#include <string>

namespace orvex::recorder {

struct PeerEvent {
  enum class Kind : uint8_t {
    kConnect,      ///< a WebSocket peer was accepted; `address` is where it came from
    kHello,        ///< it said what it is; `role` ("console" or "viewer")
    kLost,         ///< it was dropped: an error, its silence, the server's limits; `detail` says which
    kLeave,        ///< it closed the connection itself, or the server stopped
    kConsoleLoss,  ///< the last console was lost: the host's console-loss writes follow; `detail` lists them
  };
  Kind kind = Kind::kConnect;
  uint64_t peer = 0;    ///< the server's number for the peer, 1, 2, ... in this session; 0 for kConsoleLoss
  std::string role;     ///< kHello
  std::string address;  ///< kConnect: "127.0.0.1:50312"
  std::string detail;
};

/// "connect", "hello", "lost", "leave", "console_loss": the `event` column of peer_events.
const char* EventName(PeerEvent::Kind kind);

}  // namespace orvex::recorder

/*
 * Gives each kind of peer event its fixed name as a string literal, and "unknown" for a value
 * outside the enum.
 */
#include "recorder/PeerEvent.h"

namespace orvex::recorder {

const char* EventName(PeerEvent::Kind kind) {
  switch (kind) {
    case PeerEvent::Kind::kConnect: return "connect";
    case PeerEvent::Kind::kHello: return "hello";
    case PeerEvent::Kind::kLost: return "lost";
    case PeerEvent::Kind::kLeave: return "leave";
    case PeerEvent::Kind::kConsoleLoss: return "console_loss";
  }
  return "unknown";
}

}  // namespace orvex::recorder

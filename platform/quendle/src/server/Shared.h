// What every connection of a server may use: the settings, the HTTP site, the hub, connection tracking,
// the way back for the host's route answers, the token failures, the host's stalls and the TLS context.
// The core owns them and outlives every connection's handlers; a connection holds this and
// nothing else of the core.
#pragma once

#include <memory>

#include "Connections.h"
#include "HttpAnswer.h"
#include "Hub.h"
#include "Liveness.h"
#include "TokenFailures.h"
#include "RouteGate.h"
#include "quendle/Server.h"

namespace boost::asio::ssl {
class context;
}

namespace quendle::detail {

struct Shared {
  const ServerSettings& settings;
  const HttpSite& site;
  Hub& hub;
  Connections& connections;
  const std::shared_ptr<RouteGate>& routeGate;
  TokenFailures& tokenFailures;
  HostStalls& stalls;
  /// The TLS context when the port speaks TLS, else null.
  boost::asio::ssl::context* tls;
};

}  // namespace quendle::detail

// What every connection of a server may use: the settings, the HTTP site, the hub, connection tracking
// and the way back for the host's route answers. The core owns them and outlives every connection's handlers; a connection holds this and
// nothing else of the core.
#pragma once

#include <memory>

#include "Connections.h"
#include "HttpAnswer.h"
#include "Hub.h"
#include "RouteGate.h"
#include "quendle/Server.h"

namespace quendle::detail {

struct Shared {
  const ServerSettings& settings;
  const HttpSite& site;
  Hub& hub;
  Connections& connections;
  const std::shared_ptr<RouteGate>& routeGate;
};

}  // namespace quendle::detail

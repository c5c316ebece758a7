// What every connection of a server may use: the settings, the HTTP site, the hub and connection
// tracking. The core owns them and outlives every connection's handlers; a connection holds this and
// nothing else of the core.
#pragma once

#include "Connections.h"
#include "HttpAnswer.h"
#include "Hub.h"
#include "quendle/Server.h"

namespace quendle::detail {

struct Shared {
  const ServerSettings& settings;
  const HttpSite& site;
  Hub& hub;
  Connections& connections;
};

}  // namespace quendle::detail

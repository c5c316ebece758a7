// orvex-sim's network: where the table server listens, the dashboard folder it serves, and which other
// web origins may drive the robot. Everything here runs on the host's main thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "quendle/Quendle.h"
#include "quendle/Server.h"

namespace CLI {
class App;
}

namespace orvex::sim {

/// The dashboard folder of the source tree this orvex-sim was built from.
std::string DefaultDashboardDir();

struct NetworkOptions {
  std::string listen = "127.0.0.1:7373";           ///< --listen ADDR:PORT; port 0 picks a free one
  std::string dashboardDir = DefaultDashboardDir();  ///< --dashboard DIR; empty serves no files
  std::vector<std::string> allowOrigins;            ///< --allow-origin ORIGIN, repeatable
  std::size_t maxPeers = qx::ServerSettings{}.maxPeers;  ///< --max-peers N
};

/// Declares --listen, --dashboard, --allow-origin and --max-peers, filling `options` (which must outlive the parse).
void AddNetworkOptions(CLI::App& app, NetworkOptions& options);

/// Starts the table server on `instance`. Warns on stderr when the address is not a loopback one, then
/// prints "dashboard: http://ADDR:PORT/" with the port bound. Throws std::runtime_error saying what
/// failed and which option changes it.
std::unique_ptr<qx::Server> StartNetwork(const NetworkOptions& options, qx::QuendleInstance instance);

}  // namespace orvex::sim

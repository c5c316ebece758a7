// orvex-sim's network: where the table server listens, the dashboard folder it serves, which other web
// origins may drive the robot, when a silent peer is dropped and what is written when the last console
// is lost. Everything here runs on the host's main thread.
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

/// The dashboard folder beside orvex-sim's own: share/dsqx/dashboard next to its bin/, installed or in
/// the build tree.
std::string DefaultDashboardDir();

struct NetworkOptions {
  std::string listen = "127.0.0.1:7373";           ///< --listen ADDR:PORT; port 0 picks a free one
  std::string portFile;                             ///< --port-file PATH; empty writes none
  std::string dashboardDir = DefaultDashboardDir();  ///< --dashboard DIR; empty serves no files
  std::vector<std::string> allowOrigins;            ///< --allow-origin ORIGIN, repeatable
  std::size_t maxPeers = quendle::ServerSettings{}.maxPeers;  ///< --max-peers N
  std::size_t networkThreads = quendle::DefaultNetworkThreads();  ///< --network-threads N
  long idleTimeoutMs = quendle::ServerSettings{}.peerIdleTimeout.count();  ///< --idle-timeout MS (consoles)
  long viewerIdleTimeoutMs = quendle::ServerSettings{}.viewerIdleTimeout.count();  ///< --viewer-idle-timeout MS
  long requestTimeoutMs = quendle::ServerSettings{}.requestTimeout.count();  ///< --request-timeout MS
  std::size_t maxTableBytes = quendle::QuendleInstance::Settings{}.maxTableBytes;  ///< --max-table-bytes N
  /// --on-console-loss NAME=VALUE, repeatable, or "none": by default the driver-station panel's enable
  /// entry is set to false, which disables the robot.
  std::vector<std::string> onConsoleLoss = {"/sim/DS_CONTROL/mode/enabled?=false"};
  /// --token: a token even on loopback (beyond it there is always one).
  bool requireToken = false;
  std::string tokenFile;  ///< --token-file PATH: this token rather than a new one
  std::string tlsCert;    ///< --tls-cert PATH (with --tls-key): https and wss
  std::string tlsKey;     ///< --tls-key PATH
};

/// Declares --listen, --port-file, --dashboard, --allow-origin, --max-peers, --network-threads, --idle-timeout,
/// --viewer-idle-timeout, --request-timeout, --max-table-bytes, --on-console-loss, --token, --token-file,
/// --tls-cert and --tls-key, filling `options` (which must outlive the parse).
void AddNetworkOptions(CLI::App& app, NetworkOptions& options);

/// The settings of the table instance the options ask for (quendle::QuendleInstance::ConfigureDefault).
quendle::QuendleInstance::Settings TableSettings(const NetworkOptions& options);

/// The writes of --on-console-loss: each VALUE takes the type of the entry of that name if `instance`
/// has one (and must be of it), else true/false is a boolean, a finite number a double, anything else a
/// string. A NAME under one of `readOnly` is refused. Throws std::runtime_error saying what is wrong.
std::vector<quendle::EntryWrite> ConsoleLossWrites(const std::vector<std::string>& onConsoleLoss,
                                              quendle::QuendleInstance instance, const std::vector<std::string>& readOnly);

/// Makes every name under `readOnly` read-only to peers, then starts the table server on `instance`, with
/// the host's hooks (onPeerEvent and routes) taken from `hooks`; its console-loss writes are
/// --on-console-loss's (the server adds the extensions', quendle::AddConsoleLossWrites). Beyond loopback
/// (or with --token, --token-file) every request needs a token: the one in --token-file, else a new one.
/// Says on stderr where other devices reach it when the address is not a loopback one, then prints
/// "dashboard: http://ADDR:PORT/" with the port bound (https with TLS), and "?token=TOKEN" when there is
/// one: the one line that shows the token. Throws std::runtime_error saying what failed and which option
/// changes it.
std::unique_ptr<quendle::Server> StartNetwork(const NetworkOptions& options, quendle::QuendleInstance instance,
                                         const std::vector<std::string>& readOnly, quendle::ServerSettings hooks = {});

}  // namespace orvex::sim

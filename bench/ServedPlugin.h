// The host of the benchmarks whose peers are WebSocket clients: the plug-in (and another extension, if
// given) loaded and started (bench_host::StartPlugin) on the default instance, and the real table server
// it is reached through.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include "TimedHost.h"
#include "quendle/Quendle.h"
#include "quendle/Server.h"

namespace bench_host {

struct ServedPlugin {
  // Room for `maxPeers` peers, and as many connections again for the previous run's peers still
  // closing. The benchmarks' peers read only during their samples, and so answer pings only then: no
  // silent peer is dropped.
  // `extension`, if given, is loaded after the plug-in, as orvex-sim loads its extensions in order.
  explicit ServedPlugin(std::size_t maxPeers, const char* extension = nullptr) {
    error = StartPlugin(DSQX_PLUGIN_PATH);
    if (error.empty() && extension) error = StartPlugin(extension);
    if (!error.empty()) return;
    quendle::ServerSettings settings;
    settings.maxPeers = maxPeers;
    settings.maxConnections = 2 * maxPeers;
    settings.peerIdleTimeout = std::chrono::milliseconds(0);
    try {
      server = quendle::Server::Start(instance, settings);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  // As the host does on shutdown: the table server first, then the instance's threads.
  ~ServedPlugin() {
    if (server) server->Stop();
    instance.Stop();
  }
  ServedPlugin(const ServedPlugin&) = delete;
  ServedPlugin& operator=(const ServedPlugin&) = delete;

  quendle::QuendleInstance instance = quendle::QuendleInstance::GetDefault();
  std::unique_ptr<quendle::Server> server;
  std::string error;  // why the host could not start; empty once it runs
};

}  // namespace bench_host

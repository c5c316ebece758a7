// The server's core: its io_contexts and network threads, the acceptor, Stop, and the hand-over of
// flushes and log lines from the store. It owns what connections share (Shared.h) and outlives them.
//
// Threads. ServerSettings::networkThreads threads each run an io_context of their own; connections are
// given to them eight at a time (a few peers share one thread and reach each other with no thread woken
// in between; many spread over all). Each connection lives on its thread's context, which that thread
// alone runs. A broadcast writes to the first peer of the thread it runs on, wakes each other thread
// once, then writes to the rest of its own (Hub::ForEachInBroadcastOrderLocked). The core's strand runs the acceptor, Stop's shutdown and the broadcasts of flushes and log
// lines, which come in from whichever thread flushed or posted (OnFlush, OnLog): that thread copies what
// it was given and posts it, so that no JSON is built there. What connections share is locked: the hub's
// mutex (the peers, the console count, a peer write with its broadcast), each peer's outbox's (its
// queue), connection tracking's (the live connections and the pending ones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Connections.h"
#include "HttpAnswer.h"
#include "Hub.h"
#include "Net.h"
#include "RouteGate.h"
#include "Shared.h"
#include "StaticFiles.h"
#include "TokenFailures.h"
#include "Transport.h"
#include "quendle/Peer.h"
#include "quendle/Server.h"

namespace quendle::detail {

class Core final : public FlushReceiver, public LogReceiver {
 public:
  /// Binds and starts the network threads; throws std::runtime_error saying what failed.
  Core(QuendleInstance instance, ServerSettings settings);
  ~Core() override { Stop(); }

  /// Any thread.
  uint16_t port() const { return port_; }
  /// Any thread but a flush receiver; safe to call twice.
  void Stop();
  /// The flushing thread: copies the changes and posts their broadcast to the core's strand.
  void OnFlush(const std::vector<EntryInfo>& changes) override;
  /// The posting thread: a new line of the message log goes to every peer, from the core's strand.
  void OnLog(const LogLine& line) override;

 private:
  using Guard = net::executor_work_guard<net::io_context::executor_type>;
  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(std::size_t count);
  static std::vector<Guard> KeepRunning(const std::vector<std::unique_ptr<net::io_context>>& of);
  // Any thread: ends every network thread's run().
  void StopContexts();
  // The core's strand.
  void Accept();
  // A connection just accepted: tracked, pending, and started on its own thread.
  template <class Connection>
  void Take(const std::shared_ptr<Connection>& connection);
  // Reads the certificate and key, if the settings name them; throws std::runtime_error saying which
  // failed.
  static std::optional<net::ssl::context> MakeTls(const ServerSettings& settings);
  void Shutdown();
  // The core's strand: the hub's held updates are released at `at`, or sooner if asked already.
  void ReleaseAt(Hub::Clock::time_point at);

  // Declared first, destroyed last: handlers still queued when they go own sessions, and destroying
  // those needs the io_contexts' services. One io_context per network thread, run by that thread alone
  // (concurrency hint 1): every handler of a connection runs on the thread of its context, and a handler
  // never wakes another thread to take over the reactor.
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  // Keeps each context's run() going while it has no connection yet.
  std::vector<Guard> keepRunning_;
  const ServerSettings settings_;
  const QuendleInstance instance_;
  const StaticFiles files_;
  // Its token's cookie names the port: set once bound, before the first connection.
  HttpSite site_{files_, settings_.allowedOrigins, settings_.maxHeaderBytes, settings_.routes};
  HostStalls stalls_;
  Hub hub_{instance_, settings_, stalls_};
  Connections connections_{settings_.maxConnections, settings_.maxPendingConnections, [this] { StopContexts(); }};
  const std::shared_ptr<RouteGate> routeGate_ = std::make_shared<RouteGate>();
  TokenFailures tokenFailures_{TokenFailures::Settings{settings_.tokenFailuresAllowed, settings_.tokenFailureDelay}};
  // With a certificate: every connection speaks TLS.
  std::optional<net::ssl::context> tls_{MakeTls(settings_)};
  const Shared shared_{settings_, site_, hub_, connections_, routeGate_, tokenFailures_, stalls_, tls_ ? &*tls_ : nullptr};

  Strand strand_{net::make_strand(*contexts_.front())};
  // On strand_: connections accepted so far. They go to the network threads eight at a time, so that a
  // few peers (a page, qx, a script) share one thread and a write reaches them with no thread woken in
  // between, while a large fan-out still spreads over every thread.
  std::size_t nextContext_ = 0;
  static constexpr std::size_t kPeersPerThreadGroup = 8;
  tcp::acceptor acceptor_{strand_};
  net::steady_timer acceptRetry_{strand_};
  net::steady_timer stopTimer_{strand_};
  // On strand_: the next release of the peers' held updates (Hub.h, "Periods"), while one is set.
  net::steady_timer releaseTimer_{strand_};
  std::optional<Hub::Clock::time_point> releaseAt_;
  uint16_t port_ = 0;

  std::mutex stopMutex_;  // serializes Stop
  std::vector<std::thread> threads_;
};

}  // namespace quendle::detail

// The table's network server: WebSocket peers and the dashboard's static files on one port.
//
// Peers speak the protocol of docs/protocol.md: on connect they get a snapshot of every entry with a
// value; their "set" messages become peer writes (qx::PeerWrite), broadcast to every peer in the order
// applied; every flush of local changes reaches every peer as one update.
//
// Threads. The server runs one network thread of its own: every socket, every parse of a peer's message
// and every peer write happens there. Flushed local changes are handed over from whichever thread
// flushed (quendle/Peer.h); that thread only queues the messages. Start, port and Stop may be called
// from any thread, listener callbacks included, but not from a flush receiver (Stop removes the
// server's own receiver, which Peer.h forbids there).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quendle/Quendle.h"

namespace qx {

struct ServerSettings {
  /// An IP address, or "localhost" for 127.0.0.1. Anyone who can reach it can write the table.
  std::string address = "127.0.0.1";
  /// 0 picks a free port (see Server::port()).
  uint16_t port = 0;
  /// The folder of static files served over HTTP; empty serves none. Its names are scanned once, at
  /// Start; each request opens its file afresh and serves it only while it lies inside the folder.
  std::string staticDir;
  /// Origins (e.g. "http://example.test:8080") allowed to open a WebSocket besides the server's own.
  std::vector<std::string> allowedOrigins;

  /// A peer message longer than this is refused and the connection closed (1009).
  std::size_t maxMessageBytes = 65536;
  /// Longest entry name a peer may write.
  std::size_t maxNameBytes = 255;
  /// WebSocket peers at once; one more is closed right after the upgrade (1013).
  std::size_t maxPeers = 64;
  /// Unsent bytes queued for one peer; past this the peer is closed (1008). One message is always
  /// allowed, however large (a big snapshot).
  std::size_t maxQueuedBytes = 1 << 20;
  /// TCP connections at once (peers, HTTP clients, connections being closed); more are dropped at once.
  std::size_t maxConnections = 256;
  /// Longest HTTP request header (the WebSocket upgrade request included); more is refused with 431.
  std::size_t maxHeaderBytes = 8192;
  /// An HTTP connection that sends no complete request for this long is closed.
  std::chrono::milliseconds httpIdleTimeout{10000};
  /// How long a peer has, once the server decides to close it, to take its last messages and answer
  /// the close frame; then the connection is dropped. Also bounds the WebSocket opening handshake.
  std::chrono::milliseconds closeTimeout{5000};
};

class QUENDLE_API Server {
 public:
  /// Scans the static folder, binds, starts the network thread and begins accepting. Throws
  /// std::runtime_error saying what failed: "cannot listen on 127.0.0.1:7373: Address already in use",
  /// or a static folder that is not a directory.
  static std::unique_ptr<Server> Start(QuendleInstance instance, ServerSettings settings);

  ~Server();  ///< Stops.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The port bound (the one picked when the settings said 0).
  uint16_t port() const;

  /// Stops accepting, sends every peer a close frame (1001), gives them a moment to answer, drops
  /// whatever is left and joins the network thread. Flushes no longer reach the server once it
  /// returns. Safe to call twice.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx

// The table's network server: WebSocket peers and the dashboard's static files on one port.
//
// Peers speak the protocol of docs/protocol.md: on connect they get a snapshot of every entry with a
// value; their "set" messages become peer writes (qx::PeerWrite), broadcast to every peer in the order
// applied; every flush of local changes reaches every peer as one update. A peer that stops answering is
// dropped after an idle timeout. A peer may say it is a console; when the last console is lost, the
// server makes the peer writes the host configured for that (onConsoleLoss).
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

/// One peer write the server makes on the host's behalf.
struct EntryWrite {
  std::string name;
  std::shared_ptr<Value> value;
};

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
  /// A WebSocket peer from which nothing arrives (no message, no pong) for this long is dropped without
  /// a close frame, and its slot freed: it is dropped between half of this and this after the last frame
  /// it sent. Zero never drops a silent peer.
  std::chrono::milliseconds peerIdleTimeout{1000};
  /// Ping a peer that has sent nothing for half the idle timeout (WebSocket clients answer by themselves),
  /// so that only a peer that stops answering is dropped. Without pings, a peer must send on its own.
  bool keepAlivePings = true;
  /// When the number of consoles (peers that said hello as one) drops to zero, by a close, an error, the
  /// idle timeout, Stop or a hello as a viewer, these peer writes are made in this order, as if a peer had
  /// sent them: listeners run and every peer gets the update. Once per loss. A refused write is reported
  /// on stderr. Empty: nothing happens.
  std::vector<EntryWrite> onConsoleLoss;
};

class QUENDLE_API Server {
 public:
  /// Scans the static folder, binds, starts the network thread and begins accepting. Throws
  /// std::runtime_error saying what failed: "cannot listen on 127.0.0.1:7373: Address already in use",
  /// or a static folder that is not a directory. Throws std::invalid_argument for a write of onConsoleLoss
  /// without a name or a value.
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

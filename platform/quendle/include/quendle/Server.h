// The table's network server: WebSocket peers and the dashboard's static files on one port.
//
// Peers speak the protocol of docs/protocol.md: on connect they get a snapshot of every entry with a
// value, in pieces as they take them; their "set" messages become peer writes (quendle::PeerWrite), broadcast
// to every peer in the order applied; every flush of local changes reaches every peer as one update. A
// peer that stops answering is dropped after an idle timeout; one that writes faster than it reads is
// read no further until it has caught up. A peer may say it is a console; when the last console is lost, the
// server makes the peer writes the host configured for that (onConsoleLoss). A server may ask every
// request for a token (accessToken) and speak TLS only (tlsCertificateFile, tlsPrivateKeyFile).
//
// Threads. The server runs network threads of its own (ServerSettings::networkThreads): every socket,
// every parse of a peer's message and every peer write happens there, each connection on one thread at a
// time. Flushed local changes and log lines are handed over from whichever thread flushed or posted
// (quendle/Peer.h); that thread only copies them and returns: their messages are built on a network
// thread. Start, port and Stop may be called from any thread, listener callbacks included, but not from
// a flush receiver (Stop removes the server's own receiver, which Peer.h forbids there).
//
// The host's hooks. onPeerEvent tells the host of each peer's life (a recorder keeps them); routes let the
// host answer GET requests under a path of its own through the server's HTTP, under the same rules as
// the rest of it. The server knows nothing of what either does.
//
// What a peer is sent: each message is serialized once (a broadcast is shared by every peer's queue);
// several messages queued for a peer while its last write is on its way go out together in one "batch"
// message of at most 64 KiB (docs/protocol.md).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quendle/Peer.h"
#include "quendle/Quendle.h"

namespace quendle {

/// What the server tells the host about a WebSocket peer (ServerSettings::onPeerEvent).
struct PeerEvent {
  enum class Kind : uint8_t {
    kConnect,      ///< the upgrade was accepted and the peer counted; `address` is where it came from
    kHello,        ///< it said what it is; `role` is "console" or "viewer"
    kLost,         ///< the server ended it (the peer's silence, an error, a limit, Stop); `detail` says why
    kLeave,        ///< the peer closed the connection itself; `detail` is its close frame's code and reason
    kConsoleLoss,  ///< the last console was lost: the onConsoleLoss writes follow; `detail` lists them
                   ///< (and counts those added with AddConsoleLossWrites)
  };
  Kind kind = Kind::kConnect;
  /// The server's number for the peer, 1 for the first it counted, then up; its peer writes carry it
  /// (PeerWriteOptions::peer). 0 for kConsoleLoss.
  uint64_t peer = 0;
  std::string role;
  std::string address;  ///< "127.0.0.1:50312", "[::1]:50312"
  std::string detail;
};

/// "connect", "hello", "lost", "leave" or "console_loss".
QUENDLE_API const char* PeerEventName(PeerEvent::Kind kind);

/// The answer to a request of an HTTP route.
struct HttpRouteResponse {
  int status = 200;  ///< outside 200 to 599: answered 500
  std::string contentType = "application/json";
  std::string body;
  /// A file to send instead of `body`, from its start; the server closes it. -1: `body`.
  int fd = -1;
  /// A file name the browser should save the answer as (Content-Disposition: attachment); only letters,
  /// digits, '.', '-' and '_' are kept. Empty: none.
  std::string attachment;
};

/// GET and HEAD requests whose path starts with `prefix` ("/api/"), once the server's own rules passed
/// (a sound request, at most maxHeaderBytes; an Origin header, if any, is the server's own or allowed;
/// a Host that is an IP address or localhost, or one an allowed origin names), go to `handler` with their
/// target (path and query, as sent). It runs on a network thread and must not block: it answers by
/// calling `reply` once, from any thread, at any time (a reply that is dropped uncalled answers 500). A
/// HEAD request is answered with the headers alone.
struct HttpRoute {
  std::string prefix;
  std::function<void(const std::string& target, std::function<void(HttpRouteResponse)> reply)> handler;
};

/// min(4, the machine's hardware threads), at least 1.
QUENDLE_API std::size_t DefaultNetworkThreads();

/// Writes "quendle: ", the line and a newline to stderr: what ServerSettings::log does unless told otherwise.
QUENDLE_API void LogToStderr(std::string_view line);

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
  /// When not empty, every HTTP request and every WebSocket upgrade must carry this token, or it is
  /// answered 401 and nothing else: in an "Authorization: Bearer TOKEN" header, in the cookie the
  /// server sets ("quendle-token-PORT"), or as the query parameter "token" (a request for a page with a
  /// right one is redirected to the same address without it, the cookie set). 16 to 256 characters of
  /// A-Z a-z 0-9 - . _ ~. Compared in constant time; never logged.
  std::string accessToken;
  /// An address whose requests have failed the token check this often gets each further failure's
  /// answer tokenFailureDelay later, twice as late for each failure more (at most 64 times), one at a
  /// time: another failing request from it meanwhile is closed unanswered. A right token is never
  /// delayed. Failures are forgotten a minute after the last; at most 1024 addresses are remembered.
  std::size_t tokenFailuresAllowed = 5;
  std::chrono::milliseconds tokenFailureDelay{250};
  /// When both are given (PEM files), the port speaks TLS only: https and wss. Read at Start.
  std::string tlsCertificateFile;
  std::string tlsPrivateKeyFile;

  /// Threads that run the sockets; at least 1.
  std::size_t networkThreads = DefaultNetworkThreads();

  /// A peer message longer than this is refused and the connection closed (1009).
  std::size_t maxMessageBytes = 65536;
  /// Longest entry name a peer may write.
  std::size_t maxNameBytes = 255;
  /// Most elements of an array value a peer may write.
  std::size_t maxArrayElements = 4096;
  /// Most bytes a value a peer writes may count, as Value::Bytes counts them (a boolean or a double 8, a
  /// string its length, an array 8 an element and its strings' lengths).
  std::size_t maxValueBytes = 65536;
  /// WebSocket peers at once; one more is closed right after the upgrade (1013).
  std::size_t maxPeers = 64;
  /// Unsent bytes queued for one peer, every message counted (the snapshot's pieces, updates, acks,
  /// errors, pongs); past this the peer is closed (1008): it reads slower than the table changes. One
  /// message is always allowed, however large (an entry larger than this).
  std::size_t maxQueuedBytes = 1 << 20;
  /// While more than this is queued for a peer, the server reads nothing more from it (its messages wait
  /// in TCP, which slows a peer that writes faster than it reads), until the queue is down to
  /// resumeReadingBytes. A peer that takes none of its messages for peerIdleTimeout meanwhile is dropped.
  std::size_t pauseReadingBytes = 256 << 10;
  std::size_t resumeReadingBytes = 64 << 10;
  /// A new peer's snapshot goes out in pieces of about this many bytes of names and values (counted as
  /// for the table's maxTableBytes; at least one entry), each read from the table as the one before has
  /// been written and the queue is down to resumeReadingBytes. Reading and writing one piece is the
  /// longest a snapshot holds the table or the other peers' messages.
  std::size_t snapshotPieceBytes = 64 << 10;
  /// TCP connections at once (peers, HTTP clients, connections being closed). One more closes the oldest
  /// pending connection (below) to make room, or is dropped if there is none.
  std::size_t maxConnections = 256;
  /// Connections that have not sent a complete request: new ones, and kept-alive HTTP connections between
  /// requests. They are counted apart from peers; one more closes the oldest of them, so that connections
  /// which never finish their request cannot keep anyone else out.
  std::size_t maxPendingConnections = 64;
  /// A connection must send a complete request header (a file's, or the WebSocket upgrade) within this
  /// long of connecting, or of the first byte of its next request; then it is closed. It also bounds
  /// the upgrade's answer.
  std::chrono::milliseconds requestTimeout{3000};
  /// Longest HTTP request header (the WebSocket upgrade request included); more is refused with 431.
  std::size_t maxHeaderBytes = 8192;
  /// A kept-alive HTTP connection that starts no new request for this long is closed; it also bounds the
  /// writing of each response.
  std::chrono::milliseconds httpIdleTimeout{10000};
  /// How long a peer has, once the server decides to close it, to take its last messages and answer
  /// the close frame; then the connection is dropped.
  std::chrono::milliseconds closeTimeout{5000};
  /// A console (a peer that said hello as one) from which nothing arrives (no message, no pong) for this
  /// long is dropped without a close frame, and its slot freed: exactly this long after the last byte it
  /// sent, as the server's clock runs. Time the server itself did not run is not the peer's silence: a
  /// check that runs a whole timeout late (the host was frozen or suspended) pings every peer and gives
  /// each a fresh timeout from then; one that runs a quarter late pings and looks again a quarter later.
  /// Zero never drops a silent console.
  std::chrono::milliseconds peerIdleTimeout{1000};
  /// The same for a peer that has not said it is a console (a viewer, a script): longer, so that a
  /// Wi-Fi link that naps or a script that blocks between reads keeps its connection. When every peer
  /// slot is taken, the viewer silent the longest, if it has been silent for half of this at least
  /// (pinged, and no answer yet), is closed (1013) to make room for a newcomer. Zero never drops or
  /// evicts a silent viewer.
  std::chrono::milliseconds viewerIdleTimeout{5000};
  /// Ping a peer that has sent nothing for half the idle timeout (WebSocket clients answer by themselves),
  /// so that only a peer that stops answering is dropped. Without pings, a peer must send on its own.
  bool keepAlivePings = true;
  /// Pings go on a beat every peer shares: a peer that has answered two pings in a row and sent nothing
  /// else is pinged at the last moment that is a whole multiple of half its idle timeout on the server's
  /// clock, no later than half its idle timeout after its last byte and no sooner than a quarter, so
  /// that a network thread pings all of its silent peers at one wakeup instead of one wakeup each. The
  /// drop is the same either way. false: each peer is pinged exactly half its idle timeout after its
  /// last byte (as a peer that has not settled into silence is on the beat too).
  bool keepAlivePingsOnBeat = true;
  /// When the number of consoles (peers that said hello as one) drops to zero, by a close, an error, the
  /// idle timeout, Stop or a hello as a viewer, these peer writes are made in this order, as if a peer had
  /// sent them: listeners run and every peer gets the update. Once per loss. They are the host's writes
  /// (PeerWriteOptions::fromHost): never refused for a full table or a busy one, whatever peers did; a
  /// write refused for another reason (a read-only name, another type) is reported through `log`.
  /// Empty: nothing happens. The writes added with AddConsoleLossWrites (quendle/Peer.h) follow these,
  /// and are also made when one console is lost while others remain, for the entries it was the last to
  /// write.
  std::vector<EntryWrite> onConsoleLoss;

  /// Called for each PeerEvent, in each peer's order (its connect before its hello, both before its
  /// writes), on a network thread and maybe with the server's locks held: it must return quickly (copy
  /// and queue) and must not call into the server. Empty: nobody is told.
  std::function<void(const PeerEvent&)> onPeerEvent;
  /// The host's own HTTP answers (HttpRoute); the first whose prefix matches takes the request.
  std::vector<HttpRoute> routes;
  /// Where every message of the server's own goes (a refused write of onConsoleLoss, an entry whose name
  /// peers cannot be sent), one line each without a newline: a host passes one that writes with its own
  /// prefix. Runs on a network thread, maybe with the server's locks held: it must not call into the
  /// server. Empty: the lines are dropped.
  std::function<void(std::string_view line)> log = LogToStderr;
};

class QUENDLE_API Server {
 public:
  /// Scans the static folder, binds, starts the network threads and begins accepting. Throws
  /// std::runtime_error saying what failed: "cannot listen on 127.0.0.1:7373: Address already in use",
  /// a static folder that is not a directory, or a TLS certificate or key that cannot be used ("cannot
  /// use the TLS key ..."). Throws std::invalid_argument for a write of onConsoleLoss without a name or a
  /// value, resumeReadingBytes over pauseReadingBytes, no pending connection, an accessToken that is not
  /// one, or only one of the TLS files.
  static std::unique_ptr<Server> Start(QuendleInstance instance, ServerSettings settings);

  ~Server();  ///< Stops.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The port bound (the one picked when the settings said 0).
  uint16_t port() const;

  /// Stops accepting, sends every peer a close frame (1001), gives them a moment to answer, drops
  /// whatever is left and joins the network threads. Flushes no longer reach the server once it
  /// returns. Safe to call twice.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendle

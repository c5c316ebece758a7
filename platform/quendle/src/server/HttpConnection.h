// An HTTP connection: static files, or the upgrade request that becomes a PeerSession, over plain TCP or
// TLS (Transport.h; a TLS connection shakes hands first, within the request timeout, while it is
// pending). What a request is answered is decided in HttpAnswer.cpp, which tests and the fuzzer call
// without sockets; this reads requests from the socket and writes the answers, and holds back the 401s
// of an address that keeps failing the token check (TokenFailures.h). A kept-alive connection is pending
// (Connections.h) again while it waits for its next request.
#pragma once

#include <memory>
#include <optional>

#include "Connections.h"
#include "HttpAnswer.h"
#include "Net.h"
#include "Shared.h"
#include "TokenFailures.h"
#include "Transport.h"

namespace quendle::detail {

template <class Transport>
class HttpConnection final : public Connection, public std::enable_shared_from_this<HttpConnection<Transport>> {
 public:
  HttpConnection(const Shared& shared, Socket socket);
  /// The connection's thread: the answer of the route the last request went to.
  void SendRouted(HttpRouteResponse response, unsigned version, bool head, bool keepAlive);
  /// The connection's thread (the one its socket was accepted for): the first request (for TLS, the
  /// handshake and the first request) must be complete within the request timeout from now. The
  /// acceptor has made it pending already.
  void Start();
  void Shutdown() override;
  net::any_io_executor executor() { return stream_.get_executor(); }

 private:
  // Every member function below runs on the connection's thread.
  // Kept alive: waits for the next request's first byte, then reads it.
  void AwaitRequest();
  void ReadRequest();
  void OnHeader(beast::error_code ec);
  void Upgrade();
  // A 401: answered now, later, or (while another of its address's waits) not at all.
  void Refuse(HttpAnswer answer);
  // Hands the request to the host's route; its answer comes back through SendRouted.
  void Route(const HttpRoute& route, bool keepAlive);
  void Send(HttpAnswer answer);
  void End();
  TokenFailures::Key PeerKey();

  const Shared& shared_;
  typename Transport::HttpStream stream_;
  beast::flat_buffer buffer_;
  std::optional<HttpRequestParser> parser_;
  std::shared_ptr<HttpResponse> response_;  // the response being written
  // A 401 held back (Refuse), and whether this connection holds its address's turn for one.
  std::optional<Timer> late_;
  bool holdsTurn_ = false;
  bool ended_ = false;
};

}  // namespace quendle::detail

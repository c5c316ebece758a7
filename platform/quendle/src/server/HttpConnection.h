// A plain HTTP connection: static files, or the upgrade request that becomes a PeerSession. What a
// request is answered is decided in HttpAnswer.cpp, which tests and the fuzzer call without sockets;
// this reads requests from the socket and writes the answers. A kept-alive connection is pending
// (Connections.h) again while it waits for its next request.
#pragma once

#include <memory>
#include <optional>

#include "Connections.h"
#include "HttpAnswer.h"
#include "Net.h"
#include "Shared.h"

namespace quendle::detail {

class HttpConnection final : public Connection, public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(const Shared& shared, Socket socket);
  /// The connection's thread (the one its socket was accepted for): the first request must be complete
  /// within the request timeout from now. The acceptor has made it pending already.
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
  void Send(HttpAnswer answer);
  void End();

  const Shared& shared_;
  beast::basic_stream<tcp, Executor> stream_;
  beast::flat_buffer buffer_;
  std::optional<HttpRequestParser> parser_;
  std::shared_ptr<HttpResponse> response_;  // the response being written
  bool ended_ = false;
};

}  // namespace quendle::detail

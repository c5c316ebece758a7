#include "HttpConnection.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>

#include "PeerSession.h"

namespace quendle::detail {
namespace {

// A route's answer on its way back to the connection's thread: whoever holds it last closes a file that
// was never handed over.
struct RoutedFile {
  explicit RoutedFile(HttpRouteResponse answer) : response(std::move(answer)) {}
  ~RoutedFile() {
    if (response.fd >= 0) ::close(response.fd);
  }
  RoutedFile(const RoutedFile&) = delete;
  RoutedFile& operator=(const RoutedFile&) = delete;
  HttpRouteResponse response;
};

// One request handed to a route: it is answered once, by the first reply; a reply dropped uncalled
// answers 500, so that no connection waits for an answer that never comes.
struct PendingRoute {
  PendingRoute(std::shared_ptr<RouteGate> gate_, std::shared_ptr<HttpConnection> connection_, unsigned version_, bool head_,
               bool keepAlive_)
      : gate(std::move(gate_)), connection(std::move(connection_)), version(version_), head(head_), keepAlive(keepAlive_) {}
  ~PendingRoute() {
    if (!answered) Answer(HttpRouteResponse{500, "text/plain; charset=utf-8", "the host gave no answer\n", -1, {}});
  }
  void Answer(HttpRouteResponse response) {
    auto answer = std::make_shared<RoutedFile>(std::move(response));
    if (answered.exchange(true)) return;  // a second answer: dropped, its file closed
    gate->Post(connection->executor(), [connection = connection, answer, version = version, head = head, keepAlive = keepAlive] {
      connection->SendRouted(std::exchange(answer->response, {}), version, head, keepAlive);
    });
  }
  std::shared_ptr<RouteGate> gate;
  std::shared_ptr<HttpConnection> connection;
  unsigned version;
  bool head;
  bool keepAlive;
  std::atomic<bool> answered{false};
};

}  // namespace

HttpConnection::HttpConnection(const Shared& shared, Socket socket)
    : shared_(shared), stream_(std::move(socket)), buffer_(shared.settings.maxHeaderBytes) {}

void HttpConnection::Shutdown() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->End(); });
}

void HttpConnection::Start() { ReadRequest(); }

void HttpConnection::AwaitRequest() {
  shared_.connections.AddPending(shared_from_this());
  // Bytes of the next request may have come with the last one.
  if (buffer_.size() > 0) return ReadRequest();
  stream_.expires_after(shared_.settings.httpIdleTimeout);
  const std::size_t room = std::min<std::size_t>(buffer_.max_size() - buffer_.size(), 1024);
  stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
    if (ec || self->ended_ || self->shared_.connections.Stopping()) return self->End();
    self->buffer_.commit(bytes);
    self->ReadRequest();
  });
}

void HttpConnection::ReadRequest() {
  parser_.emplace();
  PrepareParser(*parser_, shared_.site);
  stream_.expires_after(shared_.settings.requestTimeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

void HttpConnection::OnHeader(beast::error_code ec) {
  shared_.connections.RemovePending(*this);
  if (ended_ || shared_.connections.Stopping()) return End();
  if (ec) return IsRequestError(ec) ? Send(AnswerUnreadable(ec, parser_->get())) : End();
  HttpAnswer answer = Answer(parser_->get(), !parser_->is_done(), shared_.site);
  if (answer.route) return Route(*answer.route, answer.keepAlive);
  if (!answer.response) return Upgrade();
  Send(std::move(answer));
}

void HttpConnection::Upgrade() {
  // The connection becomes a peer: the session takes over the socket and the live-connection slot.
  auto session = std::make_shared<PeerSession>(shared_, stream_.release_socket());
  ended_ = true;
  // Tracked first: a stopping server that finds no connection left stops its threads.
  shared_.connections.Track(session);
  shared_.connections.Forget(*this);
  session->Start(parser_->release());
}

void HttpConnection::Route(const HttpRoute& route, bool keepAlive) {
  const HttpRequest& request = parser_->get();
  auto pending = std::make_shared<PendingRoute>(shared_.routeGate, shared_from_this(), request.version(),
                                                request.method() == http::verb::head, keepAlive);
  // Nothing the host's handler throws may end the network thread.
  try {
    route.handler(std::string(request.target()), [pending](HttpRouteResponse response) { pending->Answer(std::move(response)); });
  } catch (const std::exception& e) {
    pending->Answer(HttpRouteResponse{500, "text/plain; charset=utf-8", std::string("the host's answer failed: ") + e.what() + "\n", -1, {}});
  }
}

void HttpConnection::SendRouted(HttpRouteResponse response, unsigned version, bool head, bool keepAlive) {
  if (ended_ || shared_.connections.Stopping()) {
    if (response.fd >= 0) ::close(response.fd);
    return End();
  }
  Send(RoutedAnswer(std::move(response), version, head, keepAlive));
}

void HttpConnection::Send(HttpAnswer answer) {
  response_ = std::make_shared<HttpResponse>(std::move(*answer.response));
  stream_.expires_after(shared_.settings.httpIdleTimeout);
  std::visit(
      [&](auto& response) {
        http::async_write(stream_, response,
                          [self = shared_from_this(), keepAlive = answer.keepAlive](beast::error_code ec, std::size_t) {
                            self->response_.reset();
                            if (ec || !keepAlive || self->shared_.connections.Stopping()) return self->End();
                            self->AwaitRequest();
                          });
      },
      *response_);
}

void HttpConnection::End() {
  if (ended_) return;
  ended_ = true;
  shared_.connections.RemovePending(*this);
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
  shared_.connections.Forget(*this);
}

}  // namespace quendle::detail

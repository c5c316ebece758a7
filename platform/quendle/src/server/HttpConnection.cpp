/*
 * Runs one connection as a chain of asynchronous steps on its executor: read a request header, get
 * it answered, write the answer and, if kept alive, wait for the next request. OnHeader is the
 * fork: a ready answer goes to Send, a refused token to Refuse, a routed request to the host's
 * handler, and an accepted upgrade hands the stream to a PeerSession. The handlers hold a
 * shared_ptr to the connection, which keeps it alive while a step is outstanding. Errors and a
 * stopping server lead to End, which ended_ lets run once.
 */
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
    // A negative fd means the response carries no file.
    if (response.fd >= 0) ::close(response.fd);
  }
  RoutedFile(const RoutedFile&) = delete;
  RoutedFile& operator=(const RoutedFile&) = delete;
  HttpRouteResponse response;
};

// One request handed to a route: it is answered once, by the first reply; a reply dropped uncalled
// answers 500, so that no connection waits for an answer that never comes.
template <class Connection>
struct PendingRoute {
  PendingRoute(std::shared_ptr<RouteGate> gate_, std::shared_ptr<Connection> connection_, unsigned version_, bool head_,
               bool keepAlive_)
      : gate(std::move(gate_)), connection(std::move(connection_)), version(version_), head(head_), keepAlive(keepAlive_) {}
  ~PendingRoute() {
    if (!answered) Answer(HttpRouteResponse{500, "text/plain; charset=utf-8", "the host gave no answer\n", -1, {}});
  }
  void Answer(HttpRouteResponse response) {
    auto answer = std::make_shared<RoutedFile>(std::move(response));
    // The exchange is atomic, so of two replies racing on different threads exactly one goes on.
    // The response was wrapped first, so that the loser's file is closed on this return.
    if (answered.exchange(true)) return;  // a second answer: dropped, its file closed
    // Captures copies, not this: the destructor calls Answer too, and the PendingRoute is gone by
    // the time the posted function runs.
    gate->Post(connection->executor(), [connection = connection, answer, version = version, head = head, keepAlive = keepAlive] {
      connection->SendRouted(std::exchange(answer->response, {}), version, head, keepAlive);
    });
  }
  std::shared_ptr<RouteGate> gate;
  std::shared_ptr<Connection> connection;
  unsigned version;
  bool head;
  bool keepAlive;
  std::atomic<bool> answered{false};
};

}  // namespace

template <class Transport>
HttpConnection<Transport>::HttpConnection(const Shared& shared, Socket socket)
    : shared_(shared),
      stream_(Transport::MakeHttpStream(std::move(socket), shared.tls)),
      buffer_(shared.settings.maxHeaderBytes) {}

template <class Transport>
void HttpConnection<Transport>::Shutdown() {
  // End touches the stream and ended_, which belong to the connection's thread, so a call from any
  // other thread is posted there.
  net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->End(); });
}

template <class Transport>
void HttpConnection<Transport>::Start() {
  if constexpr (Transport::kSecure) {
    // A peer that stalls in the handshake, or speaks plain HTTP here, is dropped like one that never
    // finishes its request: by the request timeout, or as the oldest pending connection.
    Transport::Tcp(stream_).expires_after(shared_.settings.requestTimeout);
    stream_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_ || self->shared_.connections.Stopping()) return self->End();
      self->ReadRequest();
    });
  } else {
    ReadRequest();
  }
}

template <class Transport>
void HttpConnection<Transport>::AwaitRequest() {
  shared_.connections.AddPending(this->shared_from_this());
  // Bytes of the next request may have come with the last one.
  if (buffer_.size() > 0) return ReadRequest();
  Transport::Tcp(stream_).expires_after(shared_.settings.httpIdleTimeout);
  // prepare() throws if asked for more than max_size() leaves. With an empty buffer and a limit of
  // 512 bytes this asks for 512; with a limit of 8192, for 1024.
  const std::size_t room = std::min<std::size_t>(buffer_.max_size() - buffer_.size(), 1024);
  stream_.async_read_some(buffer_.prepare(room), [self = this->shared_from_this()](beast::error_code ec, std::size_t bytes) {
    if (ec || self->ended_ || self->shared_.connections.Stopping()) return self->End();
    // Makes the bytes readable in the buffer, where async_read_header looks before it reads from
    // the socket.
    self->buffer_.commit(bytes);
    self->ReadRequest();
  });
}

template <class Transport>
void HttpConnection<Transport>::ReadRequest() {
  // A Beast parser reads one message, so every request gets a new one.
  parser_.emplace();
  PrepareParser(*parser_, shared_.site);
  // Replaces the idle timeout: once its first byte is here, the whole header has this long to
  // arrive.
  Transport::Tcp(stream_).expires_after(shared_.settings.requestTimeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

template <class Transport>
void HttpConnection<Transport>::OnHeader(beast::error_code ec) {
  shared_.connections.RemovePending(*this);
  if (ended_ || shared_.connections.Stopping()) return End();
  if (ec) return IsRequestError(ec) ? Send(AnswerUnreadable(ec, parser_->get())) : End();
  // With only the header read, a parser that is not done means that a body follows.
  HttpAnswer answer = Answer(parser_->get(), !parser_->is_done(), shared_.site);
  if (answer.tokenRefused) return Refuse(std::move(answer));
  if (answer.tokenGranted) shared_.tokenFailures.Succeeded(PeerKey());
  // Must come before the test for an upgrade, because a routed answer has no response either.
  if (answer.route) return Route(*answer.route, answer.keepAlive);
  if (!answer.response) return Upgrade();
  Send(std::move(answer));
}

template <class Transport>
TokenFailures::Key HttpConnection<Transport>::PeerKey() {
  // The error_code overload keeps a peer that has already disconnected from throwing here.
  beast::error_code ec;
  const auto address = Transport::Raw(stream_).remote_endpoint(ec).address();
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return TokenFailures::KeyOf(bytes.data(), bytes.size());
  }
  const auto bytes = address.to_v6().to_bytes();
  return TokenFailures::KeyOf(bytes.data(), bytes.size());
}

template <class Transport>
void HttpConnection<Transport>::Refuse(HttpAnswer answer) {
  const TokenFailures::Verdict verdict = shared_.tokenFailures.Failed(PeerKey(), TokenFailures::Clock::now());
  if (verdict.kind == TokenFailures::Verdict::kDrop) return End();
  if (verdict.kind == TokenFailures::Verdict::kAnswer) return Send(std::move(answer));
  // The turn is given back in End, so it lasts until the connection closes, also if the peer
  // leaves during the delay.
  holdsTurn_ = true;
  late_.emplace(stream_.get_executor());
  late_->expires_after(verdict.delay);
  late_->async_wait([self = this->shared_from_this(), answer = std::make_shared<HttpAnswer>(std::move(answer))](
                        beast::error_code ec) mutable {
    if (ec || self->ended_ || self->shared_.connections.Stopping()) return self->End();
    self->Send(std::move(*answer));
  });
}

template <class Transport>
void HttpConnection<Transport>::Upgrade() {
  // The connection becomes a peer: the session takes over the stream and the live-connection slot.
  auto session = std::make_shared<PeerSession<Transport>>(shared_, Transport::ForPeer(stream_));
  // From here End does nothing, so a Shutdown already posted cannot close the socket that the
  // session now owns.
  ended_ = true;
  // Tracked first: a stopping server that finds no connection left stops its threads.
  shared_.connections.Track(session);
  shared_.connections.Forget(*this);
  session->Start(parser_->release());
}

template <class Transport>
void HttpConnection<Transport>::Route(const HttpRoute& route, bool keepAlive) {
  const HttpRequest& request = parser_->get();
  auto pending = std::make_shared<PendingRoute<HttpConnection>>(shared_.routeGate, this->shared_from_this(), request.version(),
                                                                request.method() == http::verb::head, keepAlive);
  // Nothing the host's handler throws may end the network thread.
  try {
    // The target is copied because the parser owns the original. If the handler drops the callback
    // without calling it, the last reference to pending goes and its destructor answers 500.
    route.handler(std::string(request.target()), [pending](HttpRouteResponse response) { pending->Answer(std::move(response)); });
  } catch (const std::exception& e) {
    // If the handler replied before it threw, this second answer is dropped.
    pending->Answer(HttpRouteResponse{500, "text/plain; charset=utf-8", std::string("the host's answer failed: ") + e.what() + "\n", -1, {}});
  }
}

template <class Transport>
void HttpConnection<Transport>::SendRouted(HttpRouteResponse response, unsigned version, bool head, bool keepAlive) {
  if (ended_ || shared_.connections.Stopping()) {
    // The descriptor was taken out of the RoutedFile, so nobody else would close it now.
    if (response.fd >= 0) ::close(response.fd);
    return End();
  }
  Send(RoutedAnswer(std::move(response), version, head, keepAlive));
}

template <class Transport>
void HttpConnection<Transport>::Send(HttpAnswer answer) {
  // async_write keeps just a reference to the message, so it must live in a member until the
  // handler resets it.
  response_ = std::make_shared<HttpResponse>(std::move(*answer.response));
  // One deadline for the whole write, not renewed as parts of it go out.
  Transport::Tcp(stream_).expires_after(shared_.settings.httpIdleTimeout);
  std::visit(
      [&](auto& response) {
        http::async_write(stream_, response,
                          [self = this->shared_from_this(), keepAlive = answer.keepAlive](beast::error_code ec, std::size_t) {
                            self->response_.reset();
                            if (ec || !keepAlive || self->shared_.connections.Stopping()) return self->End();
                            self->AwaitRequest();
                          });
      },
      *response_);
}

template <class Transport>
void HttpConnection<Transport>::End() {
  if (ended_) return;
  ended_ = true;
  shared_.connections.RemovePending(*this);
  // The wait's handler then runs with an error and calls End again, which returns at once.
  if (late_) late_->cancel();
  // Must precede the close: PeerKey asks the socket for its remote address, which a closed socket
  // cannot give.
  if (holdsTurn_) shared_.tokenFailures.Answered(PeerKey());
  beast::error_code ignored;
  Transport::Raw(stream_).shutdown(tcp::socket::shutdown_both, ignored);
  Transport::Raw(stream_).close(ignored);
  shared_.connections.Forget(*this);
}

// The member templates are defined in this source file, so each transport in use has to be
// instantiated here or it will not link.
template class HttpConnection<PlainTransport>;
template class HttpConnection<TlsTransport>;

}  // namespace quendle::detail

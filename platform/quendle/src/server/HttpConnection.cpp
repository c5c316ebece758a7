#include "HttpConnection.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>

#include "PeerSession.h"

namespace quendle::detail {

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

/*
 * Runs a blocking loopback server on one background thread, so a test can dictate what a client
 * meets. Constructing it binds a port and starts Serve, which takes connections one at a time and
 * either answers with a fixed HTTP status or upgrades to WebSocket and hands the session to the
 * script. An exception ends that connection and the loop goes on to the next. Stop, also called by
 * the destructor, ends the loop and joins the thread.
 */
#include "FakeServer.h"

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace qxcli::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class BeastSession final : public FakeServer::Session {
 public:
  // The upgrade handshake happens here and throws if it fails, so a script never sees a session
  // that is not open.
  explicit BeastSession(tcp::socket socket) : ws_(std::move(socket)) { ws_.accept(); }

  void Send(const std::string& text) override {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void SendBinary(const std::string& data) override {
    ws_.binary(true);
    ws_.write(asio::buffer(data));
  }
  // Skips binary messages until a text one arrives; throws once the connection ends.
  std::string Receive() override {
    for (;;) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      if (ws_.got_text()) return beast::buffers_to_string(buffer.data());
    }
  }
  // Asks the socket, not the WebSocket layer, so part of a frame or a control frame counts too. An
  // error also yields true.
  bool HasIncoming() override {
    beast::error_code ec;
    return ws_.next_layer().available(ec) > 0 || ec;
  }
  // Discards messages until the peer's close frame and returns its code, or -1 if the connection
  // ends without one.
  int AwaitClose() override {
    beast::error_code ec;
    for (;;) {
      beast::flat_buffer buffer;
      ws_.read(buffer, ec);
      if (ec == websocket::error::closed) return ws_.reason().code;
      if (ec) return -1;
    }
  }
  void Close(int code, const std::string& reason) override {
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason));
  }
  // Ends TCP with no close frame, unlike Close, which performs the closing handshake.
  void Drop() override {
    beast::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

 private:
  websocket::stream<tcp::socket> ws_;
};

}  // namespace

// Used on the server's thread only, but for the port (read once at construction).
struct FakeServer::Impl {
  asio::io_context ioc;
  // Port 0 lets the system pick a free one. ioc must be declared first, because the acceptor is
  // built on it and must be destroyed before it.
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Script script;
  int httpStatus = 0;
};

FakeServer::FakeServer(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  // The acceptor already listens, so a client connecting before the thread reaches accept just
  // waits in the queue.
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { Serve(); });
}

FakeServer::FakeServer(int httpStatus) : impl_(std::make_unique<Impl>()) {
  impl_->httpStatus = httpStatus;
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] { Serve(); });
}

FakeServer::~FakeServer() { Stop(); }

void FakeServer::Stop() {
  if (!thread_.joinable()) return;
  // Must be set before the wake-up connection, or Serve would treat that as a client and then
  // block in accept again.
  stopping_ = true;
  // A connection of our own wakes the blocking accept, which then sees stopping_.
  try {
    asio::io_context ioc;
    tcp::socket wake(ioc);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  } catch (const std::exception&) {
    // The server's thread has ended already.
  }
  thread_.join();
}

void FakeServer::Serve() {
  for (;;) {
    tcp::socket socket(impl_->ioc);
    beast::error_code ec;
    impl_->acceptor.accept(socket, ec);
    if (ec || stopping_) return;
    try {
      if (impl_->httpStatus != 0) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request);
        http::response<http::string_body> response(static_cast<http::status>(impl_->httpStatus), request.version());
        response.body() = "no\n";
        response.prepare_payload();
        http::write(socket, response);
      } else {
        BeastSession session(std::move(socket));
        impl_->script(session);
      }
    } catch (const std::exception&) {
      // The peer went away mid-script; the test judges by what qx did.
    }
  }
}

}  // namespace qxcli::testing

// The WebSocket connection over one kind of stream, plain TCP (ws://) or TLS (wss://): Boost.Beast's
// part of qx, included by StreamClient.cpp (the event loop, messages, close) and StreamConnect.cpp
// (resolving, connecting, the TLS handshake, the upgrade) only, as it is slow to compile. Every member
// runs on the caller's thread, inside and between runs of `ioc`.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ClientImpl.h"

namespace qxcli::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A snapshot of a full table is far larger than any single write; this bounds what one message may
// make us hold in memory.
inline constexpr std::size_t kMaxMessageBytes = std::size_t(64) << 20;

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Instantiated for PlainStream and SecureStream only, in the two sources.
template <class Stream>
struct Client final : WebSocketClient::Impl {
  static constexpr bool kSecure = std::is_same_v<Stream, SecureStream>;
  using Options = WebSocketClient::Options;

  Client(std::string u, Options o) : url(std::move(u)), options(std::move(o)) {
    MakeStream();
    if (options.interruptible) signals.emplace(ioc, SIGINT, SIGTERM);
  }
  ~Client() override = default;

  void Connect(const Url& target) override;
  void Reset() override;
  void Sleep(Clock::duration duration) override;
  void Send(const std::string& text) override;
  std::string Receive(std::optional<Clock::time_point> deadline) override;
  void Close() override;

  std::string url;
  Options options;
  asio::io_context ioc;  // first, so that it outlives every I/O object below
  std::optional<asio::ssl::context> tls;  // wss: before the stream that uses it
  tcp::resolver resolver{ioc};
  // Made anew for each connection: a stream cannot be used again once it has closed.
  std::optional<Stream> ws;
  asio::steady_timer timer{ioc};
  asio::steady_timer pause{ioc};
  std::optional<asio::signal_set> signals;
  beast::flat_buffer buffer;

  unsigned generation = 0;  // of RunUntil calls, so that a stale timer or signal handler does nothing
  bool timedOut = false;
  bool interrupted = false;
  bool open = false;     // upgraded, and neither side has closed
  bool reading = false;  // a Receive waits
  bool closing = false;  // our close frame is on its way
  bool closeDone = false;
  bool sleeping = false;  // a Sleep waits

  Clock::time_point Deadline() const { return Clock::now() + options.timeout; }

  // The server's certificate is checked against --ca-file, or the system's authorities without one.
  void MakeStream();
  // Ends whatever is under way at once; the connection is of no further use.
  void Abort();
  void StartClose();
  // A signal during a Receive closes politely (the pending read then ends with the server's close
  // frame); anywhere else it aborts.
  void OnSignal();
  // Runs the event loop until `done`. A deadline, when given, aborts everything under way when it
  // passes, and sets timedOut. Every operation completes once aborted, so this always returns.
  void RunUntil(const bool& done, std::optional<Clock::time_point> deadline);
  void ThrowIfInterrupted();
  [[noreturn]] void ConnectFailed(const std::string& why);
  // Ends the connection after `ec` broke it, and throws the ConnectionError that says so.
  [[noreturn]] void Lost(const error_code& ec);
};

}  // namespace qxcli::detail

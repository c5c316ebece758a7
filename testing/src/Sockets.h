// What the test peers share below their public header (dsqx/testing/WsClient.h): an asynchronous
// operation run to a deadline, a read of what has come, the loopback endpoint, and the bytes of a client's
// frame and upgrade request. Internal to dsqx_testing::ws_client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

namespace dsqx::testing::detail {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

inline const beast::error_code kTimedOut = beast::error::timeout;

// Runs one asynchronous operation on `ioc` until it completes or the deadline passes; then cancels it.
template <class Socket, class Start>
beast::error_code RunFor(net::io_context& ioc, Socket& socket, std::chrono::milliseconds deadline, Start start) {
  std::optional<beast::error_code> result;
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!result && ioc.run_one_until(until) > 0) {
  }
  if (result) return *result;
  beast::error_code ignored;
  socket.cancel(ignored);
  ioc.restart();
  while (!result && ioc.run_one() > 0) {
  }
  return kTimedOut;
}

// One read of what has come on `socket`, appended to `into`; kTimedOut if nothing came within the
// deadline.
beast::error_code ReadSome(net::io_context& ioc, tcp::socket& socket, std::string& into, std::chrono::milliseconds deadline);

tcp::endpoint Loopback(uint16_t port);

// A masked frame from a client: FIN, `opcode`, `payload`.
std::string MaskedFrame(int opcode, std::string_view payload);

// A WebSocket upgrade of /ws, as a browser from no origin sends it.
std::string UpgradeRequest(uint16_t port);

}  // namespace dsqx::testing::detail

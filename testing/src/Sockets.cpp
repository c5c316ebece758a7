/*
 * Supplies the byte-level pieces for test peers on loopback: a read with a deadline, and frames
 * and an upgrade request built by hand for sending over a plain socket.
 */
#include "Sockets.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>

namespace dsqx::testing::detail {

beast::error_code ReadSome(net::io_context& ioc, tcp::socket& socket, std::string& into,
                           std::chrono::milliseconds deadline) {
  char chunk[16384];
  std::size_t got = 0;
  // The handler writes to locals of this function, so RunFor must not return before it has run,
  // even after a cancel. A cancelled read leaves got at 0 and appends nothing.
  const auto ec = RunFor(ioc, socket, deadline, [&](auto handler) {
    socket.async_read_some(net::buffer(chunk), [&got, handler](beast::error_code e, std::size_t n) mutable {
      got = n;
      handler(e);
    });
  });
  into.append(chunk, got);
  return ec;
}

tcp::endpoint Loopback(uint16_t port) { return {net::ip::make_address("127.0.0.1"), port}; }

std::string MaskedFrame(int opcode, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  // Lengths go high byte first: 5 fits in the second byte, 300 becomes 126 then 1 and 44, and
  // 65536 becomes 127 then eight bytes.
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((uint64_t{payload.size()} >> shift) & 0xff);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

std::string UpgradeRequest(uint16_t port) {
  return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

}  // namespace dsqx::testing::detail

// A peer of our table server for the benchmarks that time what peers read: a blocking Beast WebSocket
// client on 127.0.0.1. Every call blocks its caller; one thread at a time reads, one writes, and Cut may
// come from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

namespace bench_host {

class WsPeer {
 public:
  /// `ioc` is never run: every operation is a blocking one.
  explicit WsPeer(boost::asio::io_context& ioc) : ws_(ioc) {}

  /// Connects with Nagle off and reads the snapshot up to its last piece; `entries`, if given, gets the
  /// snapshot's entries. What failed, or empty.
  std::string Connect(uint16_t port, std::vector<nlohmann::json>* entries = nullptr);
  /// One WebSocket message, as text; `at`, if given, is stamped (NowNs) as soon as the read returns,
  /// before the text is copied. What failed ("lost its connection: ..."), or empty.
  std::string Read(std::string& text, int64_t* at = nullptr);
  /// What failed ("cannot send: ..."), or empty.
  std::string Write(const std::string& text);
  /// Any thread: ends a blocking read on another (a shutdown(2) of the descriptor, which the reading
  /// thread never changes).
  void Cut();

 private:
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace bench_host

/*
 * Drives one blocking WebSocket connection: connecting ends only once the whole snapshot has been
 * read, through the same read that later takes the samples. Failures come back as text and success
 * as an empty string, so callers test for emptiness.
 */
#include "WsPeer.h"

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "Messages.h"
#include "TimedHost.h"

namespace bench_host {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

std::string WsPeer::Connect(uint16_t port, std::vector<json>* entries) {
  beast::error_code ec;
  tcp::socket& socket = ws_.next_layer();
  socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  if (!ec) ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
  if (ec) return "cannot connect a peer to our server on port " + std::to_string(port) + ": " + ec.message();
  ws_.text(true);
  for (bool done = false; !done;) {
    std::string text;
    if (std::string why = Read(text); !why.empty()) return "a new peer " + why;
    const std::vector<json> messages = MessagesOf(text);
    if (messages.empty()) return "our server sent what is not a JSON object: " + text;
    for (const json& m : messages) {
      // Messages of other kinds that arrive before the snapshot ends are dropped.
      if (m.value("kind", json()) != "snapshot") continue;
      if (entries && m.contains("entries") && m["entries"].is_array()) {
        for (const json& e : m["entries"]) entries->push_back(e);
      }
      // A piece without "more" counts as the last, so a snapshot sent in one message ends the loop
      // too.
      done = done || !m.value("more", false);
    }
  }
  return {};
}

std::string WsPeer::Read(std::string& text, int64_t* at) {
  beast::error_code ec;
  ws_.read(buffer_, ec);
  if (at) *at = NowNs();
  if (ec) return "lost its connection: " + ec.message();
  text = beast::buffers_to_string(buffer_.data());
  // A read appends to the buffer; without this the next text would begin with the previous
  // message.
  buffer_.clear();
  return {};
}

std::string WsPeer::Write(const std::string& text) {
  beast::error_code ec;
  ws_.write(net::buffer(text), ec);
  return ec ? "cannot send: " + ec.message() : std::string();
}

// Shuts down without closing, so the descriptor's number cannot be reused while another thread is
// still blocked on it.
void WsPeer::Cut() { ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR); }

}  // namespace bench_host

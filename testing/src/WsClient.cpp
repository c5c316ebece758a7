/*
 * Drives a WebSocket server from a test through blocking calls, each running one asynchronous
 * Beast operation to a deadline, except SendTogether, which writes straight to the socket. Connect
 * must succeed before anything can be sent or read. Read hides batching: it splits a batch into
 * its messages, queues them and hands them out one at a time, and the JSON and end-of-connection
 * helpers are built on it. Protocol errors are reported as test failures instead of exceptions.
 */
#include "dsqx/testing/WsClient.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "Sockets.h"

namespace dsqx::testing {
namespace {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace detail;

// SplitBatch cuts the text by the lengths of these two, so the server must write them byte for
// byte. Valid JSON with other spacing or key order is reported as a failure.
constexpr std::string_view kBatchHead = R"({"kind":"batch","messages":[)";
constexpr std::string_view kBatchTail = "]}";

// Where each top-level element of a JSON array's inside begins and ends (the text between '[' and ']').
std::vector<std::string_view> SplitElements(std::string_view inside) {
  // Only a comma at depth 0 and outside a string separates elements: {"a":[1,2]},{"b":","} gives
  // two. Brackets are counted without being matched, so the text must already be known to be valid
  // JSON.
  std::vector<std::string_view> elements;
  int depth = 0;
  bool inString = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const char c = inside[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 0) {
      elements.push_back(inside.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < inside.size()) elements.push_back(inside.substr(start));
  return elements;
}

}  // namespace

// Returns nullopt for text that is not a batch, including text that is not JSON, so the caller can
// treat it as an ordinary message. A batch with a bad message list or outer form adds a test
// failure and yields an empty vector.
std::optional<std::vector<std::string>> SplitBatch(std::string_view text) {
  const json parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object() || parsed.value("kind", json()) != "batch") return std::nullopt;
  const json& messages = parsed.value("messages", json());
  if (!messages.is_array() || messages.size() < 2) {
    ADD_FAILURE() << "a batch carries two messages or more: " << text.substr(0, 200);
    return std::vector<std::string>();
  }
  for (const json& message : messages) {
    if (!message.is_object() || message.value("kind", json()) == "batch") {
      ADD_FAILURE() << "a batch holds objects that are not batches: " << message.dump().substr(0, 200);
    }
  }
  // The server joins the messages' own text: take it back as it was written.
  if (!text.starts_with(kBatchHead) || !text.ends_with(kBatchTail)) {
    ADD_FAILURE() << "a batch is written as " << kBatchHead << "...]}: " << text.substr(0, 200);
    return std::vector<std::string>();
  }
  const std::vector<std::string_view> elements =
      SplitElements(text.substr(kBatchHead.size(), text.size() - kBatchHead.size() - kBatchTail.size()));
  EXPECT_EQ(elements.size(), messages.size()) << text.substr(0, 200);
  return std::vector<std::string>(elements.begin(), elements.end());
}

struct WsClient::Impl {
  // Declared before ws so that it is destroyed after the stream that runs on it.
  net::io_context ioc;
  // The false turns off compression support, so the size of a message read equals its payload size
  // on the wire.
  websocket::stream<beast::tcp_stream, false> ws{ioc};
  beast::flat_buffer buffer;
  std::atomic<int> pings{0};  // written by the reading thread, read by any
  uint64_t wireMessages = 0;  // WebSocket messages read
  std::deque<Frame> unread;   // the rest of the last batch

  tcp::socket& socket() { return beast::get_lowest_layer(ws).socket(); }
  template <class Start>
  beast::error_code Run(Start start, std::chrono::milliseconds deadline = kDeadline) {
    return RunFor(ioc, socket(), deadline, start);
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drops the TCP connection without a WebSocket close frame; call Close first for an orderly end.
WsClient::~WsClient() {
  beast::error_code ignored;
  impl_->socket().close(ignored);
}

// A failed TCP connect is a test failure even when refusedStatus is given. A failed upgrade is one
// only without it, which lets a test expect a refusal. On success the status is set to 101.
std::unique_ptr<WsClient> WsClient::Connect(uint16_t port, const ConnectOptions& options, int* refusedStatus) {
  auto impl = std::make_unique<Impl>();
  tcp::socket& socket = impl->socket();
  // Opened by hand because the receive buffer has to be set before connecting for it to shape the
  // window offered to the server.
  socket.open(tcp::v4());
  if (options.receiveBuffer > 0) socket.set_option(net::socket_base::receive_buffer_size(options.receiveBuffer));
  beast::error_code ec = impl->Run([&](auto handler) { socket.async_connect(Loopback(port), handler); });
  if (ec) {
    ADD_FAILURE() << "connect to port " << port << ": " << ec.message();
    return nullptr;
  }
  impl->ws.set_option(websocket::stream_base::decorator(
      [origin = options.origin, headers = options.headers](websocket::request_type& request) {
        if (origin) request.set(http::field::origin, *origin);
        // Applied after the origin, so an Origin among the headers replaces it.
        for (const auto& [name, value] : headers) request.set(name, value);
      }));
  websocket::response_type response;
  const std::string host = options.host.value_or("127.0.0.1:" + std::to_string(port));
  ec = impl->Run([&](auto handler) { impl->ws.async_handshake(response, host, options.target, handler); });
  if (ec) {
    if (refusedStatus) {
      *refusedStatus = response.result_int();
    } else {
      ADD_FAILURE() << "upgrade refused: " << ec.message() << " (HTTP " << response.result_int() << ")";
    }
    return nullptr;
  }
  if (refusedStatus) *refusedStatus = 101;
  // Beast handles pings inside a read, so the count grows only while Read is running.
  impl->ws.control_callback([pings = &impl->pings](websocket::frame_type kind, std::string_view) {
    if (kind == websocket::frame_type::ping) ++*pings;
  });
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

void WsClient::Send(std::string_view text) {
  impl_->ws.text(true);
  const auto ec = impl_->Run([&](auto handler) { impl_->ws.async_write(net::buffer(text), handler); });
  if (ec) ADD_FAILURE() << "send: " << ec.message();
}

void WsClient::SendBinary(std::string_view data) {
  impl_->ws.binary(true);
  const auto ec = impl_->Run([&](auto handler) { impl_->ws.async_write(net::buffer(data), handler); });
  if (ec) ADD_FAILURE() << "send: " << ec.message();
}

// Ten bytes in fragments of 4 go out as 4, 4 and 2. The piece is removed from text before the
// write, so text.empty() marks the last one as final. fragmentBytes must be above 0 for the loop
// to advance, and empty text sends nothing.
void WsClient::SendFragmented(std::string_view text, std::size_t fragmentBytes) {
  impl_->ws.text(true);
  while (!text.empty()) {
    const std::string_view piece = text.substr(0, fragmentBytes);
    text.remove_prefix(piece.size());
    const auto ec = impl_->Run([&](auto handler) { impl_->ws.async_write_some(text.empty(), net::buffer(piece), handler); });
    if (ec) {
      // The server may close before the whole message is out; what it said is then in the next Read.
      return;
    }
  }
}

void WsClient::SendTogether(const std::vector<std::string>& texts) {
  // Written past Beast, which frames each message in a write of its own; no Beast write is under way.
  std::string bytes;
  for (const std::string& text : texts) bytes += MaskedFrame(1, text);
  beast::error_code ec;
  // This write blocks without a deadline, unlike the other sends.
  net::write(impl_->socket(), net::buffer(bytes), ec);
  if (ec) ADD_FAILURE() << "send: " << ec.message();
}

Frame WsClient::Read(std::chrono::milliseconds deadline) {
  // Messages left from a batch come first, without touching the socket or the deadline.
  if (!impl_->unread.empty()) {
    Frame next = std::move(impl_->unread.front());
    impl_->unread.pop_front();
    return next;
  }
  impl_->buffer.clear();
  const auto ec = impl_->Run([&](auto handler) { impl_->ws.async_read(impl_->buffer, handler); }, deadline);
  if (!ec) {
    Frame frame{impl_->ws.got_binary() ? Frame::kBinary : Frame::kText, beast::buffers_to_string(impl_->buffer.data())};
    frame.wireMessage = ++impl_->wireMessages;
    frame.wireBytes = frame.data.size();
    if (frame.kind != Frame::kText) return frame;
    auto batch = SplitBatch(frame.data);
    if (!batch) return frame;
    for (std::string& message : *batch) {
      // Copying the frame gives every part the same wireMessage and wireBytes. If the first
      // message on the wire is a batch of 3, three reads return wireMessage 1 and batchOf 3.
      Frame part = frame;
      part.data = std::move(message);
      part.batchOf = batch->size();
      impl_->unread.push_back(std::move(part));
    }
    // Normally returns the first queued part at once. A malformed batch queued nothing, so this
    // waits for the next message with a fresh deadline.
    return Read(deadline);
  }
  if (ec == websocket::error::closed) {
    return Frame{Frame::kClosed, std::string(impl_->ws.reason().reason), static_cast<int>(impl_->ws.reason().code)};
  }
  if (ec == kTimedOut) return Frame{Frame::kTimeout, {}};
  return Frame{Frame::kDropped, ec.message()};
}

// The frame is stored in got before any check, so the caller can inspect it after a failure. A
// frame that is not text returns JSON null, while text that does not parse returns a discarded
// value.
json WsClient::ReadJson(std::chrono::milliseconds deadline, Frame* got) {
  const Frame frame = Read(deadline);
  if (got) *got = frame;
  if (frame.kind != Frame::kText) {
    ADD_FAILURE() << "expected a text message, got frame kind " << frame.kind << " (" << frame.closeCode << " "
                  << frame.data << ")";
    return nullptr;
  }
  json message = json::parse(frame.data, nullptr, false);
  if (message.is_discarded()) ADD_FAILURE() << "not JSON: " << frame.data;
  return message;
}

// Throws away text and binary messages, queued batch parts included, and returns the closed,
// dropped or timeout frame.
Frame WsClient::ReadUntilEnd(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Each read gets the time left, not the full deadline, and at least 1 ms once that is used up.
    Frame frame = Read(std::max(left, std::chrono::milliseconds(1)));
    if (frame.kind != Frame::kText && frame.kind != Frame::kBinary) return frame;
  }
}

// Sends the close frame and waits for the peer's, up to the default deadline. The outcome is
// ignored.
void WsClient::Close() {
  impl_->Run([&](auto handler) { impl_->ws.async_close(websocket::close_code::normal, handler); });
}

int WsClient::Pings() const { return impl_->pings.load(); }

// Reconnects until a connection delivers a text message, so it suits a server that speaks first.
// That message is consumed: the caller's next Read returns the one after it. A failed Connect ends
// the attempts at once.
std::unique_ptr<WsClient> Newcomer(uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    auto next = WsClient::Connect(port);
    if (!next) return nullptr;
    if (next->Read().kind == Frame::kText) return next;
  }
  return nullptr;
}

json Entry(std::string_view name, const char* type, json value) {
  return json{{"name", name}, {"type", type}, {"value", std::move(value)}};
}

}  // namespace dsqx::testing

#include "dsqx/testing/WsClient.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace dsqx::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

const beast::error_code kTimedOut = beast::error::timeout;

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
beast::error_code ReadSome(net::io_context& ioc, tcp::socket& socket, std::string& into,
                           std::chrono::milliseconds deadline) {
  char chunk[16384];
  std::size_t got = 0;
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

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

constexpr std::string_view kBatchHead = R"({"kind":"batch","messages":[)";
constexpr std::string_view kBatchTail = "]}";

// Where each top-level element of a JSON array's inside begins and ends (the text between '[' and ']').
std::vector<std::string_view> SplitElements(std::string_view inside) {
  std::vector<std::string_view> elements;
  int depth = 0;
  bool inString = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const char c = inside[i];
    if (inString) {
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
  net::io_context ioc;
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

namespace {
std::string MaskedFrame(int opcode, std::string_view payload);
}  // namespace

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  beast::error_code ignored;
  impl_->socket().close(ignored);
}

std::unique_ptr<WsClient> WsClient::Connect(uint16_t port, const ConnectOptions& options, int* refusedStatus) {
  auto impl = std::make_unique<Impl>();
  tcp::socket& socket = impl->socket();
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
  net::write(impl_->socket(), net::buffer(bytes), ec);
  if (ec) ADD_FAILURE() << "send: " << ec.message();
}

Frame WsClient::Read(std::chrono::milliseconds deadline) {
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
      Frame part = frame;
      part.data = std::move(message);
      part.batchOf = batch->size();
      impl_->unread.push_back(std::move(part));
    }
    return Read(deadline);
  }
  if (ec == websocket::error::closed) {
    return Frame{Frame::kClosed, std::string(impl_->ws.reason().reason), static_cast<int>(impl_->ws.reason().code)};
  }
  if (ec == kTimedOut) return Frame{Frame::kTimeout, {}};
  return Frame{Frame::kDropped, ec.message()};
}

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

Frame WsClient::ReadUntilEnd(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    Frame frame = Read(std::max(left, std::chrono::milliseconds(1)));
    if (frame.kind != Frame::kText && frame.kind != Frame::kBinary) return frame;
  }
}

void WsClient::Close() {
  impl_->Run([&](auto handler) { impl_->ws.async_close(websocket::close_code::normal, handler); });
}

int WsClient::Pings() const { return impl_->pings.load(); }

HttpResult HttpRequest(uint16_t port, std::string_view method, std::string_view target,
                       const std::map<std::string, std::string>& headers) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  HttpResult result;
  auto ec = RunFor(ioc, socket, kDeadline, [&](auto handler) { socket.async_connect(Loopback(port), handler); });
  if (ec) {
    ADD_FAILURE() << "connect: " << ec.message();
    return result;
  }
  http::request<http::empty_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::connection, "close");
  for (const auto& [name, value] : headers) request.set(name, value);
  ec = RunFor(ioc, socket, kDeadline, [&](auto handler) { http::async_write(socket, request, handler); });
  if (ec) {
    ADD_FAILURE() << "send request: " << ec.message();
    return result;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  if (method == "HEAD") parser.skip(true);
  ec = RunFor(ioc, socket, kDeadline, [&](auto handler) { http::async_read(socket, buffer, parser, handler); });
  if (ec) return result;
  const auto& response = parser.get();
  result.status = response.result_int();
  for (const auto& field : response) result.headers[Lower(field.name_string())] = std::string(field.value());
  result.body = response.body();
  return result;
}

bool Connectable(uint16_t port) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  return !RunFor(ioc, socket, kDeadline, [&](auto handler) { socket.async_connect(Loopback(port), handler); });
}

namespace {

// A masked frame from a client: FIN, `opcode`, `payload`.
std::string MaskedFrame(int opcode, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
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

// Blocking socket calls that give up now and then (SO_RCVTIMEO, SO_SNDTIMEO) so that callers can watch
// a deadline or a stop flag.
void SetTimeouts(int fd) {
  const timeval tick{0, 50000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
}

bool SendAll(int fd, std::string_view bytes, const std::atomic<bool>& stop) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !stop) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<FloodingPeer> FloodingPeer::Connect(uint16_t port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto peer = std::unique_ptr<FloodingPeer>(new FloodingPeer(fd));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    return nullptr;
  }
  SetTimeouts(fd);
  const std::atomic<bool> never{false};
  if (!SendAll(fd, UpgradeRequest(port), never)) {
    ADD_FAILURE() << "send the upgrade: " << std::strerror(errno);
    return nullptr;
  }
  std::string received;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (received.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (got > 0) received.append(chunk, static_cast<std::size_t>(got));
  }
  const auto end = received.find("\r\n\r\n");
  if (end == std::string::npos || !received.starts_with("HTTP/1.1 101")) {
    ADD_FAILURE() << "upgrade refused: " << received.substr(0, 80);
    return nullptr;
  }
  peer->leftover_ = received.substr(end + 4);
  return peer;
}

FloodingPeer::~FloodingPeer() { ::close(fd_); }

Frame FloodingPeer::Flood(const std::vector<std::string>& messages, const std::function<bool(const std::string&)>& onMessage,
                          const std::string& heartbeat, std::chrono::milliseconds deadline) {
  std::mutex writing;  // one frame at a time: the messages' and the pongs'
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (const std::string& message : messages) {
      const std::string frame = MaskedFrame(1, message);
      std::lock_guard lock(writing);
      if (stop || !SendAll(fd_, frame, stop)) return;
    }
    while (!heartbeat.empty() && !stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard lock(writing);
      if (stop || !SendAll(fd_, MaskedFrame(1, heartbeat), stop)) return;
    }
  });
  std::string in = std::exchange(leftover_, {});
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Takes `size` bytes off the front of what was read, reading more as needed; false at the end.
  const auto take = [&](std::size_t size, std::string& out) {
    while (in.size() < size) {
      if (std::chrono::steady_clock::now() > until) return false;
      char chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
      if (got > 0) in.append(chunk, static_cast<std::size_t>(got));
    }
    out = in.substr(0, size);
    in.erase(0, size);
    return true;
  };
  Frame end{Frame::kTimeout, {}};
  for (;;) {
    std::string head, extended, payload;
    if (!take(2, head)) {
      end = std::chrono::steady_clock::now() > until ? Frame{Frame::kTimeout, {}} : Frame{Frame::kDropped, "connection ended"};
      break;
    }
    const int opcode = static_cast<unsigned char>(head[0]) & 0x0f;
    uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra > 0) {
      if (!take(extra, extended)) break;
      length = 0;
      for (unsigned char c : extended) length = (length << 8) | c;
    }
    if (!take(static_cast<std::size_t>(length), payload)) break;
    if (opcode == 8) {
      const int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]) : 1005;
      end = Frame{Frame::kClosed, payload.size() > 2 ? payload.substr(2) : std::string(), code};
      break;
    }
    if (opcode == 9) {
      std::lock_guard lock(writing);
      SendAll(fd_, MaskedFrame(10, payload), stop);
      continue;
    }
    if (opcode != 1) continue;
    const auto batch = SplitBatch(payload);
    const std::vector<std::string> messages = batch ? *batch : std::vector<std::string>{payload};
    if (std::any_of(messages.begin(), messages.end(), [&](const std::string& message) { return onMessage(message); })) {
      end = Frame{Frame::kText, {}};
      break;
    }
  }
  stop = true;
  writer.join();
  return end;
}

struct RawClient::Impl {
  net::io_context ioc;
  tcp::socket socket{ioc};
  std::string leftover;  // read past the upgrade's header

  beast::error_code ReadSome(std::string& into, std::chrono::milliseconds deadline) {
    return dsqx::testing::ReadSome(ioc, socket, into, deadline);
  }
};

RawClient::RawClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RawClient::~RawClient() {
  beast::error_code ignored;
  impl_->socket.close(ignored);
}

std::unique_ptr<RawClient> RawClient::Connect(uint16_t port) {
  auto impl = std::make_unique<Impl>();
  if (auto ec = RunFor(impl->ioc, impl->socket, kDeadline,
                       [&](auto handler) { impl->socket.async_connect(Loopback(port), handler); })) {
    ADD_FAILURE() << "connect to port " << port << ": " << ec.message();
    return nullptr;
  }
  return std::unique_ptr<RawClient>(new RawClient(std::move(impl)));
}

bool RawClient::Send(std::string_view bytes) {
  return !RunFor(impl_->ioc, impl_->socket, kDeadline,
                 [&](auto handler) { net::async_write(impl_->socket, net::buffer(bytes), handler); });
}

bool RawClient::Upgrade() {
  if (!Send(UpgradeRequest(impl_->socket.remote_endpoint().port()))) return false;
  const std::string received = ReadUntil("\r\n\r\n");
  const auto end = received.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  impl_->leftover = received.substr(end + 4);
  return received.starts_with("HTTP/1.1 101");
}

bool RawClient::ReadUntilClosed(std::string* received, std::chrono::milliseconds deadline) {
  std::string all = std::exchange(impl_->leftover, {});
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool closed = false;
  while (std::chrono::steady_clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const auto ec = impl_->ReadSome(all, std::max(left, std::chrono::milliseconds(1)));
    if (ec == kTimedOut) break;
    if (ec) {
      closed = true;
      break;
    }
  }
  if (received) *received = std::move(all);
  return closed;
}

std::string RawClient::ReadUntil(std::string_view text) {
  std::string all = std::exchange(impl_->leftover, {});
  while (all.find(text) == std::string::npos && !impl_->ReadSome(all, kDeadline)) {
  }
  return all;
}

int RawClient::CloseCode(std::string_view bytes) {
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const int opcode = static_cast<unsigned char>(bytes[at]) & 0x0f;
    uint64_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7f;
    at += 2;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (at + extra > bytes.size()) return 0;
    if (extra > 0) {
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
      at += extra;
    }
    if (length > bytes.size() - at) return 0;
    if (opcode == 8) {
      return length >= 2 ? (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]) : 1005;
    }
    at += length;
  }
  return 0;
}

std::string RawExchange(uint16_t port, std::string_view raw, bool* closed) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  *closed = false;
  if (RunFor(ioc, socket, kDeadline, [&](auto handler) { socket.async_connect(Loopback(port), handler); })) {
    ADD_FAILURE() << "connect failed";
    return {};
  }
  if (!raw.empty()) RunFor(ioc, socket, kDeadline, [&](auto handler) { net::async_write(socket, net::buffer(raw), handler); });
  std::string received;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    const auto ec = ReadSome(ioc, socket, received, kDeadline);
    if (ec == kTimedOut) break;
    if (ec) {
      *closed = true;
      break;
    }
  }
  return received;
}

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

/*
 * Talks to the table server over plain TCP, so that a test can flood it, send it odd bytes or stay
 * silent. The flooding peer uses a blocking socket and two threads, a writer and the reading
 * caller, which share a lock held for whole frames and a stop flag. The other peer and the
 * one-shot exchange run one Asio operation at a time under a deadline. Both peers may read past
 * the upgrade's header and keep those bytes for the next read. Server frames are taken apart by
 * hand and expected unmasked.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>

#include "Sockets.h"
#include "dsqx/testing/WsClient.h"

namespace dsqx::testing {
namespace {

using namespace detail;

// Blocking socket calls that give up now and then (SO_RCVTIMEO, SO_SNDTIMEO) so that callers can watch
// a deadline or a stop flag.
void SetTimeouts(int fd) {
  // 50000 microseconds: a blocked call comes back with EAGAIN after 50 ms.
  const timeval tick{0, 50000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
}

// True means that every byte went out. `stop` is looked at only when a send makes no progress, so
// false may leave a frame half sent.
bool SendAll(int fd, std::string_view bytes, const std::atomic<bool>& stop) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a connection the server has closed gives an error here instead of a SIGPIPE
    // that would end the test process.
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
  // The peer owns the descriptor from here on, so each early return below closes it.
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
  // 4 is the length of the blank line's "\r\n\r\n". The server's first frames may have come in the
  // same chunk as the header; Flood starts with them.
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
      // Slept without the lock, so that pongs can go out meanwhile; `stop` may be set during the
      // sleep and is checked again before sending.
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
      // The clock is looked at only while bytes are missing, so frames already read are still
      // handed out after the deadline.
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
      // `take` says only that it failed; the clock tells a deadline from a dropped connection.
      end = std::chrono::steady_clock::now() > until ? Frame{Frame::kTimeout, {}} : Frame{Frame::kDropped, "connection ended"};
      break;
    }
    const int opcode = static_cast<unsigned char>(head[0]) & 0x0f;
    uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
    // A length of 126 or 127 is only a marker: the real one follows in 2 or 8 bytes, high byte
    // first. For 126 followed by 0x01 0x00 the loop gives 1 << 8 | 0 = 256.
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra > 0) {
      if (!take(extra, extended)) break;
      length = 0;
      for (unsigned char c : extended) length = (length << 8) | c;
    }
    if (!take(static_cast<std::size_t>(length), payload)) break;
    if (opcode == 8) {
      // The code is the payload's first two bytes, high byte first: 0x03 0xE8 is 1000. A close
      // without them reads as 1005, WebSocket's number for "no code given"; the text after them is
      // the reason.
      const int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]) : 1005;
      end = Frame{Frame::kClosed, payload.size() > 2 ? payload.substr(2) : std::string(), code};
      break;
    }
    if (opcode == 9) {
      std::lock_guard lock(writing);
      // A pong must carry the ping's own payload.
      SendAll(fd_, MaskedFrame(10, payload), stop);
      continue;
    }
    if (opcode != 1) continue;
    const auto batch = SplitBatch(payload);
    const std::vector<std::string> messages = batch ? *batch : std::vector<std::string>{payload};
    // Runs on the caller's thread and stops at the first true, so later messages of the same batch
    // are not handed over.
    if (std::any_of(messages.begin(), messages.end(), [&](const std::string& message) { return onMessage(message); })) {
      end = Frame{Frame::kText, {}};
      break;
    }
  }
  // Set before the join, or a heartbeat would go on for ever; a writer stuck in a send sees it at
  // its next timeout. The join must come before the return, since the writer uses this function's
  // locals.
  stop = true;
  writer.join();
  return end;
}

struct RawClient::Impl {
  net::io_context ioc;
  // Declared after `ioc`, so that it is built from it and destroyed before it.
  tcp::socket socket{ioc};
  std::string leftover;  // read past the upgrade's header

  beast::error_code ReadSome(std::string& into, std::chrono::milliseconds deadline) {
    return detail::ReadSome(ioc, socket, into, deadline);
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
  // ReadUntil returns everything it read, which may go beyond the header.
  impl_->leftover = received.substr(end + 4);
  return received.starts_with("HTTP/1.1 101");
}

bool RawClient::ReadUntilClosed(std::string* received, std::chrono::milliseconds deadline) {
  std::string all = std::exchange(impl_->leftover, {});
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool closed = false;
  while (std::chrono::steady_clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Each read gets only what is left of the whole deadline. The cast rounds down, so 0.4 ms left
    // would become 0; the read gets at least 1 ms.
    const auto ec = impl_->ReadSome(all, std::max(left, std::chrono::milliseconds(1)));
    if (ec == kTimedOut) break;
    // An error other than the timeout counts as the end, a reset as well as an orderly close.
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
  // Searches all that has come, so a `text` split between two reads is found. A timeout ends the
  // loop too: the caller must check that `text` is there.
  while (all.find(text) == std::string::npos && !impl_->ReadSome(all, kDeadline)) {
  }
  return all;
}

// `bytes` must start at a frame's first byte, without the upgrade's header. Frames are skipped by
// their length until one has opcode 8: 0x88 0x02 0x03 0xE8 gives 1000. A frame cut short ends the
// search with 0.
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
    // Compared by subtraction because `at + length` could overflow with an 8-byte length.
    if (length > bytes.size() - at) return 0;
    if (opcode == 8) {
      return length >= 2 ? (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]) : 1005;
    }
    at += length;
  }
  return 0;
}

// `closed` must not be null. An empty `raw` sends nothing, which shows what the server does with a
// silent connection.
std::string RawExchange(uint16_t port, std::string_view raw, bool* closed) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  *closed = false;
  if (RunFor(ioc, socket, kDeadline, [&](auto handler) { socket.async_connect(Loopback(port), handler); })) {
    ADD_FAILURE() << "connect failed";
    return {};
  }
  // The write's result is not looked at: the server may answer and close before it has taken
  // everything, and the answer is still read below.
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

}  // namespace dsqx::testing

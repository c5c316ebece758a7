// Test peers of the table server, speaking only the wire protocol (docs/protocol.md): a WebSocket client
// and a one-shot HTTP client, each with a deadline on every operation (a hung server fails the test
// instead of hanging it), and raw peers for what those libraries would not send. Each object is used by
// one thread at a time. Beast stays in the sources: src/WsClient.cpp, src/HttpClient.cpp, src/RawPeers.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dsqx/testing/Deadline.h"

namespace dsqx::testing {

using nlohmann::json;

/// What one read from a WebSocket gave. The server's batches are unwrapped: each message of a batch is
/// read as a kText of its own, in order, and says which WebSocket message brought it.
struct Frame {
  enum Kind { kText, kBinary, kClosed, kDropped, kTimeout } kind = kTimeout;
  std::string data;    ///< the message, or the close reason
  int closeCode = 0;   ///< for kClosed
  uint64_t wireMessage = 0;   ///< kText, kBinary: the WebSocket message it came in, 1 for the first
  std::size_t batchOf = 0;    ///< the number of messages of the batch it came in; 0 if it came alone
  std::size_t wireBytes = 0;  ///< the size of the WebSocket message it came in
};

/// The messages of a batch ({"kind":"batch","messages":[...]}) as the server wrote them, in order; null
/// for any other message. Fails the test for a batch that is malformed, empty, or holds a batch.
std::optional<std::vector<std::string>> SplitBatch(std::string_view text);

struct ConnectOptions {
  std::optional<std::string> origin;  ///< Origin header, none by default
  std::optional<std::string> host;    ///< Host header; "127.0.0.1:PORT" by default
  std::string target = "/ws";
  /// More header fields of the upgrade request (an Authorization, a Cookie).
  std::map<std::string, std::string> headers;
  /// SO_RCVBUF set before connecting; a small one makes a peer that does not read fill up fast.
  int receiveBuffer = 0;
};

/// A peer with a tiny receive buffer: once it stops reading, the server's queue for it fills fast.
inline ConnectOptions NotReading() {
  ConnectOptions options;
  options.receiveBuffer = 4096;
  return options;
}

class WsClient {
 public:
  /// Connects and upgrades. On a refused upgrade, returns null and stores the HTTP status.
  static std::unique_ptr<WsClient> Connect(uint16_t port, const ConnectOptions& options = {}, int* refusedStatus = nullptr);
  ~WsClient();

  void Send(std::string_view text);
  void SendBinary(std::string_view data);
  /// Sends one text message as several frames of `fragmentBytes` each.
  void SendFragmented(std::string_view text, std::size_t fragmentBytes);
  /// Sends several text messages in one write to the socket, so that the server reads them at once.
  void SendTogether(const std::vector<std::string>& texts);
  Frame Read(std::chrono::milliseconds deadline = kDeadline);
  /// The next message as JSON; fails the test (and returns null) on anything else. `frame`, if given,
  /// gets the frame it came in (its data included).
  json ReadJson(std::chrono::milliseconds deadline = kDeadline, Frame* frame = nullptr);
  /// Reads (and drops) messages until the server closes or drops the connection.
  Frame ReadUntilEnd(std::chrono::milliseconds deadline = kDeadline);
  void Close();
  /// WebSocket pings received so far; Beast answers each, but only while a read is pending. Any thread.
  int Pings() const;

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct HttpResult {
  int status = 0;  ///< 0 if the server answered nothing before closing
  std::map<std::string, std::string> headers;  ///< names in lower case
  std::string body;
};

/// One request on a fresh connection; `target` goes on the wire exactly as given.
HttpResult HttpRequest(uint16_t port, std::string_view method, std::string_view target,
                       const std::map<std::string, std::string>& headers = {});

/// Whether a TCP connection to the port is accepted.
bool Connectable(uint16_t port);

/// A script that writes faster than it reads: a WebSocket peer made by hand on a blocking socket, whose
/// messages go out from a thread of their own while the caller reads (and answers pings).
class FloodingPeer {
 public:
  /// Connected and upgraded; null (and a test failure) otherwise. `receiveBuffer` as in ConnectOptions.
  static std::unique_ptr<FloodingPeer> Connect(uint16_t port, int receiveBuffer = 0);
  ~FloodingPeer();
  /// Sends every message without waiting for answers while reading every message that comes:
  /// `onMessage` gets each text message, those of a batch one by one (it may take its time) and returns true once the last it waits
  /// for has come. Returns the frame that ended the reading: kText when onMessage said so, else the
  /// close, the drop or the deadline. Once every message is out, `heartbeat` (if not empty) goes every
  /// 50 ms until the reading ends, as from a page that pings.
  Frame Flood(const std::vector<std::string>& messages, const std::function<bool(const std::string&)>& onMessage,
              const std::string& heartbeat = {}, std::chrono::milliseconds deadline = kDeadline);

 private:
  explicit FloodingPeer(int fd) : fd_(fd) {}
  int fd_;
  std::string leftover_;  // read past the upgrade's header
};

/// A TCP connection driven byte by byte, for what the WebSocket and HTTP libraries would refuse to send.
class RawClient {
 public:
  /// Connected; null (and a test failure) if the connection is refused.
  static std::unique_ptr<RawClient> Connect(uint16_t port);
  ~RawClient();
  /// False if the server has ended the connection.
  bool Send(std::string_view bytes);
  /// Sends a WebSocket upgrade request and reads the answer's header; true for 101. What came after the
  /// header is kept for ReadUntilClosed.
  bool Upgrade();
  /// Reads until the server ends the connection (true) or the deadline passes (false); `received` gets
  /// everything read.
  bool ReadUntilClosed(std::string* received = nullptr, std::chrono::milliseconds deadline = kDeadline);
  /// Reads until what has come holds `text` (or the connection ends); returns everything read.
  std::string ReadUntil(std::string_view text);

  /// The code of the first close frame among the (unmasked) server frames in `bytes`; 0 if none.
  static int CloseCode(std::string_view bytes);

 private:
  struct Impl;
  explicit RawClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Sends `raw` on a fresh connection and reads whatever comes back until the server closes it or the
/// deadline passes; `closed` says which.
std::string RawExchange(uint16_t port, std::string_view raw, bool* closed);

/// Connects newcomers until one gets its snapshot (a freed slot is noticed on the server's own time) and
/// returns it; null if none did before the deadline.
std::unique_ptr<WsClient> Newcomer(uint16_t port);

/// Entry objects as the protocol writes them.
json Entry(std::string_view name, const char* type, json value);

}  // namespace dsqx::testing

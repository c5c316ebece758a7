// One WebSocket connection to the table server, for one run of qx. Every call blocks on the caller's
// thread (qx has no other) and is bounded by the timeout given at construction. The Boost.Beast code
// lives in StreamClient.cpp and StreamConnect.cpp only (StreamClient.h), because it is slow to compile.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "qxcli/Protocol.h"

namespace qxcli {

/// Connecting failed, or the connection broke or went silent: qx exits with 1.
class ConnectionError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The server ended the connection with a close frame; what() says so with its code and reason.
class ServerClosed : public std::runtime_error {
 public:
  ServerClosed(int code, const std::string& reason);
  int code() const { return code_; }

 private:
  int code_;
};

/// SIGINT or SIGTERM arrived during a call of a client made with `interruptible`.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

class WebSocketClient {
 public:
  /// The connection's operations over one kind of stream (ws or wss), defined in ClientImpl.h.
  struct Impl;

  struct Options {
    std::chrono::milliseconds timeout{5000};
    /// Catch SIGINT and SIGTERM from construction on: a call that is waiting then closes the
    /// connection politely and throws Interrupted, and so does every later call.
    bool interruptible = false;
    /// Sent as "Authorization: Bearer TOKEN" with the upgrade when not empty.
    std::string token;
    /// wss: the certificates to trust (PEM), such as orvex-sim's self-signed one; empty trusts the
    /// system's authorities.
    std::string caFile;
  };

  /// `url` is the text the user gave, for messages.
  WebSocketClient(std::string url, Options options);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  /// Resolves, connects, for wss shakes hands over TLS (the server's certificate checked, for the URL's
  /// host), and upgrades. Throws ConnectionError (with what to check), UsageError (a --ca-file that
  /// cannot be read) or Interrupted.
  void Connect(const Url& url);
  /// Drops the connection, if there is one, and connects anew, as Connect.
  void Reconnect(const Url& url);
  /// Waits for `duration`; throws Interrupted when a signal ends the wait (interruptible clients). After
  /// a Connect only, whether it succeeded or not.
  void Sleep(std::chrono::steady_clock::duration duration);
  /// Sends one text message.
  void Send(const std::string& text);
  /// Now plus the timeout.
  std::chrono::steady_clock::time_point Deadline() const;
  /// The next text message. Waits until `deadline`, or without one as long as the connection lives
  /// (a silent server is then noticed with pings). Throws ServerClosed, ConnectionError, ProtocolError
  /// (a binary or oversized message) or Interrupted.
  std::string Receive(std::optional<std::chrono::steady_clock::time_point> deadline);
  /// Sends a close frame and waits, up to the timeout, for the server's. Never throws.
  void Close() noexcept;

 private:
  std::string url_;
  Options options_;
  std::unique_ptr<Impl> impl_;  // made by Connect, for the URL's scheme
};

}  // namespace qxcli

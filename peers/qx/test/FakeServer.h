// A WebSocket server for qx's tests that plays a scripted session with each connection, to make the
// server misbehave in ways the real one does not (malformed messages, close frames, silence).
// It listens on 127.0.0.1 on a free port and serves connections one at a time on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qxcli::testing {

class FakeServer {
 public:
  /// One upgraded connection; used on the server's thread only, inside a script.
  class Session {
   public:
    virtual ~Session() = default;
    virtual void Send(const std::string& text) = 0;
    virtual void SendBinary(const std::string& data) = 0;
    /// The next text message; throws std::runtime_error when the connection ends.
    virtual std::string Receive() = 0;
    /// Whether the peer has sent something not yet read (its close frame, say).
    virtual bool HasIncoming() = 0;
    /// Reads until the peer closes: the code of its close frame, or -1 if it left without one.
    virtual int AwaitClose() = 0;
    virtual void Close(int code, const std::string& reason) = 0;
    /// Ends the TCP connection without a close frame.
    virtual void Drop() = 0;
  };
  using Script = std::function<void(Session&)>;

  /// Upgrades every connection and runs `script` on it. An exception from the script ends the
  /// session only.
  explicit FakeServer(Script script);
  /// Answers every request with `httpStatus` and no upgrade.
  explicit FakeServer(int httpStatus);
  /// Stops.
  ~FakeServer();

  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  /// Stops accepting and waits for the current session's script to end. What scripts recorded may
  /// be read after this.
  void Stop();

 private:
  struct Impl;
  void Serve();

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qxcli::testing

// What WebSocketClient delegates to: the connection's operations, whichever stream carries it. The
// streams' code (StreamClient.h) stays out of every file that includes this one.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "WebSocketClient.h"

namespace qxcli {

struct WebSocketClient::Impl {
  virtual ~Impl() = default;
  virtual void Connect(const Url& url) = 0;
  // A new stream for the next Connect; whatever the last one was doing ends at once.
  virtual void Reset() = 0;
  virtual void Sleep(std::chrono::steady_clock::duration duration) = 0;
  virtual void Send(const std::string& text) = 0;
  virtual std::string Receive(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  virtual void Close() = 0;
};

namespace detail {

/// A connection over TLS (wss://) when `secure`, else over plain TCP; not connected yet.
std::unique_ptr<WebSocketClient::Impl> MakeImpl(bool secure, std::string url, WebSocketClient::Options options);

}  // namespace detail

}  // namespace qxcli

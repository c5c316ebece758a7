// The public connection: checks that there is one, and hands each call to it.
#include "WebSocketClient.h"

#include <utility>

#include "ClientImpl.h"

namespace qxcli {

WebSocketClient::WebSocketClient(std::string url, Options options) : url_(std::move(url)), options_(std::move(options)) {}

WebSocketClient::~WebSocketClient() { Close(); }

void WebSocketClient::Connect(const Url& url) {
  impl_ = detail::MakeImpl(url.secure, url_, options_);
  impl_->Connect(url);
}

void WebSocketClient::Reconnect(const Url& url) {
  if (!impl_) return Connect(url);
  impl_->Reset();
  impl_->Connect(url);
}

void WebSocketClient::Sleep(std::chrono::steady_clock::duration duration) {
  if (!impl_) throw ConnectionError("not connected to " + url_);
  impl_->Sleep(duration);
}

void WebSocketClient::Send(const std::string& text) {
  if (!impl_) throw ConnectionError("not connected to " + url_);
  impl_->Send(text);
}

std::chrono::steady_clock::time_point WebSocketClient::Deadline() const { return std::chrono::steady_clock::now() + options_.timeout; }

std::string WebSocketClient::Receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!impl_) throw ConnectionError("not connected to " + url_);
  return impl_->Receive(deadline);
}

void WebSocketClient::Close() noexcept {
  try {
    if (impl_) impl_->Close();
  } catch (...) {
    // Closing is a courtesy to the server; there is nothing to do if it fails.
  }
}

}  // namespace qxcli

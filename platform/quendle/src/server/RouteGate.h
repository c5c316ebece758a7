// The way back for the answers of the host's routes (ServerSettings::routes): an answer may come from any
// thread at any time, even after the server has stopped, so it reaches a connection's thread only
// through this gate, which Stop closes before the io_contexts go.
#pragma once

#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

namespace quendle::detail {

class RouteGate {
 public:
  /// Any thread: posts `handler` to `executor` unless the gate is closed (then `handler` is dropped here).
  template <class Executor, class Handler>
  void Post(const Executor& executor, Handler&& handler) {
    std::lock_guard lock(mutex_);
    if (open_) boost::asio::post(executor, std::forward<Handler>(handler));
  }
  /// Stop, once no network thread runs: nothing is posted from now on.
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;  // guards open_, and is held while a post reaches an io_context
  bool open_ = true;
};

}  // namespace quendle::detail

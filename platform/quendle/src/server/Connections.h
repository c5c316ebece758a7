// Connection tracking: every TCP connection the server holds, for the connection limit and for Stop, and
// those that are still pending. No sockets: a connection is what Connection says.
//
// A connection is pending until it has sent a complete request header: it must do so within
// requestTimeout (HttpConnection.h), and the oldest pending connection is closed when there are too many
// (maxPendingConnections) or no room is left (maxConnections), so that connections which never finish
// cannot keep a newcomer (the operator's page) out. A kept-alive HTTP connection is pending again
// between its requests; a peer never is.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quendle::detail {

/// A TCP connection the server knows about.
class Connection {
 public:
  virtual ~Connection() = default;
  /// Any thread: the server stops, or needs the room; the connection closes soon, on its own thread,
  /// and then leaves the tracking (Connections::Forget).
  virtual void Shutdown() = 0;

 private:
  friend class Connections;
  // Guarded by the tracking's mutex: whether the connection is in the pending list, and where.
  bool pending_ = false;
  std::list<std::weak_ptr<Connection>>::iterator pendingAt_;
};

class Connections {
 public:
  /// `allGone` runs, with the tracking's lock held, when the last connection leaves after Stop.
  Connections(std::size_t maxConnections, std::size_t maxPending, std::function<void()> allGone)
      : maxConnections_(maxConnections), maxPending_(maxPending), allGone_(std::move(allGone)) {}

  /// The acceptor, before it takes a new connection: whether there is room for it, made if need be by
  /// shutting the oldest pending connection down (which leaves once closed, on its own thread: until
  /// then the count may be one over). False: no room, and none pending to make it.
  bool MakeRoom();
  /// Any thread: a connection to count and to shut down at Stop, until Forget.
  void Track(const std::shared_ptr<Connection>& connection);
  void Forget(Connection& connection);
  /// Any thread: the connection has no complete request yet; the newest pending one, until
  /// RemovePending (once its request is read, or it ends). Pending twice counts once.
  void AddPending(const std::shared_ptr<Connection>& connection);
  void RemovePending(Connection& connection);

  /// From now on Stopping() is true: the connections open now, for the caller to shut down. None:
  /// every connection is gone already, and `allGone` will not run.
  std::vector<std::shared_ptr<Connection>> Stop();
  /// Any thread.
  bool Stopping() const { return stopping_; }

  std::size_t LiveCount() const;
  std::size_t PendingCount() const;

 private:
  const std::size_t maxConnections_;
  const std::size_t maxPending_;
  const std::function<void()> allGone_;
  std::atomic<bool> stopping_{false};
  // Guards the fields below and every connection's pending_ and pendingAt_.
  mutable std::mutex mutex_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
  std::list<std::weak_ptr<Connection>> pending_;  // oldest first
};

}  // namespace quendle::detail

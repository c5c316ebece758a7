/*
 * Keeps a map of live connections and a list of pending ones in order of arrival, both under one
 * mutex. They hold weak pointers, so being tracked does not keep a connection alive.
 */
#include "Connections.h"

namespace quendle::detail {

bool Connections::MakeRoom() {
  std::lock_guard lock(mutex_);
  if (live_.size() < maxConnections_ && pending_.size() < maxPending_) return true;
  while (!pending_.empty()) {
    auto oldest = pending_.front().lock();
    // Cleared because the pop invalidates pendingAt_: a later RemovePending then returns early
    // instead of erasing a stale iterator.
    if (oldest) oldest->pending_ = false;
    pending_.pop_front();
    if (oldest) {
      // mutex_ is held and not recursive, so Shutdown must not call Forget directly.
      oldest->Shutdown();
      return true;
    }
  }
  return false;
}

void Connections::Track(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  live_[connection.get()] = connection;
}

void Connections::Forget(Connection& connection) {
  std::lock_guard lock(mutex_);
  live_.erase(&connection);
  // Beast's own timers may still be pending for a while; once every connection is gone there is
  // nothing left worth running.
  if (stopping_ && live_.empty() && allGone_) allGone_();
}

void Connections::AddPending(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  if (connection->pending_) return;
  // List iterators survive changes to other nodes, so RemovePending needs no search.
  connection->pendingAt_ = pending_.insert(pending_.end(), connection);
  connection->pending_ = true;
}

void Connections::RemovePending(Connection& connection) {
  std::lock_guard lock(mutex_);
  if (!connection.pending_) return;
  pending_.erase(connection.pendingAt_);
  connection.pending_ = false;
}

std::vector<std::shared_ptr<Connection>> Connections::Stop() {
  std::vector<std::shared_ptr<Connection>> open;
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (const auto& [raw, weak] : live_) {
    // One already being destroyed cannot be locked and is left out.
    if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  return open;
}

std::size_t Connections::LiveCount() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

std::size_t Connections::PendingCount() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace quendle::detail

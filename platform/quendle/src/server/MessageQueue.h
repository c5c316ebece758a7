// What the server sends a peer, and a peer's queue of it. No I/O, no lock: the outbox guards the queue.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quendle::detail {

/// One message's text as it goes on the wire, serialized once and shared by every queue it is in (a
/// broadcast is in every peer's).
using Message = std::shared_ptr<const std::string>;

inline Message MakeMessage(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

/// A peer's queue of messages, first in first out. Unlike std::deque it holds nothing while empty, and it
/// gives back what a burst made it take once it has drained.
class MessageQueue {
 public:
  bool empty() const { return first_ == items_.size(); }
  std::size_t size() const { return items_.size() - first_; }
  const Message& front() const { return items_[first_]; }
  const Message& operator[](std::size_t i) const { return items_[first_ + i]; }
  const Message& back() const { return items_.back(); }
  /// What the queue holds room for, taken or not: bounded by what it holds once it has drained.
  std::size_t capacity() const { return items_.capacity(); }
  void push_back(Message message) { items_.push_back(std::move(message)); }
  void pop_back() {
    items_.pop_back();
    if (empty()) Reset();
  }
  void pop_front() {
    items_[first_++].reset();
    if (empty()) {
      Reset();
    } else if (first_ >= kKeep && first_ * 2 >= items_.size()) {
      // A queue that never drains must not grow by what it took: move the rest to the front.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(first_));
      first_ = 0;
    }
  }

  /// Room a drained queue keeps; a larger one is given back.
  static constexpr std::size_t kKeep = 8;

 private:
  void Reset() {
    first_ = 0;
    if (items_.capacity() > kKeep) {
      std::vector<Message>().swap(items_);
    } else {
      items_.clear();
    }
  }
  std::vector<Message> items_;
  std::size_t first_ = 0;  // items_ before it are taken
};

}  // namespace quendle::detail

#include "EventQueue.h"

#include <algorithm>
#include <utility>

namespace orvex::recorder::detail {
namespace {

int64_t Micros(auto time) { return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count(); }

struct ExtraBytes {
  std::size_t operator()(const WriteEvent& write) const {
    return write.value && write.value->IsString() ? write.value->GetString().size() : 0;
  }
  std::size_t operator()(const LogEvent& log) const { return log.text.size(); }
  std::size_t operator()(const quendle::PeerEvent& peer) const { return peer.role.size() + peer.address.size() + peer.detail.size(); }
  std::size_t operator()(const ORVEX_DriverStationRecord&) const { return 0; }
};

}  // namespace

Stamp Clock::Now() const {
  return Stamp{Micros(std::chrono::system_clock::now()), Micros(std::chrono::steady_clock::now())};
}

EventQueue::EventQueue(std::size_t maxEvents, std::size_t maxBytes, const Clock& clock)
    : maxEvents_(maxEvents), maxBytes_(maxBytes), clock_(clock) {
  events_.reserve(std::min(maxEvents, kKeptEvents));
}

std::size_t EventQueue::BytesOf(const Event& event) const { return sizeof(Event) + std::visit(ExtraBytes{}, event.what); }

bool EventQueue::Push(std::variant<WriteEvent, LogEvent, quendle::PeerEvent, ORVEX_DriverStationRecord> what) {
  Event event{{}, std::move(what)};
  const std::size_t bytes = BytesOf(event);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Stamped under the lock, so that times never go back in the order of the queue.
    event.at = clock_.Now();
    ++offered_;
    if (events_.size() >= maxEvents_ || bytes_ + bytes > maxBytes_) {
      if (!gap_) gap_ = Gap{0, event.at, event.at};
      ++gap_->events;
      gap_->to = event.at;
      return false;
    }
    wake = events_.empty();
    bytes_ += bytes;
    events_.push_back(std::move(event));
  }
  if (wake) pushed_.notify_one();
  return true;
}

void EventQueue::AddToGap(uint64_t events, Stamp from, Stamp to) {
  if (events == 0) return;
  std::lock_guard lock(mutex_);
  if (!gap_) {
    gap_ = Gap{0, from, to};
  } else {
    if (from.monoUs < gap_->from.monoUs) gap_->from = from;
    if (to.monoUs > gap_->to.monoUs) gap_->to = to;
  }
  gap_->events += events;
}

std::optional<Gap> EventQueue::Take(std::chrono::milliseconds gather, std::vector<Event>& events) {
  // Values and strings are released here, outside the lock, and so is the room of a burst.
  events.clear();
  if (events.capacity() > kKeptEvents) {
    std::vector<Event>().swap(events);
    events.reserve(std::min(maxEvents_, kKeptEvents));
  }
  std::unique_lock lock(mutex_);
  pushed_.wait(lock, [this] { return closed_ || !events_.empty() || gap_; });
  if (!closed_) pushed_.wait_for(lock, gather, [this] { return closed_; });
  events.swap(events_);
  bytes_ = 0;
  return std::exchange(gap_, std::nullopt);
}

uint64_t EventQueue::Offered() {
  std::lock_guard lock(mutex_);
  return offered_;
}

bool EventQueue::Closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void EventQueue::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  pushed_.notify_all();
}

}  // namespace orvex::recorder::detail

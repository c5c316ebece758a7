#include "EventQueue.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

namespace orvex::recorder::detail {
namespace {

int64_t Micros(auto time) { return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count(); }

int MakeTimer() {
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (timer < 0) throw std::system_error(errno, std::generic_category(), "the recorder's timer (timerfd_create)");
  return timer;
}

struct ExtraBytes {
  std::size_t operator()(const WriteEvent& write) const {
    return write.value && write.value->IsString() ? write.value->GetString().size() : 0;
  }
  std::size_t operator()(const LogEvent& log) const { return log.text.size(); }
  std::size_t operator()(const PeerChange& peer) const {
    return sizeof(quendle::PeerEvent) + peer->role.size() + peer->address.size() + peer->detail.size();
  }
  std::size_t operator()(const StationEvent&) const { return sizeof(ORVEX_DriverStationRecord); }
};

}  // namespace

Stamp Clock::Now() const {
  return Stamp{Micros(std::chrono::system_clock::now()), Micros(std::chrono::steady_clock::now())};
}

EventQueue::EventQueue(std::size_t maxEvents, std::size_t maxBytes, Turns turns, const Clock& clock)
    : maxEvents_(maxEvents),
      maxBytes_(maxBytes),
      turns_{std::min(turns.gather, turns.commitWithin), turns.commitWithin},
      clock_(clock),
      timer_(MakeTimer()) {
  events_.reserve(std::min(maxEvents, kKeptEvents));
}

EventQueue::~EventQueue() { ::close(timer_); }

void EventQueue::SetTurn(TimePoint at) {
  // A time of 0 would disarm the timer; any time past fires it at once.
  const int64_t ns = std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(), 1);
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
    // Only a bad argument fails: say it, and the turn comes with the next push or the close.
    std::fprintf(stderr, "orvex-sim: the recorder's timer could not be set: %s\n", std::strerror(errno));
  }
  turnSet_ = true;
}

void EventQueue::ScheduleTurn() {
  if (!turnSet_) {
    SetTurn(std::max(std::chrono::steady_clock::now() + turns_.gather, lastTurn_ + turns_.commitWithin));
  } else if (!hurried_ && (events_.size() >= maxEvents_ / 2 || bytes_ >= maxBytes_ / 2)) {
    SetTurn(std::chrono::steady_clock::now());
    hurried_ = true;
  }
}

std::size_t EventQueue::BytesOf(const Event& event) const { return sizeof(Event) + std::visit(ExtraBytes{}, event.what); }

bool EventQueue::Push(EventKind what) {
  Event event{{}, std::move(what)};
  const std::size_t bytes = BytesOf(event);
  {
    std::lock_guard lock(mutex_);
    // Stamped under the lock, so that times never go back in the order of the queue.
    event.at = clock_.Now();
    ++offered_;
    if (events_.size() >= maxEvents_ || bytes_ + bytes > maxBytes_) {
      if (!gap_) gap_ = Gap{0, event.at, event.at};
      ++gap_->events;
      gap_->to = event.at;
      ScheduleTurn();
      return false;
    }
    bytes_ += bytes;
    events_.push_back(std::move(event));
    ScheduleTurn();
  }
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
  ScheduleTurn();
}

std::optional<Gap> EventQueue::Take(std::vector<Event>& events) {
  // Values and strings are released here, outside the lock, and so is the room of a burst.
  events.clear();
  if (events.capacity() > kKeptEvents) {
    std::vector<Event>().swap(events);
    events.reserve(std::min(maxEvents_, kKeptEvents));
  }
  for (bool fired = false;; fired = true) {
    {
      std::lock_guard lock(mutex_);
      // A timer that fired with nothing queued (a close, or a turn brought forward after its events were
      // taken) is waited on again.
      if (closed_ || (fired && (!events_.empty() || gap_))) {
        events.swap(events_);
        bytes_ = 0;
        turnSet_ = hurried_ = false;
        lastTurn_ = std::chrono::steady_clock::now();
        return std::exchange(gap_, std::nullopt);
      }
    }
    // Blocks until the timer fires (a read fails only when interrupted: the timer is ours until the end).
    uint64_t expirations = 0;
    while (::read(timer_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
  }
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
  std::lock_guard lock(mutex_);
  closed_ = true;
  SetTurn(std::chrono::steady_clock::now());
}

}  // namespace orvex::recorder::detail

// The recorder's bounded queue: the threads that make events (writers of the table, the announcer of
// driver-station data, the network threads, the poster of a log line) push; the writer thread takes
// everything at once. A push never blocks beyond the queue's own short lock and never allocates once the
// queue is warm; when the queue is full the event is counted into a gap (how many, from when to when)
// instead of waiting for room. Warm means room for kKeptEvents: a turn with more (a burst: many peers
// connecting at once, a flood of writes) grows the room for that turn only, and Take gives it back once
// it is written, so that a burst does not stay resident.
//
// The writer wakes once per turn, not per event: the first event after a turn sets the turn's time on a
// timer (a timerfd, which wakes nobody when set) and later ones only join the queue, until the queue is
// half full, which brings the turn forward to now. The turn is due `gather` after that first event, but
// not sooner than `commitWithin` after the last turn began: a steady stream of events makes one turn per
// `commitWithin`, and no event waits longer than `commitWithin` for its turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvex/DriverStationRecord.h"
#include "quendle/Peer.h"
#include "quendle/Quendle.h"
#include "quendle/Server.h"

namespace orvex::recorder::detail {

/// When an event happened: the wall clock and the monotonic clock, in microseconds.
struct Stamp {
  int64_t wallUs = 0;
  int64_t monoUs = 0;  ///< since the monotonic clock's epoch; the writer makes it relative to the session
};

struct WriteEvent {
  QX_Entry entry = 0;
  std::shared_ptr<quendle::Value> value;
  quendle::Writer writer;
};
struct LogEvent {
  uint64_t line = 0;
  std::string text;
};

// The rare large events on the heap, so that every event in the queue is as small as a write: a push
// moves a few words, and the queue's bound in bytes counts events rather than the room for a record.
using StationEvent = std::unique_ptr<const ORVEX_DriverStationRecord>;
using PeerChange = std::unique_ptr<const quendle::PeerEvent>;
using EventKind = std::variant<WriteEvent, LogEvent, PeerChange, StationEvent>;

struct Event {
  Stamp at;
  EventKind what;
};

/// Events that could not be queued: how many, and the first and last of them.
struct Gap {
  uint64_t events = 0;
  Stamp from;
  Stamp to;
};


/// When the writer's turns come (see the top of this file); gather is at most commitWithin.
struct Turns {
  std::chrono::nanoseconds gather{0};
  std::chrono::nanoseconds commitWithin{0};
};

/// Pluggable clocks, for tests. They stamp the events; the turns are timed by the monotonic clock.
struct Clock {
  virtual ~Clock() = default;
  virtual Stamp Now() const;
};

class EventQueue {
 public:
  /// Room for events that the queue and the writer's vector each keep from one turn to the next.
  static constexpr std::size_t kKeptEvents = 256;

  /// At most `maxEvents` events and `maxBytes` bytes of their text and values wait at once. Throws
  /// std::system_error if the timer cannot be made.
  EventQueue(std::size_t maxEvents, std::size_t maxBytes, Turns turns, const Clock& clock);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  /// Any thread: stamps the event and queues it, or counts it into the gap. Returns whether it was queued.
  bool Push(EventKind what);

  /// The writer thread: waits for the next turn (something is queued or a gap is pending, and its time
  /// came) or for Close(), which ends the wait at once. Swaps the queued events, in the order they were
  /// pushed, into `events` (whose old contents are dropped; its room is kept for the next turn, up to
  /// kKeptEvents) and returns the gap that followed them: the queue was full, so every lost event came
  /// after every queued one.
  std::optional<Gap> Take(std::vector<Event>& events);

  /// Every event offered so far, queued or counted into a gap.
  uint64_t Offered();
  bool Closed();
  /// Ends every Take's wait; pushes go on being queued, and Take returns what is left without waiting.
  void Close();
  /// Counts `events` more into the gap, as if they had been dropped now (what a failed write lost).
  void AddToGap(uint64_t events, Stamp from, Stamp to);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  std::size_t BytesOf(const Event& event) const;
  // Under mutex_: the next turn is due at `at` (a time past: at once).
  void SetTurn(TimePoint at);
  // Under mutex_, after a push or a gap: sets the turn if none is set, or brings it forward once if the
  // queue is half full.
  void ScheduleTurn();

  const std::size_t maxEvents_;
  const std::size_t maxBytes_;
  const Turns turns_;
  const Clock& clock_;
  const int timer_;  // the timerfd of the writer's turns (CLOCK_MONOTONIC, absolute times)
  std::mutex mutex_;  // guards everything below
  bool turnSet_ = false;   // the timer holds the time of the coming turn (it may have fired already)
  bool hurried_ = false;   // the coming turn was brought forward: the queue was half full
  TimePoint lastTurn_{};   // when the last turn took the queue
  std::vector<Event> events_;
  std::size_t bytes_ = 0;
  std::optional<Gap> gap_;
  uint64_t offered_ = 0;
  bool closed_ = false;
};

}  // namespace orvex::recorder::detail

// The recorder's bounded queue: the threads that make events (writers of the table, the announcer of
// driver-station data, the network threads, the poster of a log line) push; the writer thread takes
// everything at once. A push never blocks beyond the queue's own short lock and never allocates once the
// queue is warm; when the queue is full the event is counted into a gap (how many, from when to when)
// instead of waiting for room. Warm means room for kKeptEvents: a turn with more (a burst: many peers
// connecting at once, a flood of writes) grows the room for that turn only, and Take gives it back once
// it is written, so that a burst does not stay resident (an event is about 0.6 KiB).
#pragma once

#include <chrono>
#include <condition_variable>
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

struct Event {
  Stamp at;
  std::variant<WriteEvent, LogEvent, quendle::PeerEvent, ORVEX_DriverStationRecord> what;
};

/// Events that could not be queued: how many, and the first and last of them.
struct Gap {
  uint64_t events = 0;
  Stamp from;
  Stamp to;
};


/// Pluggable clocks, for tests.
struct Clock {
  virtual ~Clock() = default;
  virtual Stamp Now() const;
};

class EventQueue {
 public:
  /// Room for events that the queue and the writer's vector each keep from one turn to the next.
  static constexpr std::size_t kKeptEvents = 256;

  /// At most `maxEvents` events and `maxBytes` bytes of their text and values wait at once.
  EventQueue(std::size_t maxEvents, std::size_t maxBytes, const Clock& clock);

  /// Any thread: stamps the event and queues it, or counts it into the gap. Returns whether it was queued.
  bool Push(std::variant<WriteEvent, LogEvent, quendle::PeerEvent, ORVEX_DriverStationRecord> what);

  /// The writer thread: waits until something is queued (or a gap is pending) or Close() is called, then
  /// until `gather` after that, so that one transaction takes what came meanwhile (Close ends the wait
  /// at once). Swaps the queued events, in the order they were pushed, into `events` (whose old contents
  /// are dropped; its room is kept for the next turn, up to kKeptEvents) and returns the gap that followed
  /// them: the queue was full, so every lost event came after every queued one.
  std::optional<Gap> Take(std::chrono::milliseconds gather, std::vector<Event>& events);

  /// Every event offered so far, queued or counted into a gap.
  uint64_t Offered();
  bool Closed();
  /// Ends every Take's wait; pushes go on being queued, and Take returns what is left without waiting.
  void Close();
  /// Counts `events` more into the gap, as if they had been dropped now (what a failed write lost).
  void AddToGap(uint64_t events, Stamp from, Stamp to);

 private:
  std::size_t BytesOf(const Event& event) const;

  const std::size_t maxEvents_;
  const std::size_t maxBytes_;
  const Clock& clock_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable pushed_;
  std::vector<Event> events_;
  std::size_t bytes_ = 0;
  std::optional<Gap> gap_;
  uint64_t offered_ = 0;
  bool closed_ = false;
};

}  // namespace orvex::recorder::detail

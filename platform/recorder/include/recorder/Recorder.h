// The recorder: every session of orvex-sim, from start to stop, in a SQLite file of its own
// (docs/recording.md): every write of every entry with who made it, every line of the message log, the
// table server's peers, and every announced change of the driver-station record.
//
// Threads. The events come from whoever makes them: a table write on the writing thread (under the store's
// lock, quendle/Peer.h's ChangeObserver), a log line on the posting thread, a driver-station change on the
// announcing thread (under the record's lock; a change of the match time alone only at its step,
// `matchTimeStepMs`), a peer event on a network thread. Each only stamps the event and puts it in a
// bounded queue (EventQueue); when the queue is full the event is counted into a gap instead, so that
// nothing waits for the disk. One writer thread of the recorder's own takes the queue and writes it in one
// transaction, at least every `commitWithin`; it wakes once per transaction (the first event after one
// sets a timer for the next). A write that fails (a full disk, a folder gone) is rolled back, said once on
// stderr, and counted into a gap; the recorder tries again with the next events, and says so when writing
// works again.
//
// Crash safety. The file is in WAL mode with synchronous=NORMAL: a committed transaction is in the WAL
// file, written, before the commit returns, so that a process killed at any moment (SIGKILL) loses no
// committed event and leaves a file that passes PRAGMA integrity_check; only a power loss could take the
// last transactions. So a kill loses at most the events of the last `commitWithin` and the write then in
// progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quendle/Quendle.h"
#include "quendle/Server.h"

namespace orvex::recorder {

namespace detail {
struct Clock;
}

struct RecorderSettings {
  /// The folder of session files (SessionFolder); created if missing.
  std::string dir;
  /// Before the new session's file is made, the oldest sessions are deleted until at most
  /// keepSessions - 1 are left and they hold at most keepBytes.
  std::size_t keepSessions = 50;
  uint64_t keepBytes = uint64_t{1} << 30;
  /// The longest an event waits in the queue before its transaction begins: a steady stream of events
  /// makes one transaction per commitWithin, each holding what came meanwhile. Each transaction costs
  /// some pages of the WAL and a wake of the writer whatever it holds; 100 ms leaves a kill most of 200 ms
  /// to find its last events written.
  std::chrono::milliseconds commitWithin{100};
  /// After a quiet spell, how long the first event waits for those that follow it (what one change sets
  /// off: the robot's view, the log line, the panel), so that they share one transaction. At most
  /// commitWithin.
  std::chrono::milliseconds gather{20};
  /// The driver-station record's match time alone is recorded when it enters another step of this many
  /// ms (the step at which the robot program publishes it); every other change of the record is recorded
  /// at once, with the exact match time of its moment. Not above 0: every tick of the match time.
  double matchTimeStepMs = 100;
  /// The queue's bounds: past either, events are counted into a gap.
  std::size_t maxQueuedEvents = 100000;
  std::size_t maxQueuedBytes = std::size_t{32} << 20;
  /// The host's version, for the session row.
  std::string version;
  /// Most bytes the session's file may grow to; 0: no bound. Past it, writes fail as on a full disk.
  uint64_t maxFileBytes = 0;
  /// Whether to observe the driver-station record (liborvex has one observer: one recorder at a time).
  bool observeDriverStation = true;
};

class Recorder {
 public:
  /// Prunes the folder, creates this session's file and starts observing `instance` (its writes and its
  /// log) and the driver-station record. Throws std::runtime_error saying what failed (a folder that cannot
  /// be made or written, a file that cannot be created). `clock` is for tests; it must outlive the recorder.
  static std::unique_ptr<Recorder> Start(quendle::QuendleInstance instance, RecorderSettings settings,
                                         const detail::Clock* clock = nullptr);
  ~Recorder();  ///< Stop()
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const std::string& sessionId() const;
  const std::string& path() const;

  /// Any thread: a peer event of the table server.
  void OnPeerEvent(quendle::PeerEvent event);
  /// Any thread: waits until every event queued before the call is committed (or counted into a gap).
  /// False if that takes longer than `timeout`.
  bool WaitCommitted(std::chrono::milliseconds timeout);
  /// Stops observing, writes what is queued, marks the session ended and closes the file. Safe twice.
  void Stop();

  struct Impl;

 private:
  explicit Recorder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::recorder

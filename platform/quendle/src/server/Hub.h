// The peers of a server and what goes to all of them: who is a peer, the snapshot each one is sent in
// pieces, peer writes with their broadcast, flushed local changes and log lines, and the count of
// consoles with the host's action when the last one is lost. No sockets: a peer is what HubPeer says.
//
// Order. Every peer must see updates in the order the store applied them. A peer's write and its
// broadcast happen together under the hub's lock, and a flush's broadcast holds it too and reads the
// entries' values afresh when it runs on the core's strand, so a flush taken before a peer's write can
// never overwrite that write at the peers. Messages go into each peer's own queue at once (under its
// outbox's lock), so the order of the queue is the order of the broadcasts. A snapshot is read in pieces
// (in name order), each read and queued under the hub's lock too: a piece holds values no older than any
// update queued before it, and every update queued after it is newer, so a peer that applies pieces and
// updates in order holds the table. Updates may come between pieces; a new entry whose name the pieces
// have passed arrives as one.
//
// Names. Every name a peer is sent is one it can write back to the same entry (UTF-8, within
// maxNameBytes). The host may create others (the store takes any bytes but NUL, of any length): such an
// entry is left out of every snapshot and update, and named once through the settings' log hook.
//
// Consoles. The console count is kept under the hub's lock; the peer whose loss drops it to zero runs the
// host's loss action on its thread, as peer writes made and broadcast under that lock like a peer's own:
// onConsoleLoss's writes, then those added with AddConsoleLossWrites (quendle/Peer.h). Those last are
// values that must not outlive the console that drove them, so the loss of any console, the last or
// not, also makes the added writes of the entries that it was the last console to write.
//
// Periods. A peer may ask for the updates of the entries under a prefix at most once per period (the
// "period" message). Once its snapshot is queued, such an entry's update is held in the peer's own map
// (its latest value only) and goes out with the next release of its prefix's rule: the first value held
// for a rule starts its period, and at the period's end everything held for that rule goes in one
// update, so that one entry reaches the peer at most once a period. Releases run on the core's strand
// (ReleaseDue, from a timer the core sets at the hub's request). Held values are the table's own values
// (shared, not copied), at most one per entry name. The peer's own write, and a change of its periods,
// send what is held for those names at once, so that nothing older ever follows something newer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Liveness.h"
#include "MessageQueue.h"
#include "Protocol.h"
#include "quendle/Peer.h"
#include "quendle/Server.h"

namespace quendle::detail {

/// What the hub needs of a peer.
class HubPeer {
 public:
  /// How a message's writing is to start, once the peer's outbox takes it.
  enum class Delivery {
    kPosted,     ///< once the current handler of the peer's thread is over
    kBroadcast,  ///< at once if this thread runs the peer, else by waking its thread
    kOwnAnswer,  ///< it answers the peer's own message, from its handler: with the peer's next read
  };
  /// Any thread (the hub's lock held, unless the peer's thread answers on its own).
  virtual void Deliver(const Message& message, Delivery how) = 0;
  /// Any thread (the hub's lock held): whether the calling thread runs the peer, so that a broadcast
  /// writes to it at once.
  virtual bool RunsHere() = 0;
  /// Any thread, the hub's lock held: the hub has let it go to make room for a newcomer; it closes on
  /// its own thread.
  virtual void Evict() = 0;
  /// The hub's number for the peer (PeerEvent::peer) once it joined; 0 before. The peer's thread.
  uint64_t number() const { return number_; }

 protected:
  ~HubPeer() = default;
  /// The peer's thread: it sent something at `at` (read by the hub when it must choose whom to evict).
  void NoteHeard(std::chrono::steady_clock::time_point at) {
    heardAt_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  /// The last piece of the snapshot is queued: written on the peer's thread under the hub's lock, so
  /// that the peer's thread may read it without.
  bool SnapshotDone() const { return snapshotDone_; }

 private:
  friend class Hub;
  using Clock = std::chrono::steady_clock;
  struct PeriodRule {
    std::string prefix;
    std::chrono::milliseconds period;
    std::optional<Clock::time_point> due;  // when what is held for this rule goes; none while nothing is
  };
  struct Held {
    QX_Entry entry;
    std::shared_ptr<Value> value;
    std::size_t rule;  // index into periods_
  };
  // All under the hub's lock.
  std::string snapshotAfter_;  // the last name the snapshot's pieces have looked at
  bool snapshotDone_ = false;
  std::atomic<std::chrono::steady_clock::rep> heardAt_{0};
  // Under the hub's lock: a peer of the hub (Join, until Leave or Evict), and counted as a console.
  bool member_ = false;
  bool counted_ = false;
  std::vector<PeriodRule> periods_;  // at most Hub::kMaxPeriods, in the order first asked for
  std::map<std::string, Held, std::less<>> held_;  // by entry name: the latest value not yet sent
  uint64_t number_ = 0;  // written once, by Join, on the peer's thread
};

class Hub {
 public:
  /// Takes the names of the instance's console-loss writes (AddConsoleLossWrites) as they are now.
  /// `stalls`: the server's own, which do not count as a viewer's silence when one must make room.
  Hub(QuendleInstance instance, const ServerSettings& settings, const HostStalls& stalls);

  /// The peer's thread, once its upgrade is answered: it becomes a peer with the next number, the host is
  /// told (a connect from `address`), and the first piece of its snapshot is queued. With maxPeers
  /// already, the viewer (a peer that is not a console) silent the longest makes room, if it has been
  /// silent for half the viewers' idle timeout at least (pinged, and no answer yet), counted from the
  /// server's own last stall at the earliest; false if there is none.
  bool Join(const std::shared_ptr<HubPeer>& peer, const std::string& address);
  /// Any thread: tells the host of a peer's event (ServerSettings::onPeerEvent), if it asked.
  void Tell(PeerEvent event) const;
  /// The peer's thread: it is no peer any more (nothing if it never was one).
  void Leave(HubPeer& peer);
  /// The peer's thread: queues the next piece of its snapshot, unless the last one is queued.
  void QueueNextPiece(HubPeer& peer);
  /// The peer's thread, from within its handler of `message`, a valid set: the peer write, its broadcast
  /// to every peer, and the answer to `from` (an error, or the ack if it asked for one).
  void Set(HubPeer& from, const PeerMessage& message);
  /// The peer's thread: `from` became a console, or is one no more; losing the last one runs the host's
  /// onConsoleLoss writes.
  void CountConsole(HubPeer& from, bool console);

  using Clock = std::chrono::steady_clock;
  /// How many prefixes a peer may give periods for.
  static constexpr std::size_t kMaxPeriods = 32;
  /// The core, before it accepts a peer: how the hub asks for ReleaseDue to run on the core's strand at
  /// a time. Called from any thread, with the hub's lock held.
  void SetReleaseScheduler(std::function<void(Clock::time_point)> schedule) { scheduleRelease_ = std::move(schedule); }
  /// The peer's thread, from within its handler: the updates of entries whose names begin with `prefix`
  /// (the longest prefix of a name decides) go to `from` at most once per `period`; 0 sends them at once.
  /// What is held for `from` goes first. False, changing nothing, for a new prefix past kMaxPeriods.
  bool SetPeriod(HubPeer& from, std::string prefix, std::chrono::milliseconds period);
  /// The core's strand: every peer is sent what is held for its rules whose period has ended by `now`;
  /// returns when the next period ends, if any is running.
  std::optional<Clock::time_point> ReleaseDue(Clock::time_point now);

  /// A flush as its thread took it: `changes` with a null value where the entry was written again
  /// before it was handed over, and the counts of peer writes and pieces taken before the values were
  /// looked at again.
  struct TakenFlush {
    std::vector<EntryInfo> changes;
    uint64_t peerWritesSeen = 0;
    uint64_t piecesSeen = 0;
  };
  /// The flushing thread: whether any peer may need a flush (a glance, without the lock).
  bool HasPeers() const { return peerCount_ > 0; }
  /// The flushing thread: copies what it is given; no JSON is built there.
  TakenFlush TakeFlush(const std::vector<EntryInfo>& changes) const;
  /// The core's strand: the flush's update to every peer.
  void BroadcastFlush(TakenFlush& flush);
  /// The core's strand: a new line of the message log to every peer that has its snapshot.
  void BroadcastLog(const LogLine& line);
  /// Before the first peer: lines up to `seq` were posted before the server listened.
  void LogPostedUpTo(uint64_t seq);
  /// Stop, once no network thread runs: forgets every peer.
  void Clear();

 private:
  // With mutex_ held.
  // In the peers' order, as a single-threaded broker would: this thread writes to each of its own peers
  // as it reaches it, and wakes the threads of the others (each once, however many of its peers are
  // due). `from`, the peer whose message this answers (called from its handler, on its thread), starts
  // its writing with the read that follows, so that its answers join the same write.
  void BroadcastLocked(const Message& message, HubPeer* from = nullptr);
  // Calls visit(peer) for every peer once, in the order a broadcast from this thread reaches them: the
  // first peer this thread runs other than `from`, so that one is written to with nothing before it;
  // then the peers of the other threads, whose threads wake now and write while this one goes on; then
  // this thread's other peers and `from`, each written to at once. In the order they came otherwise.
  template <class Visit>
  void ForEachInBroadcastOrderLocked(const HubPeer* from, Visit&& visit);
  // Right after the store applied it: a peer's write (or the host's) to every peer.
  void BroadcastPeerWriteLocked(const std::string& name, const std::shared_ptr<Value>& value, HubPeer* from);
  // An update of `entries` to every peer, held for those that asked for a period for some of them.
  void BroadcastUpdateLocked(const std::vector<EntryInfo>& entries, HubPeer* from);
  // The peer's rule for `name`, the one with the longest prefix, or none.
  static std::optional<std::size_t> RuleOf(const HubPeer& peer, std::string_view name);
  // Sends `peer` what is held for it: all of it, or only what is held for rules due by `now`.
  void ReleaseLocked(HubPeer& peer, std::optional<Clock::time_point> now, HubPeer::Delivery how);
  // A rule's period runs until `at`: the core is asked to release then, unless it will sooner.
  void ScheduleLocked(Clock::time_point at);
  // On the thread of `from`, the peer that lost the last console: the host's writes for a lost console.
  void ApplyConsoleLossLocked(HubPeer& from);
  // On the thread of `from`, a console lost while others remain: the added writes of the entries that it
  // was the last console to write.
  void UndoConsoleWritesLocked(HubPeer& from);
  // A host's write for a lost console, made and broadcast; refused ones are reported on stderr.
  void MakeLossWriteLocked(const EntryWrite& write, HubPeer& from);
  // Reads the snapshot's next piece from the table and queues it; the log's history follows the last.
  void QueuePieceLocked(HubPeer& peer);
  // The "log" message of the history for a new peer, or null if it is empty.
  Message LogHistoryLocked() const;
  // One line of the server's own, through the settings' hook.
  void Log(const std::string& line) const;
  // Whether a peer may be sent the entry `name`; if not, reports it (once for each name).
  bool SendableLocked(const std::string& name);
  // Takes out of `entries` those no peer may be sent.
  void LeaveOutUnsendableLocked(std::vector<EntryInfo>& entries);

  const QuendleInstance instance_;
  const ServerSettings& settings_;
  const HostStalls& stalls_;
  // Guards the fields below but the atomics, and holds a peer's write together with its broadcast, and a
  // flush's broadcast (see the top of this file). Lock order: the hub's mutex, then a peer's outbox's.
  std::mutex mutex_;
  std::vector<std::shared_ptr<HubPeer>> peers_;  // accepted, open peers, in the order they came
  std::atomic<std::size_t> peerCount_{0};        // peers_.size(), for the flushing thread's glance
  std::size_t consoles_ = 0;  // open peers whose role is console
  std::unordered_set<const HubPeer*> consolePeers_;  // the peers counted in consoles_
  // Names of the added console-loss writes (when the hub was made), each with the console that wrote it
  // last, if one did and is not lost yet.
  std::unordered_map<std::string, const HubPeer*> guardedWriters_;
  uint64_t lastNumber_ = 0;   // the number of the peer that joined last
  uint64_t logSent_ = 0;      // seq of the last log line broadcast, or posted before we listened
  // Peer writes broadcast so far and snapshot pieces read so far (written under mutex_, read anywhere),
  // and the count when each name was last written by a peer: a flush's broadcast tells from them whether
  // the values it took may still go out as they are.
  std::atomic<uint64_t> peerWrites_{0};
  std::atomic<uint64_t> piecesRead_{0};
  std::unordered_map<std::string, uint64_t> peerWrittenAt_;
  // Names of entries left out for their names that have been reported, up to kReportedNames.
  static constexpr std::size_t kReportedNames = 100;
  std::unordered_set<std::string> reported_;
  std::size_t pacedPeers_ = 0;                 // peers with a period rule: while none, nothing is held
  std::optional<Clock::time_point> releaseAt_;  // the release the core has been asked for
  std::function<void(Clock::time_point)> scheduleRelease_;
};

}  // namespace quendle::detail

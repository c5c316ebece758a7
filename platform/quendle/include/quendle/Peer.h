// The peer side of a Quendle instance: how remote peers' writes enter the store and how flushed local
// changes leave it. The network server (quendle/Server.h) is built on these; tests and benchmarks use
// them to act as a peer and to observe exactly what a flush delivers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quendle/Quendle.h"

namespace quendle {

enum class PeerWriteStatus {
  kOk,
  kBadName,        ///< empty, or contains NUL
  kBadValue,       ///< empty or unassigned value
  kEntryLimit,     ///< a new entry beyond QuendleInstance::Settings::maxEntries
  kBusy,           ///< more than maxQueuedNotifications undelivered notifications
  kStopped,        ///< the instance was stopped
  kWrongType,      ///< the entry holds a value of another type, and the write did not ask to retype it
  kReadOnly,       ///< the name is under a prefix given to SetPeerReadOnly
  kTableFull,      ///< the table would hold more than QuendleInstance::Settings::maxTableBytes
};

struct PeerWriteResult {
  PeerWriteStatus status = PeerWriteStatus::kOk;
  std::string message = {};  ///< what was wrong, for the peer; empty when ok
  /// When ok, the value as stored, for telling peers: an empty array takes the entry's array type.
  std::shared_ptr<Value> stored = nullptr;
  bool ok() const { return status == PeerWriteStatus::kOk; }
};

struct PeerWriteOptions {
  /// Store the value even if the entry holds a value of another type (the entry takes the new type).
  bool retype = false;
  /// The host's own write, made as a peer's so that listeners and peers take it as one (the server's
  /// writes for a lost console): never refused for what peers can fill (kBusy, kEntryLimit, kTableFull).
  bool fromHost = false;
  /// The peer that sent the write, as whoever forwards it numbers its peers (the network server: 1, 2, ...);
  /// change observers see it. 0: not said.
  uint64_t peer = 0;
};

/// A remote peer's write: stores `value` under `fullName` (creating the entry if needed) and queues
/// QX_NOTIFY_NEW / QX_NOTIFY_UPDATE notifications. A value of another type than the entry's is refused
/// (kWrongType) unless `options.retype`; a name under a read-only prefix is refused (kReadOnly). An empty
/// array takes the array type the entry holds, of whatever element type it was made; to an entry that
/// holds no array (no value, or another type with `options.retype`) it is refused (kWrongType), unless
/// `options.fromHost`, since on the wire an empty array has no element type. Refused
/// writes change nothing. A peer write is not pending for the flush: whoever received it from the peer
/// forwards it. It also takes the entry out of the pending set, since an unflushed local value it
/// overwrites is no longer current. A write that would grow the table past maxTableBytes is refused
/// (kTableFull), unless `options.fromHost`. Throws std::invalid_argument for an instance handle that names nothing.
QUENDLE_API PeerWriteResult PeerWrite(QuendleInstance instance, std::string_view fullName,
                                      std::shared_ptr<Value> value, PeerWriteOptions options = {});

/// One peer write the host makes: a server's for a lost console (ServerSettings::onConsoleLoss).
struct EntryWrite {
  std::string name;
  std::shared_ptr<Value> value;
};

/// Adds writes for the network server (quendle/Server.h) to make when the last console is lost, after its
/// settings' own (ServerSettings::onConsoleLoss), whatever those are: for code that publishes entries whose
/// values must not outlive the console that drives them (a joystick held forward), without knowing the
/// host's server. They are also made for one console lost while others remain, for the entries it was the
/// last console to write (names added before the server started). Made as the host's peer writes. A write
/// of a name added before replaces that one where it stands; a write without a name or a value is
/// std::invalid_argument (nothing is added then). Throws std::invalid_argument for an instance handle that
/// names nothing.
QUENDLE_API void AddConsoleLossWrites(QuendleInstance instance, std::vector<EntryWrite> writes);
/// The writes added so far, in order.
QUENDLE_API std::vector<EntryWrite> GetConsoleLossWrites(QuendleInstance instance);

/// One piece of the table, read in name order: see GetEntryPiece.
struct EntryPiece {
  std::vector<EntryInfo> entries;  ///< the entries with a value, sorted by name
  std::string last;                ///< the last name looked at: the next piece starts after it
  bool done = false;               ///< no entry sorts after `last`
};

/// The entries whose full names sort after `after` (from the first for ""): a read of a large table in
/// pieces, each of which holds the store's lock only for its own entries. A piece looks at entries until
/// their names and values (counted as for maxTableBytes) reach `maxBytes`, at least one, so that a large
/// entry makes a piece of its own; entries without a value are looked at and left out, so a piece may be
/// empty and not done. Throws std::invalid_argument for an instance handle that names nothing.
QUENDLE_API EntryPiece GetEntryPiece(QuendleInstance instance, std::string_view after, std::size_t maxBytes);

/// From now on, PeerWrite refuses every name that starts with one of `prefixes` (kReadOnly): entries the
/// host publishes for peers to read. Replaces the instance's earlier list; empty (the start) refuses none.
/// Local writes are never affected. Throws std::invalid_argument for an instance handle that names
/// nothing, or an empty prefix.
QUENDLE_API void SetPeerReadOnly(QuendleInstance instance, std::vector<std::string> prefixes);

/// Receives flushed local changes. OnFlush runs on the thread that flushed (a caller of Flush() or the
/// periodic flush thread), one batch at a time, in the order the batches were taken. It must not call
/// Flush(), AddFlushReceiver or RemoveFlushReceiver; other calls into the library are fine. An exception
/// it throws is reported on stderr; the other receivers still get the batch.
class FlushReceiver {
 public:
  virtual ~FlushReceiver() = default;
  /// The entries whose value changed by local writes since the last flush, each once with its latest
  /// value, in the order they were first changed. Never empty.
  virtual void OnFlush(const std::vector<EntryInfo>& changes) = 0;
};

/// The receiver must stay alive until RemoveFlushReceiver returns; after that it is never called again.
QUENDLE_API void AddFlushReceiver(QuendleInstance instance, FlushReceiver* receiver);
QUENDLE_API void RemoveFlushReceiver(QuendleInstance instance, FlushReceiver* receiver);

/// Receives each line posted to an instance's message log (QuendleInstance::PostLog). OnLog runs on the
/// posting thread, one line at a time, in the order of `seq`. It must not call PostLog, AddLogReceiver or
/// RemoveLogReceiver; other calls into the library are fine. An exception it throws is reported on
/// stderr; the other receivers still get the line.
class LogReceiver {
 public:
  virtual ~LogReceiver() = default;
  virtual void OnLog(const LogLine& line) = 0;
};

/// The receiver gets every line posted after this returns; the result is the seq of the last line
/// posted before (0 if none), so that the receiver can tell which lines of GetLog() it will never be
/// handed. It must stay alive until RemoveLogReceiver returns; after that it is never called again.
QUENDLE_API uint64_t AddLogReceiver(QuendleInstance instance, LogReceiver* receiver);
QUENDLE_API void RemoveLogReceiver(QuendleInstance instance, LogReceiver* receiver);

/// Who made a write, as change observers see it.
struct Writer {
  enum class Kind : uint8_t {
    kLocal,  ///< this process's code (Set*, ForceSet*, SetValue, CompareAndSet); `name` is its scope's
    kPeer,   ///< a remote peer's write (PeerWrite); `peer` is PeerWriteOptions::peer
    kHost,   ///< the host's own write made as a peer's (PeerWriteOptions::fromHost); `name` is its scope's
  };
  Kind kind = Kind::kLocal;
  uint64_t peer = 0;
  /// The LocalWriterScope in force on the writing thread (or of the listener whose callback wrote); null if
  /// none. Kept for the life of the process, so an observer may hold the pointer.
  const std::string* name = nullptr;
};

/// One write the store has applied.
struct AppliedWrite {
  QX_Entry entry = 0;
  std::string_view name;          ///< the entry's full name; valid during the call only
  const std::shared_ptr<Value>& value;  ///< the value stored (never empty); an observer may keep a copy
  Writer writer;
};

/// Sees every write the store applies, local and peer, in the order applied (a refused write is not
/// seen). OnWrite runs on the writing thread with the store's lock held, so that the order it sees is the
/// table's: it must return quickly (copy and queue) and must not call into this library. An exception it
/// throws is reported on stderr; the write stands.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void OnWrite(const AppliedWrite& write) = 0;
};

/// The observer sees every write applied after this returns. It must stay alive until
/// RemoveChangeObserver returns; after that it is never called again.
QUENDLE_API void AddChangeObserver(QuendleInstance instance, ChangeObserver* observer);
QUENDLE_API void RemoveChangeObserver(QuendleInstance instance, ChangeObserver* observer);

}  // namespace quendle

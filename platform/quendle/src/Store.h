// The state of one instance: entries, listeners, the notification queue, the pending set and the two
// threads. Instances are allocated once and never destroyed, so a late thread (a plug-in's static
// object during process exit) always finds valid state, only stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quendle/Peer.h"
#include "quendle/Quendle.h"

namespace quendle::detail {

// Handles: the instance number (1..255) in the top 8 bits, a 1-based index in the low 24 bits.
// An instance handle is the instance number alone.
inline constexpr unsigned kIndexBits = 24;
inline constexpr uint32_t kIndexMask = (uint32_t{1} << kIndexBits) - 1;
inline constexpr uint32_t kMaxInstances = 255;

inline uint32_t InstanceOf(uint32_t handle) { return handle >> kIndexBits; }
inline uint32_t IndexOf(uint32_t handle) { return (handle & kIndexMask) - 1; }

// What a value counts toward the table's size (Value::Bytes); nothing for no value.
inline std::size_t ValueBytes(const Value* value) { return value ? value->Bytes() : 0; }

// The name of the part of the process that makes the calling thread's local writes (LocalWriterScope),
// or null. Thread-local; names are interned for the life of the process.
const std::string* CurrentWriter();
void SetCurrentWriter(const std::string* name);
const std::string* InternWriterName(std::string_view name);

class Instance {
 public:
  using Callback = QuendleEntry::ListenerCallback;

  // The instance of this handle, or null if there is none.
  static Instance* Find(QX_Inst handle);
  // The instance that an entry or listener handle belongs to, or null.
  static Instance* FindOwner(uint32_t handle) { return Find(InstanceOf(handle)); }
  // Allocates, starts and publishes a new instance.
  static QX_Inst Create(const QuendleInstance::Settings& settings);

  QX_Inst handle() const { return number_; }
  const QuendleInstance::Settings& settings() const { return settings_; }

  QX_Entry GetEntry(std::string_view fullName);
  QX_Entry FindEntry(std::string_view fullName) const;
  std::vector<EntryInfo> GetEntryInfo(std::string_view prefix) const;
  EntryPiece GetEntryPiece(std::string_view after, std::size_t maxBytes) const;

  // Reads of an entry handle that is not of this instance give "" and null.
  std::string GetName(QX_Entry entry) const;
  std::shared_ptr<Value> GetValue(QX_Entry entry) const;

  // Throws std::invalid_argument for a handle that is not of this instance. With `expected`, the write
  // is made only while the entry holds a value equal to it (no value counts as unassigned).
  bool LocalWrite(QX_Entry entry, std::shared_ptr<Value> value, bool force, const Value* expected = nullptr);
  PeerWriteResult PeerWrite(std::string_view fullName, std::shared_ptr<Value> value, PeerWriteOptions options);
  void SetPeerReadOnly(std::vector<std::string> prefixes);
  void AddConsoleLossWrites(std::vector<EntryWrite> writes);
  std::vector<EntryWrite> GetConsoleLossWrites() const;

  QX_Listener AddListener(QX_Entry entry, Callback callback, unsigned int flags);
  void RemoveListener(QX_Listener listener);

  void Flush();
  void AddFlushReceiver(FlushReceiver* receiver);
  void RemoveFlushReceiver(FlushReceiver* receiver);

  void PostLog(std::string_view text);
  std::vector<LogLine> GetLog() const;
  void AddChangeObserver(ChangeObserver* observer);
  void RemoveChangeObserver(ChangeObserver* observer);

  uint64_t AddLogReceiver(LogReceiver* receiver);
  void RemoveLogReceiver(LogReceiver* receiver);

  void Stop();

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<Value> value;  // null until the entry has a value
    std::vector<QX_Listener> listeners;
    bool pending = false;  // a local write since the last flush; its index is in pendingOrder_
  };
  struct Listener {
    uint32_t entryIndex;
    unsigned int flags;
    std::shared_ptr<const Callback> callback;  // shared with a dispatch in progress
    const std::string* writer;                 // the LocalWriterScope in force when it was registered
  };

  Instance(uint32_t number, const QuendleInstance::Settings& settings);
  void Start();
  void DispatchLoop();
  void FlushLoop();
  void ThreadEnded();
  // Sets flushTimer_ to fire once after `delay` (zero: disarmed). Called with storeMutex_ held.
  void SetFlushTimer(std::chrono::nanoseconds delay);

  Entry* EntryAt(QX_Entry entry);
  const Entry* EntryAt(QX_Entry entry) const;
  QX_Entry AppendEntry(std::string_view fullName);
  // The notifications that a write of `entry` queues; `local` for this process's writes.
  std::size_t CountMatches(const Entry& entry, unsigned int kind, bool local) const;
  bool QueueMatches(const Entry& entry, QX_Entry handle, unsigned int kind, bool local);
  // With storeMutex_ held: every change observer sees the write just applied to `entry`.
  void TellObservers(const Entry& entry, QX_Entry handle, const Writer& writer);

  const uint32_t number_;
  const QuendleInstance::Settings settings_;

  // Guards the entry table, the listeners, the notification queue, the pending set, the read-only
  // prefixes, the console-loss writes, the change observers, tableBytes_, stopping_ and flushArmed_ (and
  // orders the arming of flushTimer_). Never held while a callback or a flush receiver runs.
  mutable std::mutex storeMutex_;
  std::deque<Entry> entries_;                           // by index; never shrinks
  std::size_t tableBytes_ = 0;                          // every name, and every value as ValueBytes counts it
  std::map<std::string, uint32_t, std::less<>> byName_;  // full name -> index, sorted for prefix scans
  std::unordered_map<QX_Listener, Listener> listeners_;
  uint32_t lastListener_ = 0;
  std::deque<EntryNotification> queue_;  // undelivered notifications, in write order
  std::vector<uint32_t> pendingOrder_;    // pending entry indexes in first-change order
  std::vector<std::string> peerReadOnly_;  // name prefixes that peers may not write
  std::vector<EntryWrite> consoleLossWrites_;  // AddConsoleLossWrites's, one per name, in the order added
  std::vector<ChangeObserver*> observers_;
  bool stopping_ = false;
  // The periodic flush's timer (a timerfd; -1 when the periodic flush is off), which the flush thread
  // sleeps on: the first local change after a flush arms it one period ahead and every Flush() disarms
  // it, so that a writer who flushes its own changes never wakes the flush thread. Stop() fires it.
  int flushTimer_ = -1;
  bool flushArmed_ = false;  // flushTimer_ is set to fire
  std::condition_variable dispatchWake_;  // queue_ grew or stopping_ was set

  // Serializes deliveries (one batch at a time, in the order taken) and guards receivers_.
  // Lock order: deliveryMutex_ before storeMutex_.
  std::mutex deliveryMutex_;
  std::vector<FlushReceiver*> receivers_;

  // Serializes posts to the log (each appended and handed to the receivers before the next) and guards
  // logReceivers_. Lock order: logDeliveryMutex_ before logMutex_.
  std::mutex logDeliveryMutex_;
  std::vector<LogReceiver*> logReceivers_;
  // Guards the log's history. Never held while a receiver runs.
  mutable std::mutex logMutex_;
  std::deque<LogLine> log_;
  std::size_t logBytes_ = 0;  // text bytes of the lines in log_
  uint64_t lastLogSeq_ = 0;

  // Guards the thread objects, their ids and liveThreads_. Never held while joining.
  std::mutex lifecycleMutex_;
  std::thread dispatcher_;
  std::thread flusher_;
  std::thread::id dispatcherId_;
  std::thread::id flusherId_;
  bool stopClaimed_ = false;
  int liveThreads_ = 0;
  std::condition_variable threadsEnded_;  // liveThreads_ reached zero
};

}  // namespace quendle::detail

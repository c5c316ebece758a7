// Quendle: a process-wide key-value table whose entries are shared with remote peers.
//
// Names. An entry has a full name made of its table path and its own name joined with "/":
// entry "enabled?" of subtable "mode" of "DS_CONTROL" of table "sim" is "/sim/DS_CONTROL/mode/enabled?".
// A table or entry name given to GetTable, GetSubTable or Quendle::GetEntry may contain any character but
// "/" and NUL and may not be empty (std::invalid_argument otherwise). The same full name always gives the
// same entry handle.
//
// Writers. Local writes are this process's calls (Set*, ForceSet*). Peer writes come from remote peers
// through quendle::PeerWrite (quendle/Peer.h); a peer write keeps the entry's type unless it asks to retype it,
// and never reaches a name the host has made read-only to peers.
// Every local write is pending for the peers until the next flush: Flush() hands the pending changes over
// at once, and the instance's periodic flush does so otherwise, at most flushPeriod after the change.
//
// Threads. Every call may be made from any thread. Listener callbacks run on the instance's own dispatcher
// thread, one at a time, in the order of the writes that caused them, and never inside the call that
// caused them. A callback may call anything in this library (write, flush, register, remove, read),
// including Stop(). A callback that throws is reported on stderr with the entry's name; later callbacks
// still run. The library never holds its locks while a callback runs.
//
// Lifetime. Instance state is never destroyed: after Stop(), and during process exit, every call stays
// harmless (reads and local writes work, peers are refused, no callback runs).
//
// Writers. The host may name the part of the process that makes the local writes of a thread
// (LocalWriterScope); listeners keep the name that was in force when they were registered, so that the
// writes their callbacks make carry it too. Change observers (quendle/Peer.h) see the name with each write.
//
// Message log. Besides entries, an instance keeps a bounded log of text lines (PostLog, GetLog) that the
// network server hands to its peers: the history on connect, then each new line.
//
// Invalid handles. Reads through a handle that names nothing give an empty or unassigned result; writes,
// PostLog, AddListener, GetTable, GetEntry and GetSettings throw std::invalid_argument; Flush,
// RemoveListener and Stop do nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#define QUENDLE_API __attribute__((visibility("default")))

/// The type of an entry's value.
enum QX_Type : uint32_t {
  QX_UNASSIGNED = 0,
  QX_BOOLEAN = 1,
  QX_DOUBLE = 2,
  QX_STRING = 4,
  /// Arrays of each scalar type, of any length (0 included); an empty array still has its element type.
  QX_BOOLEAN_ARRAY = 16,
  QX_DOUBLE_ARRAY = 32,
  QX_STRING_ARRAY = 64,
};

/// Listener kinds, as bit flags. A notification's `flags` carries the kind that fired.
enum QX_NotifyKind : uint32_t {
  /// The entry's current value, once, at registration (if it has one); queued to the dispatcher like
  /// every other notification, never run inside AddListener.
  QX_NOTIFY_IMMEDIATE = 1,
  /// Widens QX_NOTIFY_NEW and QX_NOTIFY_UPDATE to local writes; such notifications carry this bit too.
  QX_NOTIFY_LOCAL = 2,
  /// A write gives the entry its first value (a peer's, or a local one with QX_NOTIFY_LOCAL).
  QX_NOTIFY_NEW = 4,
  /// Accepted and never fires: this library deletes no entries.
  QX_NOTIFY_DELETE = 8,
  /// Every peer write to an entry that already has a value, also when the value is equal to the old one.
  QX_NOTIFY_UPDATE = 16,
  /// Accepted and never fires: this library has no entry flags.
  QX_NOTIFY_FLAGS = 32,
};

using QX_Inst = uint32_t;      ///< instance handle; 0 is no instance
using QX_Entry = uint32_t;     ///< entry handle; 0 is no entry
using QX_Listener = uint32_t;  ///< listener handle; 0 is no listener

namespace quendle {

/// "boolean", "double", "string", "boolean[]", "double[]", "string[]" or "unassigned".
QUENDLE_API const char* TypeName(QX_Type type);

/// What is wrong with `fullName` as an entry's full name, in words for whoever gave it; empty if nothing.
/// A full name is not empty and holds no NUL; `maxBytes` bounds its length (the network server's limit for
/// peers; local names have none). The one rule for names, which the store and the server both apply.
QUENDLE_API std::string EntryNameProblem(std::string_view fullName, std::size_t maxBytes = SIZE_MAX);

/// Thrown by a Value accessor called on a value of another type; the message names both types.
class QUENDLE_API TypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

/// An immutable typed value; shared by reference between threads.
class QUENDLE_API Value {
 public:
  /// An unassigned value (the value of an entry that has none yet).
  Value() = default;

  static std::shared_ptr<Value> MakeBoolean(bool value, int64_t time = 0);
  static std::shared_ptr<Value> MakeDouble(double value, int64_t time = 0);
  static std::shared_ptr<Value> MakeString(std::string value, int64_t time = 0);
  static std::shared_ptr<Value> MakeBooleanArray(std::vector<bool> value, int64_t time = 0);
  static std::shared_ptr<Value> MakeDoubleArray(std::vector<double> value, int64_t time = 0);
  static std::shared_ptr<Value> MakeStringArray(std::vector<std::string> value, int64_t time = 0);

  QX_Type type() const { return type_; }
  /// The writer's timestamp; this library stores it and never interprets it.
  int64_t time() const { return time_; }

  bool IsBoolean() const { return type_ == QX_BOOLEAN; }
  bool IsDouble() const { return type_ == QX_DOUBLE; }
  bool IsString() const { return type_ == QX_STRING; }
  bool IsBooleanArray() const { return type_ == QX_BOOLEAN_ARRAY; }
  bool IsDoubleArray() const { return type_ == QX_DOUBLE_ARRAY; }
  bool IsStringArray() const { return type_ == QX_STRING_ARRAY; }
  bool IsArray() const { return IsArrayType(type_); }
  static bool IsArrayType(QX_Type type) {
    return type == QX_BOOLEAN_ARRAY || type == QX_DOUBLE_ARRAY || type == QX_STRING_ARRAY;
  }
  /// The elements of an array; 0 for a value that is not one.
  std::size_t ArraySize() const;
  /// What the value counts toward a table's size (Settings::maxTableBytes) and toward the network
  /// server's limit of a value: a boolean or a double 8 bytes, a string its length, an array 8 bytes an
  /// element and its strings' lengths besides; 0 unassigned.
  std::size_t Bytes() const;

  /// Each accessor throws TypeError unless the value is of its type.
  bool GetBoolean() const;
  double GetDouble() const;
  const std::string& GetString() const;
  const std::vector<bool>& GetBooleanArray() const;
  const std::vector<double>& GetDoubleArray() const;
  const std::vector<std::string>& GetStringArray() const;

  /// Same type and payload (the time is not compared). NaN equals NaN here, in arrays too.
  bool operator==(const Value& other) const;

 private:
  using Data = std::variant<std::monostate, bool, double, std::string, std::vector<bool>, std::vector<double>,
                            std::vector<std::string>>;
  Value(QX_Type type, int64_t time, Data data);

  QX_Type type_ = QX_UNASSIGNED;
  int64_t time_ = 0;
  Data data_;
};

/// What a listener callback receives.
struct EntryNotification {
  QX_Listener listener = 0;
  QX_Entry entry = 0;
  std::string name;              ///< the entry's full name
  std::shared_ptr<Value> value;  ///< the value that the write stored; never empty
  unsigned int flags = 0;        ///< the kind that fired (QX_NOTIFY_*)
};

/// One line of an instance's message log (QuendleInstance::PostLog).
struct LogLine {
  uint64_t seq = 0;   ///< its place in the log: 1 for the first line posted, then consecutive
  int64_t time = 0;   ///< when it was posted: milliseconds since the Unix epoch, by the wall clock
  std::string text;
  bool operator==(const LogLine&) const = default;
};

class QuendleEntry;
class Quendle;

/// An entry with a value, as listed or flushed.
struct EntryInfo {
  QX_Entry entry = 0;
  std::string name;              ///< full name
  std::shared_ptr<Value> value;  ///< never empty, never unassigned
};

/// An instance: a 32-bit handle to one table store with its dispatcher and periodic flush.
/// Copies refer to the same instance. An instance is never destroyed; Stop() ends its threads.
class QUENDLE_API QuendleInstance {
 public:
  struct Settings {
    /// How long after the first local change since the last flush the periodic flush hands the pending
    /// changes over without a call of Flush(); zero turns it off. Its thread wakes only for a change that
    /// stays pending for a whole period: an idle instance, and writers that flush their own changes,
    /// cost it nothing.
    std::chrono::milliseconds flushPeriod{100};
    /// Entries beyond this many cannot be created by peers (local code may always create entries).
    std::size_t maxEntries = 10000;
    /// A peer write that would queue more undelivered notifications than this is refused. Local writes
    /// are never refused: local code bounds itself.
    std::size_t maxQueuedNotifications = 100000;
    /// A peer write that would make the table hold more than this many bytes of names and values is
    /// refused (values counted as Value::Bytes says). Local writes count but are
    /// never refused; a peer write that does not grow the table is never refused for its size.
    std::size_t maxTableBytes = std::size_t{64} << 20;
    /// The message log keeps its last lines up to both of these bounds (the bytes of their text).
    std::size_t maxLogLines = 500;
    std::size_t maxLogBytes = 128 * 1024;
    /// A posted line longer than this is cut to it, at a UTF-8 character boundary.
    std::size_t maxLogLineBytes = 1024;
  };

  QuendleInstance() = default;
  explicit QuendleInstance(QX_Inst handle) : handle_(handle) {}

  /// The process's default instance, created on first use with default settings or those given to
  /// ConfigureDefault.
  static QuendleInstance GetDefault();
  /// The settings the default instance will be created with: for the host, before anything uses it.
  /// Throws std::logic_error once it exists, std::invalid_argument for a negative flushPeriod.
  static void ConfigureDefault(const Settings& settings);
  /// A new, independent instance (tests and benchmarks use these). A process has at most 255 instances,
  /// the default one included (std::length_error beyond); a negative flushPeriod is std::invalid_argument.
  static QuendleInstance Create(const Settings& settings);

  QX_Inst GetHandle() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }

  /// The top-level table of that name (full names "/name/...").
  std::shared_ptr<Quendle> GetTable(std::string_view name) const;
  /// The entry of that full name, created without a value if it does not exist yet.
  /// Any non-empty name without NUL is accepted.
  QuendleEntry GetEntry(std::string_view fullName) const;
  /// The entry of that full name if it exists (with or without a value); an empty entry otherwise.
  QuendleEntry FindEntry(std::string_view fullName) const;
  /// Every entry with a value whose full name starts with `prefix`, sorted by name.
  std::vector<EntryInfo> GetEntryInfo(std::string_view prefix = {}) const;

  /// Hands every pending local change to the flush receivers at once (quendle/Peer.h).
  void Flush() const;

  /// Appends a line to the instance's message log, a bounded history of text lines for the peers (such
  /// as what a program has to say to its users), stamped with the wall clock, and hands it to the log
  /// receivers (quendle/Peer.h) on this thread before returning. Text over maxLogLineBytes is cut.
  void PostLog(std::string_view text) const;
  /// The log's history: its last lines, oldest first, within maxLogLines and maxLogBytes.
  std::vector<LogLine> GetLog() const;
  /// Removes a listener; once this returns, its callback is not started again.
  /// (A callback that is running on the dispatcher may still finish.)
  void RemoveListener(QX_Listener listener) const;

  /// Stops the dispatcher and the periodic flush and joins their threads; safe to call twice and from
  /// a callback (then the dispatcher ends after that callback). Afterwards the store still reads,
  /// writes and flushes on request, but no callback runs again. Called from a callback or a flush
  /// receiver it does not wait (the threads end on their own); from any other thread it returns once
  /// both threads have ended. Listeners registered afterwards are kept and never called.
  void Stop() const;

  const Settings& GetSettings() const;

  bool operator==(const QuendleInstance& other) const = default;

 private:
  QX_Inst handle_ = 0;
};

/// While it lives, the local writes of the calling thread are made by `name` (for change observers,
/// quendle/Peer.h): the host names its own code ("host") and each extension it starts. Listeners
/// registered meanwhile keep the name: their callbacks' writes carry it, on the dispatcher thread. Scopes
/// nest; the previous name comes back at the end of the scope. A thread that never opened one writes
/// without a name. Names are kept for the life of the process: give a few fixed ones, not one per write.
class QUENDLE_API LocalWriterScope {
 public:
  explicit LocalWriterScope(std::string_view name);
  ~LocalWriterScope();
  LocalWriterScope(const LocalWriterScope&) = delete;
  LocalWriterScope& operator=(const LocalWriterScope&) = delete;

 private:
  const std::string* previous_;
};

/// An entry: a 32-bit handle. Default-constructed entries refer to nothing; using one throws
/// std::invalid_argument (reading one gives an unassigned value).
class QUENDLE_API QuendleEntry {
 public:
  using ListenerCallback = std::function<void(const EntryNotification&)>;

  QuendleEntry() = default;
  explicit QuendleEntry(QX_Entry handle) : handle_(handle) {}

  QX_Entry GetHandle() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }

  QuendleInstance GetInstance() const;
  std::string GetName() const;
  /// QX_UNASSIGNED until the entry has a value.
  QX_Type GetType() const;
  bool Exists() const { return GetType() != QX_UNASSIGNED; }
  /// Never empty; unassigned if the entry has no value.
  std::shared_ptr<Value> GetValue() const;

  /// Plain setters: store the value unless the entry holds a value of another type; false then.
  bool SetBoolean(bool value) const;
  bool SetDouble(double value) const;
  bool SetString(std::string_view value) const;

  /// Forced setters: the entry holds the value with this type, whatever type it held before.
  void ForceSetBoolean(bool value) const;
  void ForceSetDouble(double value) const;
  void ForceSetString(std::string_view value) const;

  /// Stores `value` (never empty, never unassigned) as a local write; with `force` false a type change
  /// is refused (returns false). The way to write an array.
  bool SetValue(std::shared_ptr<Value> value, bool force) const;

  /// A forced write of `value` that is made only if the entry still holds a value equal to `expected`
  /// (Value's ==: NaN matches NaN; an entry without a value matches an unassigned one). Checked and
  /// written under one lock, so a write that lands in between is never overwritten. Returns whether it
  /// stored the value. For write-backs that correct a value without undoing a newer one.
  bool CompareAndSet(const Value& expected, std::shared_ptr<Value> value) const;

  /// Registers a callback for the kinds in `flags` (QX_NOTIFY_*). The library keeps a copy of the
  /// callback and calls it on the dispatcher thread.
  QX_Listener AddListener(ListenerCallback callback, unsigned int flags) const;

  bool operator==(const QuendleEntry& other) const = default;

 private:
  QX_Entry handle_ = 0;
};

/// A table: a path within an instance, held by shared reference. Cheap; holds no resources.
class QUENDLE_API Quendle {
 public:
  Quendle(QuendleInstance instance, std::string path);

  std::shared_ptr<Quendle> GetSubTable(std::string_view name) const;
  QuendleEntry GetEntry(std::string_view name) const;
  QuendleInstance GetInstance() const { return instance_; }
  /// "/sim/DS_CONTROL" for subtable "DS_CONTROL" of table "sim".
  const std::string& GetPath() const { return path_; }

 private:
  QuendleInstance instance_;
  std::string path_;
};

}  // namespace quendle

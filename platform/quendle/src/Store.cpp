/*
 * Keeps a table of named values per instance and passes each change on. A write, local or from a
 * peer, replaces the entry's value under storeMutex_, tells the observers and queues
 * notifications, which the dispatcher thread hands to the listeners. Local writes also stay
 * pending until Flush() gives them to the flush receivers as one batch, called directly or by the
 * flush thread when its timer expires. Callbacks and flush receivers run without storeMutex_, so
 * they may use the table; deliveryMutex_ keeps batches in order and is taken before storeMutex_.
 * Stop() ends both threads, while the instance itself stays allocated.
 */
#include "Store.h"

#include "Report.h"

#include <poll.h>
#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace quendle::detail {
namespace {

// Trivially destructible and constant-initialized: valid for as long as any thread runs.
std::atomic<Instance*> instances[kMaxInstances + 1];
// Numbers are handed out from 1, so slot 0 of `instances` stays null and a handle of 0 can mean
// "none".
std::atomic<uint32_t> lastInstance{0};

// Names come from peers too: quote them for the log without letting control characters through.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, as a negative char would pass the test for control characters. A newline becomes
  // \x0a; bytes from 0x80 up go through unchanged, so UTF-8 names stay readable.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// What a peer must send instead of a value of another type.
std::string WrongTypeMessage(std::string_view name, QX_Type type) {
  // Stands for QX_STRING, which has no case of its own below.
  const char* send = "a string";
  switch (type) {
    case QX_BOOLEAN: send = "true or false"; break;
    case QX_DOUBLE: send = "a number"; break;
    case QX_BOOLEAN_ARRAY: send = "an array of true and false"; break;
    case QX_DOUBLE_ARRAY: send = "an array of numbers"; break;
    case QX_STRING_ARRAY: send = "an array of strings"; break;
    default: break;
  }
  return std::string(name) + " is a " + TypeName(type) + "; send " + send;
}

// An empty array of `type`, an array type.
std::shared_ptr<Value> EmptyArray(QX_Type type, int64_t time) {
  if (type == QX_BOOLEAN_ARRAY) return Value::MakeBooleanArray({}, time);
  if (type == QX_STRING_ARRAY) return Value::MakeStringArray({}, time);
  return Value::MakeDoubleArray({}, time);
}

// What a value counts toward the table's size (Value::Bytes); nothing for no value.
std::size_t ValueBytes(const Value* value) { return value ? value->Bytes() : 0; }

// Names a thread for ps, top -H and perf (at most 15 characters); named by its creator, it has its
// name once the instance exists.
void NameThread(std::thread& thread, const char* name) { pthread_setname_np(thread.native_handle(), name); }

// A local change needs two flags: its kind and QX_NOTIFY_LOCAL. A listener with QX_NOTIFY_UPDATE
// alone hears a peer's update but not a local one, and one with QX_NOTIFY_LOCAL alone hears
// neither.
bool Fires(unsigned int listenerFlags, unsigned int kind, bool local) {
  return (listenerFlags & kind) != 0 && (!local || (listenerFlags & QX_NOTIFY_LOCAL) != 0);
}

}  // namespace

Instance* Instance::Find(QX_Inst handle) {
  if (handle == 0 || handle > kMaxInstances) return nullptr;
  // Pairs with the release store in Create: whoever sees the pointer also sees the instance fully
  // set up. Null while no instance has that number.
  return instances[handle].load(std::memory_order_acquire);
}

QX_Inst Instance::Create(const QuendleInstance::Settings& settings) {
  if (settings.flushPeriod.count() < 0) {
    throw std::invalid_argument("quendle: flushPeriod is negative; use zero to turn the periodic flush off");
  }
  // Atomic, so that concurrent creators get different numbers. A number is used up even when the
  // creation then fails.
  const uint32_t number = lastInstance.fetch_add(1) + 1;
  if (number > kMaxInstances) {
    throw std::length_error("quendle: a process may create at most 255 instances");
  }
  // Never deleted: late threads may still reach it (see Store.h).
  auto* instance = new Instance(number, settings);
  instance->Start();
  // Published only after Start, so that Find never returns an instance whose threads are not yet
  // running.
  instances[number].store(instance, std::memory_order_release);
  return number;
}

Instance::Instance(uint32_t number, const QuendleInstance::Settings& settings)
    : number_(number), settings_(settings) {}

void Instance::Start() {
  // Held throughout, as ThreadEnded takes it too: a thread that ends at once cannot lower
  // liveThreads_ before it was counted here.
  std::lock_guard lock(lifecycleMutex_);
  dispatcher_ = std::thread([this] { DispatchLoop(); });
  NameThread(dispatcher_, "quendle-disp");
  dispatcherId_ = dispatcher_.get_id();
  ++liveThreads_;
  // With a zero period there is no flush thread, and local changes go out only when someone calls
  // Flush().
  if (settings_.flushPeriod.count() > 0) {
    // Never closed, as the instance is never destroyed.
    flushTimer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (flushTimer_ < 0) throw std::system_error(errno, std::generic_category(), "quendle: the periodic flush's timer");
    // Started after flushTimer_ is set, because FlushLoop polls it from its first step.
    flusher_ = std::thread([this] { FlushLoop(); });
    NameThread(flusher_, "quendle-flush");
    flusherId_ = flusher_.get_id();
    ++liveThreads_;
  }
}

Instance::Entry* Instance::EntryAt(QX_Entry entry) {
  // Handles carry their instance's number, so one from another instance is turned down here
  // instead of reaching an unrelated entry with the same index.
  if (entry == 0 || InstanceOf(entry) != number_) return nullptr;
  const uint32_t index = IndexOf(entry);
  return index < entries_.size() ? &entries_[index] : nullptr;
}

const Instance::Entry* Instance::EntryAt(QX_Entry entry) const {
  // Casting const away is sound here: the other overload changes nothing, and the result is const
  // again.
  return const_cast<Instance*>(this)->EntryAt(entry);
}

// Needs storeMutex_ held and a checked name that is not in the table. An entry's index is its
// position in entries_, which only grows in this code, so handles stay valid for the instance's
// life.
QX_Entry Instance::AppendEntry(std::string_view fullName) {
  if (entries_.size() >= kIndexMask) {
    throw std::length_error("quendle: an instance holds at most 16777215 entries");
  }
  const auto index = static_cast<uint32_t>(entries_.size());
  entries_.push_back(Entry{std::string(fullName), nullptr, {}, false});
  byName_.emplace(fullName, index);
  tableBytes_ += fullName.size();
  return (number_ << kIndexBits) | (index + 1);
}

QX_Entry Instance::GetEntry(std::string_view fullName) {
  if (const std::string problem = EntryNameProblem(fullName); !problem.empty()) {
    throw std::invalid_argument("quendle: " + problem);
  }
  // One lock spans the search and the append; otherwise two threads could both miss the name and
  // add it twice.
  std::lock_guard lock(storeMutex_);
  if (auto it = byName_.find(fullName); it != byName_.end()) return (number_ << kIndexBits) | (it->second + 1);
  return AppendEntry(fullName);
}

QX_Entry Instance::FindEntry(std::string_view fullName) const {
  std::lock_guard lock(storeMutex_);
  auto it = byName_.find(fullName);
  return it == byName_.end() ? 0 : (number_ << kIndexBits) | (it->second + 1);
}

std::vector<EntryInfo> Instance::GetEntryInfo(std::string_view prefix) const {
  std::vector<EntryInfo> out;
  std::lock_guard lock(storeMutex_);
  // For the prefix "/arm/" the scan begins at the first name not below it and ends at, say,
  // "/base/x". Entries that were named but never written are passed over.
  for (auto it = byName_.lower_bound(prefix); it != byName_.end() && it->first.starts_with(prefix); ++it) {
    const Entry& entry = entries_[it->second];
    if (entry.value) out.push_back(EntryInfo{(number_ << kIndexBits) | (it->second + 1), entry.name, entry.value});
  }
  return out;
}

// Lets a caller walk a large table without holding the lock for all of it: each call visits about
// maxBytes of names and values, then releases the lock. Entries added between calls appear if
// their names sort after `after`.
EntryPiece Instance::GetEntryPiece(std::string_view after, std::size_t maxBytes) const {
  EntryPiece piece;
  std::size_t bytes = 0;
  std::lock_guard lock(storeMutex_);
  auto it = byName_.upper_bound(after);
  // Entries without a value count their names too, so that no piece visits more than its bytes' worth.
  for (; it != byName_.end() && (bytes < maxBytes || bytes == 0); ++it) {
    const Entry& entry = entries_[it->second];
    bytes += entry.name.size() + ValueBytes(entry.value.get());
    if (entry.value) piece.entries.push_back(EntryInfo{(number_ << kIndexBits) | (it->second + 1), entry.name, entry.value});
    piece.last = entry.name;
  }
  piece.done = it == byName_.end();
  // Nothing was visited, so the caller's own position is given back and a later call can go on
  // from it.
  if (piece.last.empty()) piece.last = std::string(after);
  return piece;
}

std::string Instance::GetName(QX_Entry entry) const {
  std::lock_guard lock(storeMutex_);
  const Entry* e = EntryAt(entry);
  return e ? e->name : std::string();
}

// Null both for a bad handle and for an entry without a value. Writes replace the pointer instead
// of changing the value, so the result stays as it was read.
std::shared_ptr<Value> Instance::GetValue(QX_Entry entry) const {
  std::lock_guard lock(storeMutex_);
  const Entry* e = EntryAt(entry);
  return e ? e->value : nullptr;
}

// Foretells how many notifications QueueMatches would add, so that PeerWrite can refuse before it
// changes anything. Both must go by Fires, or the queue limit would be checked against a wrong
// count.
std::size_t Instance::CountMatches(const Entry& entry, unsigned int kind, bool local) const {
  std::size_t count = 0;
  for (QX_Listener id : entry.listeners) {
    if (Fires(listeners_.at(id).flags, kind, local)) ++count;
  }
  return count;
}

// Call with storeMutex_ held and after the new value is stored, as each notification takes the
// entry's value at that moment; two quick writes thus give two notifications with their own
// values. Returns whether the dispatcher needs waking, which the caller does after unlocking. Once
// stopping nothing is queued, since the dispatcher no longer delivers.
bool Instance::QueueMatches(const Entry& entry, QX_Entry handle, unsigned int kind, bool local) {
  if (stopping_) return false;
  const unsigned int fired = kind | (local ? QX_NOTIFY_LOCAL : 0u);
  bool queued = false;
  for (QX_Listener id : entry.listeners) {
    if (!Fires(listeners_.at(id).flags, kind, local)) continue;
    queue_.push_back(EntryNotification{id, handle, entry.name, entry.value, fired});
    queued = true;
  }
  return queued;
}

bool Instance::LocalWrite(QX_Entry entry, std::shared_ptr<Value> value, bool force, const Value* expected) {
  if (!value || value->type() == QX_UNASSIGNED) {
    throw std::invalid_argument("quendle: cannot store an empty or unassigned value; give a boolean, double or string");
  }
  std::unique_lock lock(storeMutex_);
  Entry* e = EntryAt(entry);
  if (!e) throw std::invalid_argument("quendle: write to an entry handle that names no entry; get it with GetEntry");
  // The first value fixes the entry's type; later writes must match it unless `force` is set.
  // False means refused with nothing changed.
  if (!force && e->value && e->value->type() != value->type()) return false;
  // The comparison and the store share one lock, so no other write can come between them. An
  // unassigned `expected` matches only an entry without a value.
  if (expected && !(e->value ? *e->value == *expected : expected->type() == QX_UNASSIGNED)) return false;
  const unsigned int kind = e->value ? QX_NOTIFY_UPDATE : QX_NOTIFY_NEW;
  // Kind and size both need the old value, so they are taken before it is replaced: a table of 100
  // bytes whose 8-byte value becomes a 20-byte one counts 112.
  tableBytes_ = tableBytes_ - ValueBytes(e->value.get()) + ValueBytes(value.get());
  e->value = std::move(value);
  if (!e->pending) {
    e->pending = true;
    pendingOrder_.push_back(IndexOf(entry));
    // Only the first pending change sets the timer. Later ones leave it alone, so steady writing
    // cannot put the flush off beyond one period.
    if (!flushArmed_ && flushTimer_ >= 0 && !stopping_) {
      SetFlushTimer(settings_.flushPeriod);
      flushArmed_ = true;
    }
  }
  TellObservers(*e, entry, Writer{Writer::Kind::kLocal, 0, CurrentWriter()});
  const bool wake = QueueMatches(*e, entry, kind, true);
  lock.unlock();
  // Notified after the lock is released, so that the woken thread does not wake only to wait for it.
  if (wake) dispatchWake_.notify_one();
  return true;
}

// Makes its checks first and changes the table only once all have passed, so a refused write
// leaves no trace, not even an empty entry. The order of the checks decides which status a peer
// sees when several apply.
PeerWriteResult Instance::PeerWrite(std::string_view fullName, std::shared_ptr<Value> value,
                                    PeerWriteOptions options) {
  using enum PeerWriteStatus;
  if (std::string problem = EntryNameProblem(fullName); !problem.empty()) return {kBadName, std::move(problem)};
  if (!value || value->type() == QX_UNASSIGNED) {
    return {kBadValue, "value is missing or unassigned; send a boolean, a number, a string or an array of one of them"};
  }
  std::unique_lock lock(storeMutex_);
  if (stopping_) return {kStopped, "the table service is stopping; it accepts no more writes"};
  for (const std::string& prefix : peerReadOnly_) {
    if (fullName.starts_with(prefix)) {
      return {kReadOnly, std::string(fullName) + " is read-only: the host publishes it for peers to read"};
    }
  }
  auto it = byName_.find(fullName);
  // The host's own writes are never refused for what peers can fill.
  const bool limited = !options.fromHost;
  if (limited && it == byName_.end() && entries_.size() >= settings_.maxEntries) {
    return {kEntryLimit, "the table is full (" + std::to_string(settings_.maxEntries) +
                             " entries); write to an existing entry instead of creating one"};
  }
  Entry* e = it == byName_.end() ? nullptr : &entries_[it->second];
  // An empty array says nothing of its elements' type (on the wire it has none): it keeps the array
  // type the entry holds, and a writer that is not the host cannot give an entry its first type with one.
  if (value->IsArray() && value->ArraySize() == 0 && !options.fromHost) {
    // An empty boolean array sent to an entry holding numbers in an array becomes an empty double
    // array, even with `retype`. For an entry that holds no array, a write without `retype` falls
    // through to the type check below.
    if (e && e->value && e->value->IsArray()) {
      if (e->value->type() != value->type()) value = EmptyArray(e->value->type(), value->time());
    } else if (!e || !e->value || options.retype) {
      return {kWrongType, std::string(fullName) + (e && e->value ? " is a " + std::string(TypeName(e->value->type())) : std::string(" has no value yet")) +
                              ", and an empty array has no element type; send at least one element"};
    }
  }
  // Holds for the host too; only `retype` lifts it.
  if (e && e->value && e->value->type() != value->type() && !options.retype) {
    return {kWrongType, WrongTypeMessage(fullName, e->value->type())};
  }
  const unsigned int kind = e && e->value ? QX_NOTIFY_UPDATE : QX_NOTIFY_NEW;
  // Only existing entries can have listeners. With a limit of 100 and 98 waiting, a write that
  // fires 2 listeners passes and one that fires 3 is refused.
  if (limited && e && queue_.size() + CountMatches(*e, kind, false) > settings_.maxQueuedNotifications) {
    return {kBusy, "too many notifications are waiting to be handled; retry later"};
  }
  const std::size_t before = e ? ValueBytes(e->value.get()) : 0;
  const std::size_t after = (e ? 0 : fullName.size()) + ValueBytes(value.get());
  // A write that does not grow the table passes even at the limit, so peers can still update or
  // shrink values there. Testing after > before first also keeps the unsigned difference from
  // wrapping.
  if (limited && after > before && tableBytes_ + (after - before) > settings_.maxTableBytes) {
    return {kTableFull, "the table would hold more than its limit of " + std::to_string(settings_.maxTableBytes) +
                            " bytes of names and values; write a shorter value"};
  }
  const QX_Entry handle = e ? (number_ << kIndexBits) | (it->second + 1) : AppendEntry(fullName);
  if (!e) e = &entries_[IndexOf(handle)];
  // AppendEntry has already counted a new entry's name, so only the value is added here. A new
  // entry with a 6-byte name and an 8-byte value adds 6 there and 8 here, the 14 checked above.
  tableBytes_ = tableBytes_ - before + ValueBytes(value.get());
  // Copied, not moved: the result hands the same value back, which may be the empty array put in
  // place of the one sent.
  e->value = value;
  // The peer's value supersedes an unflushed local one; the peer's receiver forwards it.
  if (e->pending) {
    e->pending = false;
    // The find must succeed: `pending` is set exactly while the entry's index is in pendingOrder_,
    // and both change together under storeMutex_.
    pendingOrder_.erase(std::find(pendingOrder_.begin(), pendingOrder_.end(), IndexOf(handle)));
  }
  TellObservers(*e, handle,
                options.fromHost ? Writer{Writer::Kind::kHost, 0, CurrentWriter()} : Writer{Writer::Kind::kPeer, options.peer, nullptr});
  const bool wake = QueueMatches(*e, handle, kind, false);
  lock.unlock();
  if (wake) dispatchWake_.notify_one();
  return {.stored = std::move(value)};
}

void Instance::SetPeerReadOnly(std::vector<std::string> prefixes) {
  // Every name starts with the empty string, so one such prefix would close the whole table.
  if (std::find(prefixes.begin(), prefixes.end(), std::string()) != prefixes.end()) {
    throw std::invalid_argument("quendle: a read-only prefix is empty, which would make every entry read-only; give a prefix such as \"/table/\"");
  }
  std::lock_guard lock(storeMutex_);
  // Replaces the earlier list instead of adding to it. PeerWrite consults it, with or without
  // `fromHost`; LocalWrite does not.
  peerReadOnly_ = std::move(prefixes);
}

void Instance::AddConsoleLossWrites(std::vector<EntryWrite> writes) {
  // All writes are checked before the first is taken, so a throw leaves the stored list as it was.
  for (const EntryWrite& write : writes) {
    if (write.name.empty() || !write.value || write.value->type() == QX_UNASSIGNED) {
      throw std::invalid_argument("quendle: a console-loss write needs a name and a value; \"" + Printable(write.name) +
                                  "\" has none");
    }
  }
  std::lock_guard lock(storeMutex_);
  for (EntryWrite& write : writes) {
    // One write per name: a later one takes the earlier one's place in the list, and this also
    // holds for two of the same name within `writes`.
    auto same = std::find_if(consoleLossWrites_.begin(), consoleLossWrites_.end(),
                             [&](const EntryWrite& w) { return w.name == write.name; });
    if (same != consoleLossWrites_.end()) {
      *same = std::move(write);
    } else {
      consoleLossWrites_.push_back(std::move(write));
    }
  }
}

std::vector<EntryWrite> Instance::GetConsoleLossWrites() const {
  std::lock_guard lock(storeMutex_);
  return consoleLossWrites_;
}

QX_Listener Instance::AddListener(QX_Entry entry, Callback callback, unsigned int flags) {
  if (!callback) throw std::invalid_argument("quendle: AddListener needs a callback; it was given an empty one");
  // Shared, so that the dispatcher can keep the callback alive while it runs, even if the listener
  // is removed meanwhile.
  auto shared = std::make_shared<const Callback>(std::move(callback));
  std::lock_guard lock(storeMutex_);
  Entry* e = EntryAt(entry);
  if (!e) throw std::invalid_argument("quendle: AddListener on an entry handle that names no entry; get it with GetEntry");
  if (lastListener_ >= kIndexMask) {
    throw std::length_error("quendle: an instance registers at most 16777215 listeners");
  }
  // Numbers are not reused, so a notification still queued for a removed listener cannot reach a
  // newer one.
  const QX_Listener id = (number_ << kIndexBits) | ++lastListener_;
  listeners_.emplace(id, Listener{IndexOf(entry), flags, std::move(shared), CurrentWriter()});
  e->listeners.push_back(id);
  // Queued under the same lock as the registration, so the current value comes ahead of the
  // notification for any later change.
  if ((flags & QX_NOTIFY_IMMEDIATE) && e->value && !stopping_) {
    queue_.push_back(EntryNotification{id, entry, e->name, e->value, QX_NOTIFY_IMMEDIATE});
    dispatchWake_.notify_one();
  }
  return id;
}

// An unknown or already removed listener is ignored. This does not wait for a callback that has
// begun: it may still be running when this returns.
void Instance::RemoveListener(QX_Listener listener) {
  std::lock_guard lock(storeMutex_);
  auto it = listeners_.find(listener);
  if (it == listeners_.end()) return;
  std::vector<QX_Listener>& ids = entries_[it->second.entryIndex].listeners;
  // An id stands both in listeners_ and in its entry's list; leaving it in the entry would make
  // listeners_.at throw at the next write.
  ids.erase(std::find(ids.begin(), ids.end(), listener));
  // Its queued notifications stay queued; the dispatcher drops them, the listener being gone.
  listeners_.erase(it);
}

// Runs the callbacks one at a time, in the order the changes were queued, so a slow callback holds
// up the ones behind it.
void Instance::DispatchLoop() {
  std::unique_lock lock(storeMutex_);
  for (;;) {
    dispatchWake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Checked before the queue, so notifications still waiting at a stop are dropped, not
    // delivered.
    if (stopping_) break;
    EntryNotification note = std::move(queue_.front());
    queue_.pop_front();
    auto it = listeners_.find(note.listener);
    if (it == listeners_.end()) continue;
    // Deciding to start under the lock is what lets RemoveListener promise no later start.
    std::shared_ptr<const Callback> callback = it->second.callback;
    // The callback writes as whoever registered it.
    SetCurrentWriter(it->second.writer);
    // Released for the callback, so that it can read, write or remove listeners. That is why
    // `note` was moved out and `callback` copied: the queue and listeners_ may change from here
    // on.
    lock.unlock();
    try {
      (*callback)(note);
    } catch (const std::exception& error) {
      Report("quendle: listener on \"" + Printable(note.name) + "\" threw: " + error.what());
    } catch (...) {
      Report("quendle: listener on \"" + Printable(note.name) + "\" threw an exception that is not a std::exception");
    }
    // If the listener was removed meanwhile, this is the last reference; letting go before locking
    // again keeps the callback's destructor from running under storeMutex_.
    callback.reset();
    SetCurrentWriter(nullptr);
    lock.lock();
  }
  queue_.clear();
  lock.unlock();
  // Comes after the unlock and as the thread's last step, since Stop may return once it has been
  // counted.
  ThreadEnded();
}

// Sleeps on the flush timer, so that it wakes only for a local change that stayed pending for a whole
// period: an idle instance, and writers that flush their own changes (the robot program, the plug-in),
// cost it no wakeup.
void Instance::FlushLoop() {
  for (;;) {
    pollfd timer{flushTimer_, POLLIN, 0};
    if (poll(&timer, 1, -1) < 0 && errno != EINTR) {
      Report(std::string("quendle: the periodic flush stopped: poll failed: ") + std::strerror(errno));
      break;
    }
    // An interrupted poll also comes here: the timer is non-blocking, so the read returns at once,
    // and flushing nothing does nothing.
    uint64_t expirations = 0;
    // Nothing to read when a Flush() disarmed the timer after it fired: the batch went out already.
    [[maybe_unused]] const ssize_t got = read(flushTimer_, &expirations, sizeof expirations);
    {
      std::lock_guard lock(storeMutex_);
      // Ends without a last flush; changes still pending go out only if someone calls Flush().
      if (stopping_) break;
    }
    Flush();
  }
  ThreadEnded();
}

// Fires once after `delay`, as the interval stays zero; a delay of zero disarms the timer. 1.5 s
// is split into 1 second and 500,000,000 nanoseconds.
void Instance::SetFlushTimer(std::chrono::nanoseconds delay) {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(delay.count() / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(delay.count() % 1'000'000'000);
  if (timerfd_settime(flushTimer_, 0, &when, nullptr) != 0) {
    Report(std::string("quendle: setting the periodic flush's timer failed: ") + std::strerror(errno));
  }
}

void Instance::ThreadEnded() {
  std::lock_guard lock(lifecycleMutex_);
  // The last thread out wakes every Stop() that waits for the count to reach zero.
  if (--liveThreads_ == 0) threadsEnded_.notify_all();
}

void Instance::Flush() {
  // Held from collecting to delivering: otherwise a second Flush() could overtake this one and
  // hand out a newer value before the older.
  std::lock_guard delivery(deliveryMutex_);
  std::vector<EntryInfo> batch;
  {
    std::lock_guard lock(storeMutex_);
    batch.reserve(pendingOrder_.size());
    for (uint32_t index : pendingOrder_) {
      Entry& e = entries_[index];
      e.pending = false;
      // Takes the value as it is now: an entry written three times since the last flush appears
      // once, at the place of its first write, with the third value.
      batch.push_back(EntryInfo{(number_ << kIndexBits) | (index + 1), e.name, e.value});
    }
    pendingOrder_.clear();
    // Nothing is pending now; the next local change arms the timer again. Once stopping, the timer
    // has been fired to end the flush thread and stays so.
    if (flushArmed_ && !stopping_) {
      SetFlushTimer(std::chrono::nanoseconds{0});
      flushArmed_ = false;
    }
  }
  if (batch.empty()) return;
  // Runs without storeMutex_, so a receiver may read and write entries; what it writes waits for
  // the next flush.
  for (FlushReceiver* receiver : receivers_) CallReceiver("flush receiver", [&] { receiver->OnFlush(batch); });
}

void Instance::AddFlushReceiver(FlushReceiver* receiver) {
  if (!receiver) throw std::invalid_argument("quendle: AddFlushReceiver needs a receiver; it was given null");
  std::lock_guard delivery(deliveryMutex_);
  // Adding a receiver again changes nothing, so it gets each batch once.
  if (std::find(receivers_.begin(), receivers_.end(), receiver) == receivers_.end()) receivers_.push_back(receiver);
}

void Instance::RemoveFlushReceiver(FlushReceiver* receiver) {
  // Waits for a batch being delivered, so that the receiver's owner may destroy it once this
  // returns.
  std::lock_guard delivery(deliveryMutex_);
  receivers_.erase(std::remove(receivers_.begin(), receivers_.end(), receiver), receivers_.end());
}

// May be called more than once and from several threads. The first caller claims the threads and
// signals the stop; the others only wait for the end, unless they are on one of the instance's own
// threads.
void Instance::Stop() {
  const std::thread::id self = std::this_thread::get_id();
  std::thread dispatcher;
  std::thread flusher;
  bool claimed = false;
  bool ownThread = false;
  {
    std::lock_guard lock(lifecycleMutex_);
    // Compared with the stored ids, as the thread objects may already have been moved out by an
    // earlier call.
    ownThread = self == dispatcherId_ || self == flusherId_;
    if (!stopClaimed_) {
      stopClaimed_ = claimed = true;
      dispatcher = std::move(dispatcher_);
      flusher = std::move(flusher_);
    }
  }
  if (claimed) {
    {
      std::lock_guard lock(storeMutex_);
      // Set under storeMutex_, so that the dispatcher cannot check its condition, miss the change
      // and then sleep through the notification.
      stopping_ = true;
      // One nanosecond makes the flush thread wake at once; zero would disarm the timer and leave
      // it asleep.
      if (flushTimer_ >= 0) SetFlushTimer(std::chrono::nanoseconds{1});
    }
    dispatchWake_.notify_all();
  }
  if (ownThread) {
    // Called from a callback or a flush receiver: joining could wait on ourselves, directly or through
    // the other thread. Both threads end on their own; the state they use is never destroyed.
    if (dispatcher.joinable()) dispatcher.detach();
    if (flusher.joinable()) flusher.detach();
    return;
  }
  // Joined without lifecycleMutex_, which both threads still need in ThreadEnded; holding it here
  // would block them and this call for good.
  if (dispatcher.joinable()) dispatcher.join();
  if (flusher.joinable()) flusher.join();
  std::unique_lock lock(lifecycleMutex_);
  // Covers callers that had nothing to join, because another call claimed the threads or a
  // callback detached them.
  threadsEnded_.wait(lock, [this] { return liveThreads_ == 0; });
}

}  // namespace quendle::detail

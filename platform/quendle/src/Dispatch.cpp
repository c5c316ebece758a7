// Listeners and the dispatcher thread that runs their callbacks, one at a time, in the order of the
// writes.
#include "Store.h"

#include "Report.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace quendle::detail {
namespace {

// The kind must be among the listener's flags, and a local write needs QX_NOTIFY_LOCAL besides:
// without it a listener hears a peer's write but not a local one.
bool Fires(unsigned int listenerFlags, unsigned int kind, bool local) {
  return (listenerFlags & kind) != 0 && (!local || (listenerFlags & QX_NOTIFY_LOCAL) != 0);
}

}  // namespace

std::size_t Instance::CountMatches(const Entry& entry, unsigned int kind, bool local) const {
  std::size_t count = 0;
  for (QX_Listener id : entry.listeners) {
    if (Fires(listeners_.at(id).flags, kind, local)) ++count;
  }
  return count;
}

// Wakes nobody: the result tells the caller whether there is something to wake the dispatcher for.
// Each note carries the entry's value pointer as of now, so a later write to the entry does not
// change what the callback is given.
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

QX_Listener Instance::AddListener(QX_Entry entry, Callback callback, unsigned int flags) {
  if (!callback) throw std::invalid_argument("quendle: AddListener needs a callback; it was given an empty one");
  // Shared so that the dispatcher can hold the callback while it runs, even if RemoveListener
  // erases the listener meanwhile.
  auto shared = std::make_shared<const Callback>(std::move(callback));
  std::lock_guard lock(storeMutex_);
  Entry* e = EntryAt(entry);
  if (!e) throw std::invalid_argument("quendle: AddListener on an entry handle that names no entry; get it with GetEntry");
  // The index fills the id's low bits; a larger one would spill into the instance's number.
  // Removal gives no index back, so the limit counts registrations, not live listeners.
  if (lastListener_ >= kIndexMask) {
    throw std::length_error("quendle: an instance registers at most 16777215 listeners");
  }
  const QX_Listener id = (number_ << kIndexBits) | ++lastListener_;
  listeners_.emplace(id, Listener{IndexOf(entry), flags, std::move(shared), CurrentWriter()});
  e->listeners.push_back(id);
  // Queued under the lock that added the listener, so this note comes before that of any later
  // write.
  if ((flags & QX_NOTIFY_IMMEDIATE) && e->value && !stopping_) {
    queue_.push_back(EntryNotification{id, entry, e->name, e->value, QX_NOTIFY_IMMEDIATE});
    dispatchWake_.notify_one();
  }
  return id;
}

// An unknown or already removed id is ignored. A callback already running is not waited for.
void Instance::RemoveListener(QX_Listener listener) {
  std::lock_guard lock(storeMutex_);
  auto it = listeners_.find(listener);
  if (it == listeners_.end()) return;
  std::vector<QX_Listener>& ids = entries_[it->second.entryIndex].listeners;
  ids.erase(std::find(ids.begin(), ids.end(), listener));
  // Its queued notifications stay queued; the dispatcher drops them, the listener being gone.
  listeners_.erase(it);
}

void Instance::DispatchLoop() {
  std::unique_lock lock(storeMutex_);
  for (;;) {
    dispatchWake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    EntryNotification note = std::move(queue_.front());
    queue_.pop_front();
    auto it = listeners_.find(note.listener);
    if (it == listeners_.end()) continue;
    // Deciding to start under the lock is what lets RemoveListener promise no later start.
    std::shared_ptr<const Callback> callback = it->second.callback;
    // The callback writes as whoever registered it.
    SetCurrentWriter(it->second.writer);
    // Unlocked so that the callback can itself call AddListener or RemoveListener, which take this
    // mutex.
    lock.unlock();
    // An exception that left the thread would end the process; reported here, it costs only this
    // one call.
    try {
      (*callback)(note);
    } catch (const std::exception& error) {
      Report("quendle: listener on \"" + Printable(note.name) + "\" threw: " + error.what());
    } catch (...) {
      Report("quendle: listener on \"" + Printable(note.name) + "\" threw an exception that is not a std::exception");
    }
    // If the listener was removed meanwhile this is the last reference, and what the callback
    // captured is destroyed here, before the lock is taken again.
    callback.reset();
    SetCurrentWriter(nullptr);
    lock.lock();
  }
  // Notes still queued at a stop are dropped, not delivered.
  queue_.clear();
  lock.unlock();
  ThreadEnded();
}

}  // namespace quendle::detail

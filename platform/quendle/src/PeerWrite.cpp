// Writes that come from peers, with the rules a peer is held to (names, types, read-only prefixes,
// the table's limits), and the writes made for the peers when the last console is lost.
#include "Store.h"

#include "Report.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quendle::detail {
namespace {

// What a peer must send instead of a value of another type.
std::string WrongTypeMessage(std::string_view name, QX_Type type) {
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

}  // namespace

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
    if (e && e->value && e->value->IsArray()) {
      if (e->value->type() != value->type()) value = EmptyArray(e->value->type(), value->time());
    } else if (!e || !e->value || options.retype) {
      return {kWrongType, std::string(fullName) + (e && e->value ? " is a " + std::string(TypeName(e->value->type())) : std::string(" has no value yet")) +
                              ", and an empty array has no element type; send at least one element"};
    }
  }
  if (e && e->value && e->value->type() != value->type() && !options.retype) {
    return {kWrongType, WrongTypeMessage(fullName, e->value->type())};
  }
  const unsigned int kind = e && e->value ? QX_NOTIFY_UPDATE : QX_NOTIFY_NEW;
  if (limited && e && queue_.size() + CountMatches(*e, kind, false) > settings_.maxQueuedNotifications) {
    return {kBusy, "too many notifications are waiting to be handled; retry later"};
  }
  const std::size_t before = e ? ValueBytes(e->value.get()) : 0;
  const std::size_t after = (e ? 0 : fullName.size()) + ValueBytes(value.get());
  if (limited && after > before && tableBytes_ + (after - before) > settings_.maxTableBytes) {
    return {kTableFull, "the table would hold more than its limit of " + std::to_string(settings_.maxTableBytes) +
                            " bytes of names and values; write a shorter value"};
  }
  const QX_Entry handle = e ? (number_ << kIndexBits) | (it->second + 1) : AppendEntry(fullName);
  if (!e) e = &entries_[IndexOf(handle)];
  tableBytes_ = tableBytes_ - before + ValueBytes(value.get());
  e->value = value;
  // The peer's value supersedes an unflushed local one; the peer's receiver forwards it.
  if (e->pending) {
    e->pending = false;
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
  if (std::find(prefixes.begin(), prefixes.end(), std::string()) != prefixes.end()) {
    throw std::invalid_argument("quendle: a read-only prefix is empty, which would make every entry read-only; give a prefix such as \"/table/\"");
  }
  std::lock_guard lock(storeMutex_);
  peerReadOnly_ = std::move(prefixes);
}

void Instance::AddConsoleLossWrites(std::vector<EntryWrite> writes) {
  for (const EntryWrite& write : writes) {
    if (write.name.empty() || !write.value || write.value->type() == QX_UNASSIGNED) {
      throw std::invalid_argument("quendle: a console-loss write needs a name and a value; \"" + Printable(write.name) +
                                  "\" has none");
    }
  }
  std::lock_guard lock(storeMutex_);
  for (EntryWrite& write : writes) {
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

}  // namespace quendle::detail

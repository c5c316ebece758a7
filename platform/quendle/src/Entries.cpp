// The entry table: names to handles, reads, and local writes.
#include "Store.h"

#include <stdexcept>
#include <utility>

namespace quendle::detail {

// Null for 0, for another instance's handle and for an index past the table's end, so that callers
// have one test for a bad handle. The caller holds storeMutex_, as entries_ may grow meanwhile.
Instance::Entry* Instance::EntryAt(QX_Entry entry) {
  if (entry == 0 || InstanceOf(entry) != number_) return nullptr;
  const uint32_t index = IndexOf(entry);
  return index < entries_.size() ? &entries_[index] : nullptr;
}

const Instance::Entry* Instance::EntryAt(QX_Entry entry) const {
  return const_cast<Instance*>(this)->EntryAt(entry);
}

// The caller holds storeMutex_ and has checked that the name is valid and not yet in byName_. The
// new entry has no value, so only its name counts toward tableBytes_. The handle carries index +
// 1: index 4 in instance 2 gives (2 << kIndexBits) | 5.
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
  std::lock_guard lock(storeMutex_);
  if (auto it = byName_.find(fullName); it != byName_.end()) return (number_ << kIndexBits) | (it->second + 1);
  return AppendEntry(fullName);
}

// Unlike GetEntry this adds nothing: an unknown name gives 0, which is no entry's handle.
QX_Entry Instance::FindEntry(std::string_view fullName) const {
  std::lock_guard lock(storeMutex_);
  auto it = byName_.find(fullName);
  return it == byName_.end() ? 0 : (number_ << kIndexBits) | (it->second + 1);
}

std::vector<EntryInfo> Instance::GetEntryInfo(std::string_view prefix) const {
  std::vector<EntryInfo> out;
  std::lock_guard lock(storeMutex_);
  // byName_ is sorted, so the names with one prefix lie together and the scan stops at the first
  // without it. An empty prefix lists every entry that has a value.
  for (auto it = byName_.lower_bound(prefix); it != byName_.end() && it->first.starts_with(prefix); ++it) {
    const Entry& entry = entries_[it->second];
    if (entry.value) out.push_back(EntryInfo{(number_ << kIndexBits) | (it->second + 1), entry.name, entry.value});
  }
  return out;
}

EntryPiece Instance::GetEntryPiece(std::string_view after, std::size_t maxBytes) const {
  EntryPiece piece;
  std::size_t bytes = 0;
  std::lock_guard lock(storeMutex_);
  // Starts after the name given, so passing the last piece's `last` goes on where it ended. With
  // maxBytes 10 and entries of 6, 7 and 5 bytes, the piece takes the first two (13 bytes) and
  // leaves the third; bytes == 0 lets one entry through whatever its size.
  auto it = byName_.upper_bound(after);
  // Entries without a value count their names too, so that no piece visits more than its bytes' worth.
  for (; it != byName_.end() && (bytes < maxBytes || bytes == 0); ++it) {
    const Entry& entry = entries_[it->second];
    bytes += entry.name.size() + ValueBytes(entry.value.get());
    if (entry.value) piece.entries.push_back(EntryInfo{(number_ << kIndexBits) | (it->second + 1), entry.name, entry.value});
    piece.last = entry.name;
  }
  piece.done = it == byName_.end();
  if (piece.last.empty()) piece.last = std::string(after);
  return piece;
}

std::string Instance::GetName(QX_Entry entry) const {
  std::lock_guard lock(storeMutex_);
  const Entry* e = EntryAt(entry);
  return e ? e->name : std::string();
}

std::shared_ptr<Value> Instance::GetValue(QX_Entry entry) const {
  std::lock_guard lock(storeMutex_);
  const Entry* e = EntryAt(entry);
  return e ? e->value : nullptr;
}

bool Instance::LocalWrite(QX_Entry entry, std::shared_ptr<Value> value, bool force, const Value* expected) {
  if (!value || value->type() == QX_UNASSIGNED) {
    throw std::invalid_argument("quendle: cannot store an empty or unassigned value; give a boolean, double or string");
  }
  std::unique_lock lock(storeMutex_);
  Entry* e = EntryAt(entry);
  if (!e) throw std::invalid_argument("quendle: write to an entry handle that names no entry; get it with GetEntry");
  if (!force && e->value && e->value->type() != value->type()) return false;
  // With `expected` the write happens only if the entry still holds that value; an unassigned
  // `expected` asks that it hold none.
  if (expected && !(e->value ? *e->value == *expected : expected->type() == QX_UNASSIGNED)) return false;
  const unsigned int kind = e->value ? QX_NOTIFY_UPDATE : QX_NOTIFY_NEW;
  tableBytes_ = tableBytes_ - ValueBytes(e->value.get()) + ValueBytes(value.get());
  e->value = std::move(value);
  // One slot per entry: further writes before the flush change only the value that goes out.
  if (!e->pending) {
    e->pending = true;
    pendingOrder_.push_back(IndexOf(entry));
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

}  // namespace quendle::detail

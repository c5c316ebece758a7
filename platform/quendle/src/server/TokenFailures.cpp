/*
 * Keeps one record per address key under a mutex, and turns each failed token check into an answer
 * now, an answer later or a drop. Failed finds or makes the record, counts the failure and sets
 * `waiting` when it hands out a late answer. The caller must then call Answered, because until
 * that flag clears, further failures of the address are dropped and neither age nor Succeeded
 * removes the record. Time comes in from the caller; nothing here sleeps or runs a timer.
 */
#include "TokenFailures.h"

#include <algorithm>
#include <cstring>

namespace quendle::detail {
namespace {

constexpr std::size_t kMostDoublings = 6;  // 64 times the delay at most

}  // namespace

// The key's 8 bytes fill the integer exactly; memcpy reads them whatever their alignment.
std::size_t TokenFailures::KeyHash::operator()(const Key& key) const {
  uint64_t value = 0;
  std::memcpy(&value, key.data(), sizeof value);
  return std::hash<uint64_t>()(value);
}

TokenFailures::Key TokenFailures::KeyOf(const unsigned char* bytes, std::size_t size) {
  Key key{};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (size == 16 && std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
    bytes += 12;
    size = 4;
  }
  if (size == 4) {
    // Apart from every IPv6 prefix: no global IPv6 /64 starts with 0xff 0x00.
    key[0] = 0xff;
    std::memcpy(key.data() + 4, bytes, 4);
  } else {
    // Of 16 bytes only the first 8 are kept, so all addresses of one /64 share a record.
    std::memcpy(key.data(), bytes, std::min<std::size_t>(size, key.size()));
  }
  return key;
}

TokenFailures::Verdict TokenFailures::Failed(const Key& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = records_.find(address);
  // An expired record is dropped so that counting starts again from zero.
  if (found != records_.end() && now - found->second.last >= settings_.forgetAfter && !found->second.waiting) {
    records_.erase(found);
    found = records_.end();
  }
  if (found == records_.end()) {
    if (records_.size() >= settings_.maxAddresses) {
      // Room: the records forgotten by now, else the one that failed longest ago.
      std::erase_if(records_, [&](const auto& item) {
        return !item.second.waiting && now - item.second.last >= settings_.forgetAfter;
      });
      if (records_.size() >= settings_.maxAddresses) {
        const auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
          return a.second.last < b.second.last;
        });
        records_.erase(oldest);
      }
    }
    found = records_.emplace(address, Record{}).first;
  }
  Record& record = found->second;
  // Done before the drop below, so dropped failures also lengthen the next delay and put off
  // forgetting.
  record.last = now;
  ++record.failures;
  if (record.waiting) return {Verdict::kDrop};
  if (record.failures <= settings_.allowed) return {Verdict::kAnswer};
  // With the defaults (5 allowed, 250 ms), failure 6 waits 250 ms, failure 7 500 ms, and failure
  // 12 or later 16 s. The return above ensures failures exceeds allowed, so the subtraction can't
  // wrap.
  const std::size_t doublings = std::min(record.failures - settings_.allowed - 1, kMostDoublings);
  record.waiting = true;
  return {Verdict::kAnswerLater, settings_.delay * (1 << doublings)};
}

// The count stays, so the next failure waits longer still. The record may have been evicted
// meanwhile; then there is nothing to clear.
void TokenFailures::Answered(const Key& address) {
  std::lock_guard lock(mutex_);
  if (const auto found = records_.find(address); found != records_.end()) found->second.waiting = false;
}

void TokenFailures::Succeeded(const Key& address) {
  std::lock_guard lock(mutex_);
  // A late answer still waits: its record goes once it is answered and forgotten.
  if (const auto found = records_.find(address); found != records_.end() && !found->second.waiting) records_.erase(found);
}

std::size_t TokenFailures::AddressesKept() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace quendle::detail

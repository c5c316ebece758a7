// An instance's message log: a bounded history of lines, and the receivers each new line is handed to.
#include <algorithm>
#include <chrono>
#include <string>

#include "Report.h"
#include "Store.h"

namespace quendle::detail {
namespace {

// At most `limit` bytes of `text`, not cutting a UTF-8 character in two.
std::string_view CutAt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // A byte of the form 10xxxxxx continues a character, so the cut moves back to a character's
  // first byte: "aé" (3 bytes) cut at 2 gives "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

void Instance::PostLog(std::string_view text) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Held until the receivers have run, so that they get the lines in seq order.
  std::lock_guard delivery(logDeliveryMutex_);
  LogLine line{0, now, std::string(CutAt(text, settings_.maxLogLineBytes))};
  {
    std::lock_guard lock(logMutex_);
    line.seq = ++lastLogSeq_;
    log_.push_back(line);
    logBytes_ += line.text.size();
    // Oldest lines go first. A line longer than maxLogBytes empties the whole log, itself
    // included, but the receivers still get it from `line`.
    while (log_.size() > settings_.maxLogLines || (logBytes_ > settings_.maxLogBytes && !log_.empty())) {
      logBytes_ -= log_.front().text.size();
      log_.pop_front();
    }
  }
  for (LogReceiver* receiver : logReceivers_) CallReceiver("log receiver", [&] { receiver->OnLog(line); });
}

std::vector<LogLine> Instance::GetLog() const {
  std::lock_guard lock(logMutex_);
  return {log_.begin(), log_.end()};
}

uint64_t Instance::AddLogReceiver(LogReceiver* receiver) {
  if (!receiver) throw std::invalid_argument("quendle: AddLogReceiver needs a receiver; it was given null");
  std::lock_guard delivery(logDeliveryMutex_);
  if (std::find(logReceivers_.begin(), logReceivers_.end(), receiver) == logReceivers_.end()) {
    logReceivers_.push_back(receiver);
  }
  // No line can be posted between the registration and this read, so the receiver gets the lines
  // with a seq above the returned one.
  std::lock_guard lock(logMutex_);
  return lastLogSeq_;
}

void Instance::RemoveLogReceiver(LogReceiver* receiver) {
  // Waits for a delivery under way, so the receiver is not called after this returns.
  std::lock_guard delivery(logDeliveryMutex_);
  logReceivers_.erase(std::remove(logReceivers_.begin(), logReceivers_.end(), receiver), logReceivers_.end());
}

}  // namespace quendle::detail

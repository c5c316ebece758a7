// Flushing: pending local changes handed to the flush receivers, on Flush() or from the periodic flush
// thread.
#include "Store.h"

#include "Report.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quendle::detail {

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
    uint64_t expirations = 0;
    // Nothing to read when a Flush() disarmed the timer after it fired: the batch went out already.
    [[maybe_unused]] const ssize_t got = read(flushTimer_, &expirations, sizeof expirations);
    {
      std::lock_guard lock(storeMutex_);
      if (stopping_) break;
    }
    Flush();
  }
  ThreadEnded();
}

void Instance::SetFlushTimer(std::chrono::nanoseconds delay) {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(delay.count() / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(delay.count() % 1'000'000'000);
  if (timerfd_settime(flushTimer_, 0, &when, nullptr) != 0) {
    Report(std::string("quendle: setting the periodic flush's timer failed: ") + std::strerror(errno));
  }
}

void Instance::Flush() {
  std::lock_guard delivery(deliveryMutex_);
  std::vector<EntryInfo> batch;
  {
    std::lock_guard lock(storeMutex_);
    batch.reserve(pendingOrder_.size());
    for (uint32_t index : pendingOrder_) {
      Entry& e = entries_[index];
      e.pending = false;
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
  for (FlushReceiver* receiver : receivers_) CallReceiver("flush receiver", [&] { receiver->OnFlush(batch); });
}

void Instance::AddFlushReceiver(FlushReceiver* receiver) {
  if (!receiver) throw std::invalid_argument("quendle: AddFlushReceiver needs a receiver; it was given null");
  std::lock_guard delivery(deliveryMutex_);
  if (std::find(receivers_.begin(), receivers_.end(), receiver) == receivers_.end()) receivers_.push_back(receiver);
}

void Instance::RemoveFlushReceiver(FlushReceiver* receiver) {
  std::lock_guard delivery(deliveryMutex_);
  receivers_.erase(std::remove(receivers_.begin(), receivers_.end(), receiver), receivers_.end());
}

}  // namespace quendle::detail

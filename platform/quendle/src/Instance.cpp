// The instances of the process, and each one's threads: their start and their stop.
#include "Store.h"

#include <pthread.h>
#include <sys/timerfd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace quendle::detail {
namespace {

// Trivially destructible and constant-initialized: valid for as long as any thread runs.
std::atomic<Instance*> instances[kMaxInstances + 1];
std::atomic<uint32_t> lastInstance{0};

// Names a thread for ps, top -H and perf (at most 15 characters); named by its creator, it has its
// name once the instance exists.
void NameThread(std::thread& thread, const char* name) { pthread_setname_np(thread.native_handle(), name); }

}  // namespace

Instance* Instance::Find(QX_Inst handle) {
  if (handle == 0 || handle > kMaxInstances) return nullptr;
  return instances[handle].load(std::memory_order_acquire);
}

QX_Inst Instance::Create(const QuendleInstance::Settings& settings) {
  if (settings.flushPeriod.count() < 0) {
    throw std::invalid_argument("quendle: flushPeriod is negative; use zero to turn the periodic flush off");
  }
  const uint32_t number = lastInstance.fetch_add(1) + 1;
  if (number > kMaxInstances) {
    throw std::length_error("quendle: a process may create at most 255 instances");
  }
  // Never deleted: late threads may still reach it (see Store.h).
  auto* instance = new Instance(number, settings);
  instance->Start();
  instances[number].store(instance, std::memory_order_release);
  return number;
}

Instance::Instance(uint32_t number, const QuendleInstance::Settings& settings)
    : number_(number), settings_(settings) {}

void Instance::Start() {
  std::lock_guard lock(lifecycleMutex_);
  dispatcher_ = std::thread([this] { DispatchLoop(); });
  NameThread(dispatcher_, "quendle-disp");
  dispatcherId_ = dispatcher_.get_id();
  ++liveThreads_;
  if (settings_.flushPeriod.count() > 0) {
    // Never closed, as the instance is never destroyed.
    flushTimer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (flushTimer_ < 0) throw std::system_error(errno, std::generic_category(), "quendle: the periodic flush's timer");
    flusher_ = std::thread([this] { FlushLoop(); });
    NameThread(flusher_, "quendle-flush");
    flusherId_ = flusher_.get_id();
    ++liveThreads_;
  }
}

void Instance::ThreadEnded() {
  std::lock_guard lock(lifecycleMutex_);
  if (--liveThreads_ == 0) threadsEnded_.notify_all();
}

void Instance::Stop() {
  const std::thread::id self = std::this_thread::get_id();
  std::thread dispatcher;
  std::thread flusher;
  bool claimed = false;
  bool ownThread = false;
  {
    std::lock_guard lock(lifecycleMutex_);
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
      stopping_ = true;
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
  if (dispatcher.joinable()) dispatcher.join();
  if (flusher.joinable()) flusher.join();
  std::unique_lock lock(lifecycleMutex_);
  threadsEnded_.wait(lock, [this] { return liveThreads_ == 0; });
}

}  // namespace quendle::detail

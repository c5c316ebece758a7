// Helpers shared by the quendle tests: instances that stop at the end of a test, a recorder of
// notifications and a gate for callbacks; waiting on the dispatcher and recording flushed batches come
// from dsqx/testing/TableWatch.h.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dsqx/testing/TableWatch.h"
#include "quendle/Peer.h"
#include "quendle/Quendle.h"

namespace quendle::testing {

using dsqx::testing::Change;
using dsqx::testing::Drain;
using dsqx::testing::FlushRecorder;
using dsqx::testing::kDeadline;

// A fresh instance, without periodic flush unless asked, stopped when the test ends. Its end waits for the
// dispatcher, so declare what callbacks use before it.
class TestInstance {
 public:
  explicit TestInstance(QuendleInstance::Settings settings = Quiet()) : instance_(QuendleInstance::Create(settings)) {}
  ~TestInstance() { instance_.Stop(); }
  TestInstance(const TestInstance&) = delete;
  TestInstance& operator=(const TestInstance&) = delete;

  static QuendleInstance::Settings Quiet() {
    QuendleInstance::Settings settings;
    settings.flushPeriod = std::chrono::milliseconds{0};
    return settings;
  }

  const QuendleInstance& operator*() const { return instance_; }
  const QuendleInstance* operator->() const { return &instance_; }

 private:
  QuendleInstance instance_;
};

// Collects notifications from any thread; the test waits for a count.
class Recorder {
 public:
  QuendleEntry::ListenerCallback Callback() {
    return [this](const EntryNotification& note) {
      std::lock_guard lock(mutex_);
      notes_.push_back(note);
      changed_.notify_all();
    };
  }

  ::testing::AssertionResult WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, kDeadline, [&] { return notes_.size() >= count; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << notes_.size() << " notifications, want " << count;
  }

  std::vector<EntryNotification> Notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EntryNotification> notes_;
};

// A gate that callbacks can wait at, opened once from the test.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  ::testing::AssertionResult WaitReached() {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, kDeadline, [&] { return reached_; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "nobody reached the gate";
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

}  // namespace quendle::testing

// Helpers shared by the quendle tests: instances that stop at the end of a test, waiting on the
// dispatcher, and recorders for notifications and flushed batches.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "quendle/Peer.h"
#include "quendle/Quendle.h"

namespace qx::testing {

// Generous: asynchronous results are awaited, never timed.
inline constexpr std::chrono::seconds kDeadline{10};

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

// Returns once every notification queued before the call has been delivered: the dispatcher runs them
// in order, so the notification of a peer write made now comes after all of them.
inline ::testing::AssertionResult Drain(QuendleInstance instance) {
  QuendleEntry entry = instance.GetEntry("/test/drain");
  auto reached = std::make_shared<std::promise<void>>();
  auto future = reached->get_future();
  const QX_Listener listener = entry.AddListener(
      [reached](const EntryNotification&) {
        try {
          reached->set_value();
        } catch (const std::future_error&) {
        }
      },
      QX_NOTIFY_NEW | QX_NOTIFY_UPDATE);
  const PeerWriteResult written = PeerWrite(instance, "/test/drain", Value::MakeBoolean(true));
  const bool ok = written.ok() && future.wait_for(kDeadline) == std::future_status::ready;
  instance.RemoveListener(listener);
  if (!written.ok()) return ::testing::AssertionFailure() << "drain write refused: " << written.message;
  if (!ok) return ::testing::AssertionFailure() << "the dispatcher did not reach the drain notification";
  return ::testing::AssertionSuccess();
}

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

// One flushed change, reduced to what the tests compare.
struct Change {
  std::string name;
  Value value;
  bool operator==(const Change&) const = default;
};

inline void PrintTo(const Change& change, std::ostream* os) {
  *os << change.name << "=";
  switch (change.value.type()) {
    case QX_BOOLEAN: *os << (change.value.GetBoolean() ? "true" : "false"); break;
    case QX_DOUBLE: *os << change.value.GetDouble(); break;
    case QX_STRING: *os << '"' << change.value.GetString() << '"'; break;
    default: *os << "(unassigned)";
  }
}

// Records flushed batches; registered on construction, removed on destruction.
class BatchRecorder : public FlushReceiver {
 public:
  explicit BatchRecorder(QuendleInstance instance) : instance_(instance) { AddFlushReceiver(instance_, this); }
  ~BatchRecorder() override { RemoveFlushReceiver(instance_, this); }

  void OnFlush(const std::vector<EntryInfo>& changes) override {
    std::vector<Change> batch;
    for (const EntryInfo& info : changes) batch.push_back({info.name, *info.value});
    std::lock_guard lock(mutex_);
    batches_.push_back(std::move(batch));
    changed_.notify_all();
  }

  ::testing::AssertionResult WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, kDeadline, [&] { return batches_.size() >= count; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << batches_.size() << " batches, want " << count;
  }

  std::vector<std::vector<Change>> Batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  QuendleInstance instance_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<Change>> batches_;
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

}  // namespace qx::testing

// Helpers shared by the quendle tests: instances that stop at the end of a test, a fresh process for
// tests of the default instance, a recorder of notifications and a gate for callbacks; waiting on the dispatcher and recording flushed batches come
// from dsqx/testing/TableWatch.h.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

// In the child of InFreshProcess: what failed, on stderr (the death test shows it), and exit 1 if anything did.
[[noreturn]] inline void ExitWithTheTestsResult() {
  const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result.total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result.GetTestPartResult(i);
    if (part.failed()) std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(), part.message());
  }
  std::fflush(stderr);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Runs `body` in a process of its own, started afresh (a death test of the threadsafe style execs the
// binary for this test alone): the default instance is made once per process and never destroyed, so a
// test of it would otherwise see the one an earlier test made, and leave its own to later ones. What
// fails inside fails the test through the child's exit code, and shows as the death test's message.
template <class Body>
void InFreshProcess(Body&& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        ExitWithTheTestsResult();
      },
      ::testing::ExitedWithCode(0), "");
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

/*
 * Checks how local writes to the store are gathered into batches and handed to flush receivers, by
 * an explicit Flush() or by the periodic flush thread. The tests write entries and then compare
 * the batches a FlushRecorder collected, or the flags a receiver of their own raised during
 * delivery. Those about the thread's sleep find it by its thread name and compare its count of
 * voluntary context switches before and after. Where a delivery has to be caught midway, a Gate
 * holds the receiver inside OnFlush until the test opens it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Support.h"
#include "dsqx/testing/ThreadWakes.h"

namespace quendle {
namespace {

using testing::FlushRecorder;
using testing::Change;
using testing::Gate;
using testing::TestInstance;

TEST(Flush, DeliversEachPendingLocalChangeOnceInFirstChangeOrder) {
  TestInstance instance;
  FlushRecorder batches(*instance);
  QuendleEntry a = instance->GetEntry("/f/a");
  QuendleEntry b = instance->GetEntry("/f/b");
  QuendleEntry c = instance->GetEntry("/f/c");
  instance->GetEntry("/f/untouched");
  instance->Flush();  // nothing pending: no batch

  // A batch lists names by their first pending write but carries the last value: a is written 1,
  // then 2, and comes out first with 2. The two equal writes to c make one change.
  a.ForceSetDouble(1);
  b.ForceSetBoolean(true);
  a.ForceSetDouble(2);
  c.SetString("x");
  c.SetString("x");
  // A peer's write makes nothing to flush, and one that lands on a pending local change takes that
  // change out. So neither /f/peer nor /f/superseded is in the expected batch.
  ASSERT_TRUE(PeerWrite(*instance, "/f/peer", Value::MakeDouble(1)).ok());
  instance->GetEntry("/f/superseded").ForceSetDouble(1);
  ASSERT_TRUE(PeerWrite(*instance, "/f/superseded", Value::MakeDouble(2)).ok());
  instance->Flush();
  instance->Flush();

  b.ForceSetBoolean(true);  // equal to what peers have, still a local write
  instance->Flush();

  const std::vector<std::vector<Change>> expected = {
      {{"/f/a", *Value::MakeDouble(2)}, {"/f/b", *Value::MakeBoolean(true)}, {"/f/c", *Value::MakeString("x")}},
      {{"/f/b", *Value::MakeBoolean(true)}},
  };
  EXPECT_EQ(batches.Batches(), expected);
}

TEST(Flush, PeriodicFlushDeliversWithoutACall) {
  QuendleInstance::Settings settings;
  settings.flushPeriod = std::chrono::milliseconds{5};
  TestInstance instance(settings);
  FlushRecorder batches(*instance);
  instance->GetEntry("/p/x").ForceSetDouble(1);
  // The batch comes from the flush thread, so the test has to wait for it before it may read index
  // 0.
  ASSERT_TRUE(batches.WaitFor(1));
  EXPECT_EQ(batches.Batches()[0], (std::vector<Change>{{"/p/x", *Value::MakeDouble(1)}}));
}

// The flush thread that is not among `before`: that of the instance created since.
pid_t FlushThreadOf(const std::vector<pid_t>& before) {
  for (pid_t tid : dsqx::testing::ThreadsNamed("quendle-flush")) {
    if (std::find(before.begin(), before.end(), tid) == before.end()) return tid;
  }
  // Zero stands for not found, and callers assert on it before they use the id.
  return 0;
}

// An idle stretch of many flush periods: a thread that flushed every period would wake in it.
void IdleStretch() { std::this_thread::sleep_for(std::chrono::milliseconds{50}); }

TEST(Flush, PeriodicFlushSleepsUntilALocalChangeIsPending) {
  QuendleInstance::Settings settings;
  settings.flushPeriod = std::chrono::milliseconds{1};
  // Taken before the instance exists, so that its own flush thread can be told from those of other
  // instances.
  const std::vector<pid_t> others = dsqx::testing::ThreadsNamed("quendle-flush");
  TestInstance instance(settings);
  FlushRecorder batches(*instance);
  const pid_t flusher = FlushThreadOf(others);
  ASSERT_NE(flusher, 0) << "no thread named quendle-flush";

  // The second round shows that the thread goes back to sleep after it has delivered a change.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto asleep = dsqx::testing::WaitUntilAsleep(flusher);
    ASSERT_TRUE(asleep) << "the flush thread never stayed asleep";
    IdleStretch();
    const auto after = dsqx::testing::ThreadOf(flusher);
    ASSERT_TRUE(after);
    // A thread that wakes and blocks again adds a voluntary switch. The idle stretch spans some 50
    // periods of 1 ms, so an equal count means that the thread slept through them all.
    EXPECT_EQ(after->voluntarySwitches, asleep->voluntarySwitches) << "the flush thread woke with nothing pending";
    // A peer's write and a Flush() with nothing pending do not wake it either.
    ASSERT_TRUE(PeerWrite(*instance, "/idle/peer", Value::MakeDouble(round)).ok());
    instance->Flush();
    // The first local change does, and it goes out with no call of Flush().
    instance->GetEntry("/idle/x").ForceSetDouble(round);
    ASSERT_TRUE(batches.WaitFor(round + 1));
    // Batches(round) leaves out the batches of earlier rounds. The exact match also shows that the
    // peer's write to /idle/peer was not delivered.
    EXPECT_EQ(batches.Batches(round), (std::vector<std::vector<Change>>{{{"/idle/x", *Value::MakeDouble(round)}}}));
  }
}

// A writer that flushes its own writes (the robot program's match time, the plug-in's panel) never wakes
// the flush thread, and a change left pending after such flushes still goes out one period later.
TEST(Flush, WritersThatFlushThemselvesNeverWakeThePeriodicFlush) {
  QuendleInstance::Settings settings;
  // Long against the time between a write and the Flush() that follows it, so the writer is the
  // one that delivers each change.
  settings.flushPeriod = std::chrono::milliseconds{200};
  const std::vector<pid_t> others = dsqx::testing::ThreadsNamed("quendle-flush");
  TestInstance instance(settings);
  FlushRecorder batches(*instance);
  const pid_t flusher = FlushThreadOf(others);
  ASSERT_NE(flusher, 0) << "no thread named quendle-flush";
  const auto asleep = dsqx::testing::WaitUntilAsleep(flusher);
  ASSERT_TRUE(asleep);
  QuendleEntry x = instance->GetEntry("/self/x");
  constexpr int kWrites = 50;
  for (int i = 1; i <= kWrites; ++i) {
    x.ForceSetDouble(i);
    instance->GetEntry("/self/y").ForceSetDouble(i);
    instance->Flush();
  }
  // Two writes and one Flush() a turn make one batch a turn, 50 in all. No wait is needed, as
  // Flush() has delivered its batch by the time it returns.
  ASSERT_EQ(batches.Batches().size(), static_cast<std::size_t>(kWrites));
  // Waits for sleep again before reading the count, so that a wake caused by the last writes is
  // included.
  const auto after = dsqx::testing::WaitUntilAsleep(flusher);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->voluntarySwitches, asleep->voluntarySwitches) << "a write that its writer flushed woke the flush thread";

  x.ForceSetDouble(0);
  ASSERT_TRUE(batches.WaitFor(kWrites + 1)) << "a change left pending was never flushed";
  EXPECT_EQ(batches.Batches(kWrites), (std::vector<std::vector<Change>>{{{"/self/x", *Value::MakeDouble(0)}}}));
}

TEST(Flush, AChangeMadeWhileTheFlushThreadDeliversGoesOutWithTheNextPeriod) {
  QuendleInstance::Settings settings;
  settings.flushPeriod = std::chrono::milliseconds{1};
  TestInstance instance(settings);
  Gate gate;
  struct HeldFirst : FlushReceiver {
    Gate* gate;
    std::atomic<int> calls{0};
    void OnFlush(const std::vector<EntryInfo>&) override {
      // Only the first delivery is held; fetch_add returns the count before the call, which is 0
      // just once.
      if (calls.fetch_add(1) == 0) gate->Wait();
    }
  } held;
  held.gate = &gate;
  AddFlushReceiver(*instance, &held);
  FlushRecorder batches(*instance);

  instance->GetEntry("/d/a").ForceSetDouble(1);
  ASSERT_TRUE(gate.WaitReached());  // the flush thread is inside its delivery of "/d/a"
  // The flush thread is busy in OnFlush and not waiting for a change. It has to look for pending
  // changes again before it sleeps, or /d/b would stay behind, since nobody calls Flush() here.
  instance->GetEntry("/d/b").ForceSetDouble(2);
  gate.Open();
  ASSERT_TRUE(batches.WaitFor(2)) << "a change made during a periodic delivery was left pending";
  EXPECT_EQ(batches.Batches(1), (std::vector<std::vector<Change>>{{{"/d/b", *Value::MakeDouble(2)}}}));
  // The receiver is destroyed before the instance, so it must be taken off while both still exist.
  RemoveFlushReceiver(*instance, &held);
}

TEST(Flush, StopEndsTheFlushThreadWhetherIdleOrWaitingOutItsPeriod) {
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "a change pending" : "idle");
    QuendleInstance::Settings settings;
    // Far longer than the deadline below, so a Stop() that sat out the period could not pass by
    // luck.
    settings.flushPeriod = std::chrono::hours{1};
    const QuendleInstance instance = QuendleInstance::Create(settings);
    // With a change pending the thread waits for its period to end; without one it waits for a
    // change. Stop() has to end both waits.
    if (pending) instance.GetEntry("/s/x").ForceSetDouble(1);
    auto stopped = std::async(std::launch::async, [&] { instance.Stop(); });
    ASSERT_EQ(stopped.wait_for(dsqx::testing::kDeadline), std::future_status::ready)
        << "Stop() waited for the flush period";
  }
}

// Checks, as batches arrive, that they come one at a time and that no value goes back in time.
class OrderChecker : public FlushReceiver {
 public:
  void OnFlush(const std::vector<EntryInfo>& changes) override {
    // A count other than 0 on entry means that another delivery is still inside OnFlush.
    if (inFlight_.fetch_add(1) != 0) overlapped = true;
    std::set<std::string> names;
    for (const EntryInfo& info : changes) {
      if (!names.insert(info.name).second) duplicated = true;
      // A name not seen before starts at 0, so writers must use values above 0; the test counts
      // from 1.
      double& last = last_[info.name];
      // An equal value counts as backwards too: each writer's values strictly rise, so a repeat
      // would be the same write delivered twice.
      if (info.value->GetDouble() <= last) backwards = true;
      last = info.value->GetDouble();
    }
    if (changes.empty()) empty = true;
    inFlight_.fetch_sub(1);
  }
  double Last(const std::string& name) { return last_[name]; }

  // Plain bools will do because deliveries do not overlap and the test reads them only after it
  // has removed the receiver.
  bool overlapped = false, duplicated = false, backwards = false, empty = false;

 private:
  std::atomic<int> inFlight_{0};
  std::map<std::string, double> last_;  // touched only inside OnFlush, which deliveries serialize
};

TEST(Flush, ConcurrentFlushesDeliverOneBatchAtATimeInOrder) {
  QuendleInstance::Settings settings;
  settings.flushPeriod = std::chrono::milliseconds{1};
  TestInstance instance(settings);
  OrderChecker checker;
  AddFlushReceiver(*instance, &checker);
  constexpr int kThreads = 4, kWrites = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      QuendleEntry mine = instance->GetEntry("/c/" + std::to_string(t));
      QuendleEntry shared = instance->GetEntry("/c/shared");
      for (int i = 1; i <= kWrites; ++i) {
        mine.ForceSetDouble(i);
        // One writer only, so the shared entry's values rise in a known order. With several, a
        // smaller value could rightly follow a larger one. Any thread's Flush() may still deliver
        // it.
        if (t == 0) shared.ForceSetDouble(i);
        instance->Flush();
      }
    });
  }
  for (std::thread& t : writers) t.join();
  instance->Flush();
  // Removal waits for a delivery in progress, which the periodic thread may still be making, so
  // the checker is at rest when it is read below.
  RemoveFlushReceiver(*instance, &checker);

  EXPECT_FALSE(checker.overlapped);
  EXPECT_FALSE(checker.duplicated);
  EXPECT_FALSE(checker.backwards);
  EXPECT_FALSE(checker.empty);
  // Each last value must be 300: batches may skip values in between, but a final write may not be
  // lost.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(checker.Last("/c/" + std::to_string(t)), kWrites);
  EXPECT_EQ(checker.Last("/c/shared"), kWrites);
}

TEST(Flush, RemovedReceiverIsNotCalledAndRemovalWaitsForDelivery) {
  TestInstance instance;
  Gate gate;
  std::atomic<int> calls{0};
  std::atomic<bool> deliveryDone{false};
  struct Blocking : FlushReceiver {
    Gate* gate;
    std::atomic<int>* calls;
    std::atomic<bool>* done;
    void OnFlush(const std::vector<EntryInfo>&) override {
      ++*calls;
      gate->Wait();
      *done = true;
    }
  } receiver;
  receiver.gate = &gate;
  receiver.calls = &calls;
  receiver.done = &deliveryDone;
  AddFlushReceiver(*instance, &receiver);

  instance->GetEntry("/r/x").ForceSetDouble(1);
  std::thread flusher([&] { instance->Flush(); });
  // Kept and asserted only after the joins: leaving the test with a joinable std::thread would end
  // the process.
  const bool reached = gate.WaitReached();
  std::atomic<bool> doneAtRemoval{false};
  std::thread remover([&] {
    RemoveFlushReceiver(*instance, &receiver);
    // Read as soon as the removal returns. It would be false if the removal had returned while
    // OnFlush was still at the gate.
    doneAtRemoval = deliveryDone.load();
  });
  gate.Open();
  flusher.join();
  remover.join();
  ASSERT_TRUE(reached);
  EXPECT_TRUE(doneAtRemoval);

  instance->GetEntry("/r/x").ForceSetDouble(2);
  instance->Flush();
  // The second write was flushed with the receiver gone, so the count stays at the one call made
  // before.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quendle

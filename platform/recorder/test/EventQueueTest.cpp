#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "EventQueue.h"
#include "dsqx/testing/ThreadWakes.h"

namespace orvex::recorder::detail {
namespace {

// Each reading a microsecond later than the last, on both clocks.
struct CountingClock final : Clock {
  Stamp Now() const override {
    const int64_t t = ++ticks;
    return Stamp{1'000'000 + t, t};
  }
  mutable std::atomic<int64_t> ticks{0};
};

using namespace std::chrono_literals;

// A turn as soon as something is queued; a turn that only a close or a full queue brings.
constexpr Turns kAtOnce{0ns, 0ns};
constexpr Turns kNotForAnHour{1h, 1h};

LogEvent Line(uint64_t n) { return LogEvent{n, "line " + std::to_string(n)}; }

uint64_t LineOf(const Event& event) { return std::get<LogEvent>(event.what).line; }

TEST(EventQueue, TakesEverythingInOrderThenCountsWhatDidNotFitAsOneGap) {
  const CountingClock clock;
  EventQueue queue(3, 1 << 20, kAtOnce, clock);
  for (uint64_t n = 1; n <= 7; ++n) queue.Push(Line(n));
  std::vector<Event> events;
  const std::optional<Gap> gap = queue.Take(events);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(LineOf(events[0]), 1u);
  EXPECT_EQ(LineOf(events[2]), 3u);
  EXPECT_LT(events[0].at.monoUs, events[2].at.monoUs);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->events, 4u);
  EXPECT_EQ(gap->from.monoUs, events[2].at.monoUs + 1);  // the 4th push
  EXPECT_EQ(gap->to.monoUs, events[2].at.monoUs + 4);    // the 7th
  EXPECT_EQ(queue.Offered(), 7u);

  // Room again once taken; the gap was handed over once.
  queue.Push(Line(8));
  EXPECT_FALSE(queue.Take(events));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(LineOf(events[0]), 8u);
}

TEST(EventQueue, GivesBackTheRoomOfABurstOnceItIsWritten) {
  const CountingClock clock;
  EventQueue queue(100000, std::size_t{1} << 30, kAtOnce, clock);
  const uint64_t burst = 4 * EventQueue::kKeptEvents;
  for (uint64_t n = 1; n <= burst; ++n) ASSERT_TRUE(queue.Push(Line(n)));
  std::vector<Event> events;
  queue.Take(events);
  ASSERT_EQ(events.size(), burst);
  EXPECT_EQ(LineOf(events.back()), burst);
  // The next turns, each of one event, hand the writer room for no more than a warm queue keeps: the
  // writer's burst-sized room is dropped before the swap, and the queue was given none of it.
  for (uint64_t n = burst + 1; n <= burst + 2; ++n) {
    queue.Push(Line(n));
    queue.Take(events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(LineOf(events[0]), n);
    EXPECT_LE(events.capacity(), EventQueue::kKeptEvents);
  }
}

TEST(EventQueue, BoundsTheBytesOfTextItHolds) {
  const CountingClock clock;
  EventQueue queue(1000, sizeof(Event) * 2 + 100, kAtOnce, clock);
  EXPECT_TRUE(queue.Push(LogEvent{1, std::string(50, 'a')}));
  EXPECT_FALSE(queue.Push(LogEvent{2, std::string(200, 'b')}));
  EXPECT_TRUE(queue.Push(LogEvent{3, "short"}));
  std::vector<Event> events;
  const std::optional<Gap> gap = queue.Take(events);
  EXPECT_EQ(events.size(), 2u);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->events, 1u);
}

TEST(EventQueue, AGapFromAFailedWriteJoinsThePendingOneAndWakesTheWriter) {
  const CountingClock clock;
  EventQueue queue(1, 1 << 20, kAtOnce, clock);
  queue.Push(Line(1));
  queue.Push(Line(2));  // dropped: stamp 2
  queue.AddToGap(5, Stamp{0, -10}, Stamp{0, 1});
  std::vector<Event> events;
  std::optional<Gap> gap = queue.Take(events);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->events, 6u);
  EXPECT_EQ(gap->from.monoUs, -10);
  EXPECT_EQ(gap->to.monoUs, 2);
  // A gap alone is something to write: Take does not wait for an event.
  queue.AddToGap(2, Stamp{0, 3}, Stamp{0, 4});
  gap = queue.Take(events);
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->events, 2u);
}

TEST(EventQueue, CloseEndsAWaitingTakeAndLeavesNothingBehind) {
  const CountingClock clock;
  EventQueue queue(10, 1 << 20, kNotForAnHour, clock);
  std::vector<Event> events(1);
  std::thread taker([&] { EXPECT_FALSE(queue.Take(events)); });
  queue.Close();
  taker.join();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(queue.Closed());
  // Queued after the close: taken at once, without the gathering wait.
  queue.Push(Line(1));
  queue.Take(events);
  EXPECT_EQ(events.size(), 1u);
}

// The writer sleeps through the events of a turn: the first sets the turn's time, the others only
// queue. A queue half full brings the turn forward.
TEST(EventQueue, TheTakerSleepsUntilItsTurnOrAHalfFullQueue) {
  const CountingClock clock;
  EventQueue queue(8, 1 << 20, kNotForAnHour, clock);
  std::atomic<pid_t> taker{0};
  std::vector<Event> events;
  std::thread thread([&] {
    taker = dsqx::testing::CurrentThreadId();
    queue.Take(events);
  });
  while (taker == 0) std::this_thread::yield();
  const std::optional<dsqx::testing::ThreadSample> before = dsqx::testing::WaitUntilAsleep(taker);
  ASSERT_TRUE(before);
  for (uint64_t n = 1; n <= 3; ++n) queue.Push(Line(n));
  const std::optional<dsqx::testing::ThreadSample> during = dsqx::testing::WaitUntilAsleep(taker);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->voluntarySwitches, before->voluntarySwitches) << "the taker woke before its turn";
  queue.Push(Line(4));  // half of 8: the turn is now
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (dsqx::testing::ThreadOf(taker) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  const bool tookWithoutClose = !dsqx::testing::ThreadOf(taker);
  queue.Close();  // ends the wait of a taker that the half-full queue did not wake
  thread.join();
  EXPECT_TRUE(tookWithoutClose);
  EXPECT_EQ(events.size(), 4u);
}

// A turn comes `gather` after the first event of a quiet spell, and not sooner than `commitWithin` after
// the last turn: later is always possible on a busy machine, sooner never.
TEST(EventQueue, ATurnIsNeverSoonerThanItsTime) {
  const CountingClock clock;
  EventQueue queue(100, 1 << 20, Turns{60ms, 150ms}, clock);
  std::vector<Event> events;
  const auto start = std::chrono::steady_clock::now();
  queue.Push(Line(1));
  queue.Take(events);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms) << "a lone event waits for others to join it";
  queue.Push(Line(2));
  queue.Take(events);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms + 150ms) << "a turn at most every commitWithin";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(LineOf(events[0]), 2u);
}

}  // namespace
}  // namespace orvex::recorder::detail

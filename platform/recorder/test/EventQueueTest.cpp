#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "EventQueue.h"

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

LogEvent Line(uint64_t n) { return LogEvent{n, "line " + std::to_string(n)}; }

uint64_t LineOf(const Event& event) { return std::get<LogEvent>(event.what).line; }

TEST(EventQueue, TakesEverythingInOrderThenCountsWhatDidNotFitAsOneGap) {
  const CountingClock clock;
  EventQueue queue(3, 1 << 20, clock);
  for (uint64_t n = 1; n <= 7; ++n) queue.Push(Line(n));
  std::vector<Event> events;
  const std::optional<Gap> gap = queue.Take(std::chrono::milliseconds(0), events);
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
  EXPECT_FALSE(queue.Take(std::chrono::milliseconds(0), events));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(LineOf(events[0]), 8u);
}

TEST(EventQueue, GivesBackTheRoomOfABurstOnceItIsWritten) {
  const CountingClock clock;
  EventQueue queue(100000, std::size_t{1} << 30, clock);
  const uint64_t burst = 4 * EventQueue::kKeptEvents;
  for (uint64_t n = 1; n <= burst; ++n) ASSERT_TRUE(queue.Push(Line(n)));
  std::vector<Event> events;
  queue.Take(std::chrono::milliseconds(0), events);
  ASSERT_EQ(events.size(), burst);
  EXPECT_EQ(LineOf(events.back()), burst);
  // The next turns, each of one event, hand the writer room for no more than a warm queue keeps: the
  // writer's burst-sized room is dropped before the swap, and the queue was given none of it.
  for (uint64_t n = burst + 1; n <= burst + 2; ++n) {
    queue.Push(Line(n));
    queue.Take(std::chrono::milliseconds(0), events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(LineOf(events[0]), n);
    EXPECT_LE(events.capacity(), EventQueue::kKeptEvents);
  }
}

TEST(EventQueue, BoundsTheBytesOfTextItHolds) {
  const CountingClock clock;
  EventQueue queue(1000, sizeof(Event) * 2 + 100, clock);
  EXPECT_TRUE(queue.Push(LogEvent{1, std::string(50, 'a')}));
  EXPECT_FALSE(queue.Push(LogEvent{2, std::string(200, 'b')}));
  EXPECT_TRUE(queue.Push(LogEvent{3, "short"}));
  std::vector<Event> events;
  const std::optional<Gap> gap = queue.Take(std::chrono::milliseconds(0), events);
  EXPECT_EQ(events.size(), 2u);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->events, 1u);
}

TEST(EventQueue, AGapFromAFailedWriteJoinsThePendingOneAndWakesTheWriter) {
  const CountingClock clock;
  EventQueue queue(1, 1 << 20, clock);
  queue.Push(Line(1));
  queue.Push(Line(2));  // dropped: stamp 2
  queue.AddToGap(5, Stamp{0, -10}, Stamp{0, 1});
  std::vector<Event> events;
  std::optional<Gap> gap = queue.Take(std::chrono::milliseconds(0), events);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->events, 6u);
  EXPECT_EQ(gap->from.monoUs, -10);
  EXPECT_EQ(gap->to.monoUs, 2);
  // A gap alone is something to write: Take does not wait for an event.
  queue.AddToGap(2, Stamp{0, 3}, Stamp{0, 4});
  gap = queue.Take(std::chrono::milliseconds(0), events);
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->events, 2u);
}

TEST(EventQueue, CloseEndsAWaitingTakeAndLeavesNothingBehind) {
  const CountingClock clock;
  EventQueue queue(10, 1 << 20, clock);
  std::vector<Event> events{Event{}};
  std::thread taker([&] { EXPECT_FALSE(queue.Take(std::chrono::hours(1), events)); });
  queue.Close();
  taker.join();
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(queue.Closed());
  // Queued after the close: taken at once, without the gathering wait.
  queue.Push(Line(1));
  queue.Take(std::chrono::hours(1), events);
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace orvex::recorder::detail

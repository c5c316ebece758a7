// The driver-station record of liborvex: what the setters store, what readers see, and the wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dsqx/testing/Deadline.h"
#include "dsqx/testing/ThreadWakes.h"
#include "orvex/DriverStation.h"
#include "orvex/DriverStationRecord.h"

namespace {

ORVEX_DriverStationRecord Snapshot() {
  ORVEX_DriverStationRecord record;
  ORVEX_GetDriverStationRecord(&record);
  return record;
}

}  // namespace

bool operator==(const ORVEX_DriverStationRecord& a, const ORVEX_DriverStationRecord& b) {
  return a.autonomous == b.autonomous && a.test == b.test && a.enabled == b.enabled && a.eStop == b.eStop &&
         a.fmsAttached == b.fmsAttached && a.dsAttached == b.dsAttached &&
         a.allianceStationSet == b.allianceStationSet && a.allianceStationId == b.allianceStationId &&
         (a.matchTime == b.matchTime || (a.matchTime != a.matchTime && b.matchTime != b.matchTime)) &&
         a.newDataCount == b.newDataCount && a.changeCount == b.changeCount &&
         a.stateChangeCount == b.stateChangeCount && a.interruptCount == b.interruptCount;
}

void PrintTo(const ORVEX_DriverStationRecord& r, std::ostream* os) {
  *os << "{auto " << r.autonomous << ", test " << r.test << ", enabled " << r.enabled << ", estop " << r.eStop
      << ", fms " << r.fmsAttached << ", ds " << r.dsAttached << ", station set " << r.allianceStationSet
      << " id " << r.allianceStationId << ", match time " << r.matchTime << ", new data " << r.newDataCount
      << ", changes " << r.changeCount << ", interrupts " << r.interruptCount << "}";
}

TEST(DriverStationRecord, EachSetterStoresOnlyItsField) {
  struct Case {
    std::string call;
    std::function<void()> set;
    std::function<void(ORVEX_DriverStationRecord&)> expect;
  };
  using R = ORVEX_DriverStationRecord;
  const std::vector<Case> cases = {
      {"Autonomous(1)", [] { ORVEX_SetDriverStationAutonomous(1); }, [](R& r) { r.autonomous = 1; }},
      {"Autonomous(0)", [] { ORVEX_SetDriverStationAutonomous(0); }, [](R& r) { r.autonomous = 0; }},
      {"Test(7)", [] { ORVEX_SetDriverStationTest(7); }, [](R& r) { r.test = 1; }},
      {"Test(0)", [] { ORVEX_SetDriverStationTest(0); }, [](R& r) { r.test = 0; }},
      {"Enabled(-1)", [] { ORVEX_SetDriverStationEnabled(-1); }, [](R& r) { r.enabled = 1; }},
      {"Enabled(0)", [] { ORVEX_SetDriverStationEnabled(0); }, [](R& r) { r.enabled = 0; }},
      {"EStop(1)", [] { ORVEX_SetDriverStationEStop(1); }, [](R& r) { r.eStop = 1; }},
      {"FmsAttached(2)", [] { ORVEX_SetDriverStationFmsAttached(2); }, [](R& r) { r.fmsAttached = 1; }},
      {"DsAttached(1)", [] { ORVEX_SetDriverStationDsAttached(1); }, [](R& r) { r.dsAttached = 1; }},
      {"DsAttached(0)", [] { ORVEX_SetDriverStationDsAttached(0); }, [](R& r) { r.dsAttached = 0; }},
      {"AllianceStationId(kBlue2)",
       [] { ORVEX_SetDriverStationAllianceStationId(HAL_AllianceStationID_kBlue2); },
       [](R& r) {
         r.allianceStationSet = 1;
         r.allianceStationId = 4;
       }},
      {"AllianceStationId(kRed1)",
       [] { ORVEX_SetDriverStationAllianceStationId(HAL_AllianceStationID_kRed1); },
       [](R& r) { r.allianceStationId = 0; }},
      {"AllianceStationId(-3)", [] { ORVEX_SetDriverStationAllianceStationId(-3); },
       [](R& r) { r.allianceStationId = -3; }},
      {"MatchTime(1234.5)", [] { ORVEX_SetDriverStationMatchTime(1234.5); },
       [](R& r) { r.matchTime = 1234.5; }},
      {"NotifyDriverStationNewData() after a change", [] { ORVEX_NotifyDriverStationNewData(); },
       [](R& r) {
         ++r.newDataCount;
         ++r.changeCount;
         ++r.stateChangeCount;  // more than the match time changed
       }},
      {"MatchTime(1300)", [] { ORVEX_SetDriverStationMatchTime(1300); }, [](R& r) { r.matchTime = 1300; }},
      {"NotifyDriverStationNewData() after a new match time", [] { ORVEX_NotifyDriverStationNewData(); },
       [](R& r) {
         ++r.newDataCount;
         ++r.changeCount;
       }},
      {"NotifyDriverStationNewData() with nothing changed", [] { ORVEX_NotifyDriverStationNewData(); },
       [](R& r) { ++r.newDataCount; }},
      {"MatchTime(1300) again", [] { ORVEX_SetDriverStationMatchTime(1300); }, [](R&) {}},
      {"NotifyDriverStationNewData() after the same value", [] { ORVEX_NotifyDriverStationNewData(); },
       [](R& r) { ++r.newDataCount; }},
      {"InterruptDriverStationWaits()", [] { ORVEX_InterruptDriverStationWaits(); },
       [](R& r) { ++r.interruptCount; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ORVEX_DriverStationRecord expected = Snapshot();
    c.expect(expected);
    c.set();
    EXPECT_EQ(Snapshot(), expected);
  }
}

TEST(DriverStationRecord, NotifyWakesEveryWaiterWithTheNewData) {
  // Only the wake-up can end these waits before the test's own timeout does.
  constexpr int32_t kOutOfReach = 3'600'000;
  const uint64_t seen = Snapshot().newDataCount;
  std::vector<ORVEX_DriverStationRecord> got(2);
  std::vector<ORVEX_Bool> arrived(2, 0);
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < got.size(); ++i) {
    waiters.emplace_back(
        [&, i] { arrived[i] = ORVEX_WaitForDriverStationData(seen, kOutOfReach, &got[i]); });
  }
  // Whether a waiter already waits or only starts after this, it must return with this data.
  ORVEX_SetDriverStationEnabled(1);
  ORVEX_SetDriverStationMatchTime(20);
  ORVEX_NotifyDriverStationNewData();
  for (std::thread& waiter : waiters) waiter.join();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(arrived[i], 1);
    EXPECT_EQ(got[i].newDataCount, seen + 1);
    EXPECT_EQ(got[i].enabled, 1);
    EXPECT_EQ(got[i].matchTime, 20);
  }
}

TEST(DriverStationRecord, WaitReturnsZeroWithoutNewDataAndStillCopies) {
  ORVEX_SetDriverStationTest(1);
  const ORVEX_DriverStationRecord now = Snapshot();
  for (const int32_t timeoutMs : {0, -5, 30}) {
    SCOPED_TRACE(timeoutMs);
    ORVEX_DriverStationRecord got = {};
    EXPECT_EQ(ORVEX_WaitForDriverStationData(now.newDataCount, timeoutMs, &got), 0);
    EXPECT_EQ(got, now);
  }
  // Data newer than what the caller has seen is reported at once, however short the timeout.
  ORVEX_NotifyDriverStationNewData();
  ORVEX_DriverStationRecord got = {};
  EXPECT_EQ(ORVEX_WaitForDriverStationData(now.newDataCount, 0, &got), 1);
  EXPECT_EQ(got.newDataCount, now.newDataCount + 1);
}

// Setters from several threads while a reader follows the notifications: no call is lost.
TEST(DriverStationRecord, CountsEveryNotificationFromConcurrentCallers) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 2000;
  const uint64_t start = Snapshot().newDataCount;
  std::thread reader([&] {
    ORVEX_DriverStationRecord record;
    uint64_t seen = start;
    while (seen < start + kThreads * kCalls) {
      if (ORVEX_WaitForDriverStationData(seen, 10000, &record) == 0) break;
      ASSERT_GT(record.newDataCount, seen);
      seen = record.newDataCount;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kCalls; ++i) {
        ORVEX_SetDriverStationEnabled(i % 2);
        ORVEX_SetDriverStationAllianceStationId(t);
        ORVEX_SetDriverStationMatchTime(i);
        ORVEX_NotifyDriverStationNewData();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  reader.join();
  EXPECT_EQ(Snapshot().newDataCount, start + kThreads * kCalls);
}

// The robot program's wait: announcements that change nothing leave it asleep; a change or an
// interrupt ends it, whether it already waits or starts only afterwards.
TEST(DriverStationRecord, ChangeWaitSleepsThroughAnnouncementsThatChangeNothing) {
  constexpr int32_t kOutOfReach = 3'600'000;
  ORVEX_SetDriverStationMatchTime(7);
  ORVEX_NotifyDriverStationNewData();
  const ORVEX_DriverStationRecord seen = Snapshot();
  std::atomic<pid_t> waiterId{0};
  ORVEX_DriverStationRecord got = {};
  ORVEX_Bool changed = 0;
  std::thread waiter([&] {
    waiterId = dsqx::testing::CurrentThreadId();
    changed = ORVEX_WaitForDriverStationChange(&seen, kOutOfReach, &got);
  });
  while (waiterId == 0) std::this_thread::yield();
  auto asleep = dsqx::testing::WaitUntilAsleep(waiterId);
  ASSERT_TRUE(asleep);
  const long switches = asleep->voluntarySwitches;
  for (int i = 0; i < 20; ++i) {
    ORVEX_SetDriverStationMatchTime(7);  // the value it has: no change
    ORVEX_NotifyDriverStationNewData();
    // A woken waiter shows as running until it sleeps again, with one more switch.
    asleep = dsqx::testing::WaitUntilAsleep(waiterId);
    ASSERT_TRUE(asleep);
  }
  EXPECT_EQ(asleep->voluntarySwitches, switches) << "an announcement without a change woke the waiter";

  ORVEX_SetDriverStationMatchTime(27);
  ORVEX_NotifyDriverStationNewData();
  waiter.join();
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(got.matchTime, 27);
  EXPECT_EQ(got.changeCount, seen.changeCount + 1);
  EXPECT_EQ(got.newDataCount, seen.newDataCount + 21);

  // A change announced before the wait starts is reported at once, however short the timeout.
  EXPECT_EQ(ORVEX_WaitForDriverStationChange(&seen, 0, &got), 1);
  // With nothing new: a timeout, and still a copy.
  const ORVEX_DriverStationRecord now = Snapshot();
  EXPECT_EQ(ORVEX_WaitForDriverStationChange(&now, 0, &got), 0);
  EXPECT_EQ(got, now);
}

TEST(DriverStationRecord, InterruptEndsChangeWaitsInProgressAndThoseOfOlderCopies) {
  constexpr int32_t kOutOfReach = 3'600'000;
  const ORVEX_DriverStationRecord seen = Snapshot();
  std::atomic<pid_t> waiterId{0};
  ORVEX_Bool result = 2;
  std::thread waiter([&] {
    waiterId = dsqx::testing::CurrentThreadId();
    ORVEX_DriverStationRecord got;
    result = ORVEX_WaitForDriverStationChange(&seen, kOutOfReach, &got);
  });
  while (waiterId == 0) std::this_thread::yield();
  ASSERT_TRUE(dsqx::testing::WaitUntilAsleep(waiterId));
  ORVEX_InterruptDriverStationWaits();
  waiter.join();
  EXPECT_EQ(result, 0);
  // A wait given a copy older than the interrupt ends at once, even though it starts after it.
  ORVEX_DriverStationRecord got;
  EXPECT_EQ(ORVEX_WaitForDriverStationChange(&seen, kOutOfReach, &got), 0);
  EXPECT_EQ(got.interruptCount, seen.interruptCount + 1);
}

// The recorder's view: every announced change, in order, from concurrent announcers; none that changed
// nothing; none once the observer is removed.
TEST(DriverStationRecord, ObserverSeesEveryChangedAnnouncementAndNothingAfterRemoval) {
  struct Seen {
    std::vector<double> matchTimes;  // guarded by the record's lock: the observer runs under it
  } seen;
  ORVEX_SetDriverStationMatchTime(-1);
  ORVEX_NotifyDriverStationNewData();
  const uint64_t changesBefore = Snapshot().changeCount;
  ORVEX_SetDriverStationObserver(
      [](void* context, const ORVEX_DriverStationRecord* record) {
        static_cast<Seen*>(context)->matchTimes.push_back(record->matchTime);
      },
      &seen, 0);
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  std::vector<std::thread> announcers;
  for (int t = 0; t < kThreads; ++t) {
    announcers.emplace_back([t] {
      for (int i = 0; i < kCalls; ++i) {
        ORVEX_SetDriverStationMatchTime(t * kCalls + i);
        ORVEX_NotifyDriverStationNewData();
        ORVEX_NotifyDriverStationNewData();  // the same data again: not a change
      }
    });
  }
  for (std::thread& announcer : announcers) announcer.join();
  ORVEX_SetDriverStationObserver(nullptr, nullptr, 0);
  const ORVEX_DriverStationRecord end = Snapshot();
  ORVEX_SetDriverStationMatchTime(1e9);
  ORVEX_NotifyDriverStationNewData();
  EXPECT_EQ(seen.matchTimes.size(), end.changeCount - changesBefore) << "every change seen, once";
  ASSERT_FALSE(seen.matchTimes.empty());
  EXPECT_EQ(seen.matchTimes.back(), end.matchTime);

  // Each thread's own values arrive in its order (another thread's set in between may make an
  // announcement carry that thread's value instead), and no value twice in a row.
  for (std::size_t i = 1; i < seen.matchTimes.size(); ++i) EXPECT_NE(seen.matchTimes[i], seen.matchTimes[i - 1]);
  std::vector<double> last(kThreads, -1);
  for (double time : seen.matchTimes) {
    const int thread = static_cast<int>(time) / kCalls;
    ASSERT_LT(thread, kThreads);
    EXPECT_GT(time, last[thread]);
    last[thread] = time;
  }
}

// An observer with a step, as the recorder follows the match time: a tick within the step of the match
// time it was last given passes it by; the tick into the next step, and any other change with the exact
// match time of its moment, reach it.
TEST(DriverStationRecord, ObserverWithAStepSeesEveryOtherChangeAndTheMatchTimeAtItsStep) {
  struct Seen {
    std::vector<std::pair<double, ORVEX_Bool>> records;  // match time, enabled; under the record's lock
  } seen;
  ORVEX_SetDriverStationEnabled(0);
  ORVEX_SetDriverStationMatchTime(0);
  ORVEX_NotifyDriverStationNewData();
  ORVEX_SetDriverStationObserver(
      [](void* context, const ORVEX_DriverStationRecord* record) {
        static_cast<Seen*>(context)->records.emplace_back(record->matchTime, record->enabled);
      },
      &seen, 100);
  for (int t = 20; t <= 260; t += 20) {
    ORVEX_SetDriverStationMatchTime(t);
    if (t == 140) ORVEX_SetDriverStationEnabled(1);
    ORVEX_NotifyDriverStationNewData();
  }
  ORVEX_SetDriverStationMatchTime(std::numeric_limits<double>::quiet_NaN());
  ORVEX_NotifyDriverStationNewData();
  ORVEX_SetDriverStationObserver(nullptr, nullptr, 0);
  ORVEX_SetDriverStationEnabled(0);
  ORVEX_NotifyDriverStationNewData();
  ASSERT_EQ(seen.records.size(), 4u);
  EXPECT_EQ(seen.records[0], std::make_pair(100.0, ORVEX_Bool{0}));
  EXPECT_EQ(seen.records[1], std::make_pair(140.0, ORVEX_Bool{1})) << "a change of state, at once";
  EXPECT_EQ(seen.records[2], std::make_pair(200.0, ORVEX_Bool{1}));
  EXPECT_TRUE(std::isnan(seen.records[3].first)) << "a time that is not finite is in no step";
}

// A reader that shows the match time in tenths: the ticks within a tenth leave it asleep, the tick that
// reaches the next tenth and any other change wake it.
TEST(DriverStationRecord, StepWaitSleepsThroughTicksWithinAStep) {
  constexpr int32_t kOutOfReach = 3'600'000;
  ORVEX_SetDriverStationMatchTime(120);
  ORVEX_NotifyDriverStationNewData();
  const auto waitFrom = [](const ORVEX_DriverStationRecord& seen, ORVEX_DriverStationRecord& got, ORVEX_Bool& result,
                           std::atomic<pid_t>& id) {
    return std::thread([&seen, &got, &result, &id] {
      id = dsqx::testing::CurrentThreadId();
      result = ORVEX_WaitForDriverStationStep(&seen, 100, kOutOfReach, &got);
    });
  };
  ORVEX_DriverStationRecord seen = Snapshot();
  ORVEX_DriverStationRecord got = {};
  ORVEX_Bool result = 2;
  std::atomic<pid_t> id{0};
  std::thread waiter = waitFrom(seen, got, result, id);
  while (id == 0) std::this_thread::yield();
  auto asleep = dsqx::testing::WaitUntilAsleep(id);
  ASSERT_TRUE(asleep);
  const long switches = asleep->voluntarySwitches;
  for (const double time : {140.0, 160.0, 180.0, 199.5}) {
    ORVEX_SetDriverStationMatchTime(time);
    ORVEX_NotifyDriverStationNewData();
    asleep = dsqx::testing::WaitUntilAsleep(id);
    ASSERT_TRUE(asleep);
  }
  EXPECT_EQ(asleep->voluntarySwitches, switches) << "a tick within the step woke the waiter";
  ORVEX_SetDriverStationMatchTime(200);
  ORVEX_NotifyDriverStationNewData();
  waiter.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(got.matchTime, 200);

  // Any other change wakes it mid-step; an interrupt ends the wait with 0.
  for (const bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "interrupt" : "another field");
    seen = Snapshot();
    id = 0;
    result = 2;
    waiter = waitFrom(seen, got, result, id);
    while (id == 0) std::this_thread::yield();
    ASSERT_TRUE(dsqx::testing::WaitUntilAsleep(id));
    if (interrupt) {
      ORVEX_InterruptDriverStationWaits();
    } else {
      ORVEX_SetDriverStationEStop(seen.eStop == 0);
      ORVEX_NotifyDriverStationNewData();
    }
    waiter.join();
    EXPECT_EQ(result, interrupt ? 0 : 1);
    EXPECT_EQ(got.stateChangeCount, seen.stateChangeCount + (interrupt ? 0 : 1));
  }
}

// What was announced between the reader's copy and its wait counts at once, by the same rule.
TEST(DriverStationRecord, StepWaitTakesWhatWasAnnouncedSinceTheCopy) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double step, from, to;
    ORVEX_Bool woken;
  };
  const std::vector<Case> cases = {
      {"within a step", 100, 120, 180, 0},     {"into the next step", 100, 180, 200, 1},
      {"back a step", 100, 120, 80, 1},         {"a step of 0: every change", 0, 120, 121, 1},
      {"a negative step: every change", -5, 120, 121, 1}, {"a step that is NaN", nan, 120, 121, 1},
      {"to NaN", 100, 120, nan, 1},             {"from infinity", 100, inf, 150, 1},
      {"steps of 1000", 1000, 20, 980, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ORVEX_SetDriverStationMatchTime(c.from);
    ORVEX_NotifyDriverStationNewData();
    const ORVEX_DriverStationRecord seen = Snapshot();
    ORVEX_SetDriverStationMatchTime(c.to);
    ORVEX_NotifyDriverStationNewData();
    ORVEX_DriverStationRecord got = {};
    EXPECT_EQ(ORVEX_WaitForDriverStationStep(&seen, c.step, 0, &got), c.woken);
    EXPECT_EQ(got, Snapshot());
  }
  // A setter's value that no announcement has carried yet does not count (a reader must not spin).
  const ORVEX_DriverStationRecord seen = Snapshot();
  ORVEX_SetDriverStationMatchTime(seen.matchTime + 1000);
  ORVEX_SetDriverStationDsAttached(seen.dsAttached == 0);
  ORVEX_DriverStationRecord got = {};
  EXPECT_EQ(ORVEX_WaitForDriverStationStep(&seen, 100, 0, &got), 0);
  ORVEX_NotifyDriverStationNewData();
  EXPECT_EQ(ORVEX_WaitForDriverStationStep(&seen, 100, 0, &got), 1);
}

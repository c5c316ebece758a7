// When a silent peer is pinged and dropped, on times the test gives: its own silence counts, the host's
// stalls do not.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../src/server/Liveness.h"

namespace quendle::testing {
namespace {

using quendle::detail::HostStalls;
using quendle::detail::Liveness;
using namespace std::chrono_literals;

using TimePoint = Liveness::Clock::time_point;
using Ms = std::chrono::milliseconds;

const TimePoint t0 = TimePoint{} + 1h;  // a moment of every beat below

TEST(Liveness, ASilentPeerIsPingedAtHalfItsTimeoutAndDroppedAtTheWhole) {
  HostStalls stalls;
  Liveness peer(1000ms, true, t0);
  Liveness::Step step = peer.Check(t0 + 500ms, t0 + 500ms, stalls);
  EXPECT_TRUE(step.ping);
  EXPECT_FALSE(step.drop);
  EXPECT_EQ(step.next, t0 + 1000ms);
  step = peer.Check(step.next, step.next, stalls);
  EXPECT_TRUE(step.drop);

  // One that answers is looked at again half a timeout after its answer.
  Liveness answering(1000ms, true, t0);
  answering.Check(t0 + 500ms, t0 + 500ms, stalls);
  answering.Heard(t0 + 510ms);
  step = answering.Check(t0 + 1000ms, t0 + 1000ms, stalls);
  EXPECT_FALSE(step.drop);
  EXPECT_FALSE(step.ping);
  EXPECT_EQ(step.next, t0 + 1010ms);
}

TEST(Liveness, TheHostsOwnStallIsNoPeersSilence) {
  HostStalls stalls;
  Liveness console(1000ms, true, t0);
  Liveness viewer(5000ms, true, t0);
  // The host stops at t0 + 100 ms for ten seconds: the console's check, due at 500 ms, runs 9.6 s late.
  const auto resumed = t0 + 10100ms;
  Liveness::Step step = console.Check(t0 + 500ms, resumed, stalls);
  EXPECT_FALSE(step.drop);
  EXPECT_TRUE(step.ping);
  EXPECT_EQ(step.next, resumed + 500ms);
  // The viewer's check, due just before the host ran again, is barely late, but the silence before the
  // stall's end is not the viewer's either.
  step = viewer.Check(resumed - 50ms, resumed + 1ms, stalls);
  EXPECT_FALSE(step.drop);
  // A peer that stays silent after the stall is dropped its own timeout after the host ran again.
  step = console.Check(resumed + 500ms, resumed + 500ms, stalls);
  EXPECT_FALSE(step.drop);
  EXPECT_TRUE(console.Check(resumed + 1000ms, resumed + 1000ms, stalls).drop);
}

TEST(Liveness, ACheckThatRunsSomewhatLateLooksAgainBeforeDropping) {
  HostStalls stalls;
  Liveness peer(1000ms, true, t0);
  peer.Check(t0 + 500ms, t0 + 500ms, stalls);
  // 300 ms late: what the peer sent meanwhile may not have been read yet.
  Liveness::Step step = peer.Check(t0 + 1000ms, t0 + 1300ms, stalls);
  EXPECT_FALSE(step.drop);
  EXPECT_EQ(step.next, t0 + 1550ms);
  EXPECT_TRUE(peer.Check(step.next, step.next, stalls).drop);
}

TEST(Liveness, ARoleChangeKeepsTheSilenceAndZeroNeverDrops) {
  HostStalls stalls;
  Liveness peer(5000ms, true, t0);
  peer.SetTimeout(1000ms);
  EXPECT_TRUE(peer.Check(t0 + 1200ms, t0 + 1200ms, stalls).drop);

  Liveness never(0ms, true, t0);
  const Liveness::Step step = never.Check(t0 + 1h, t0 + 1h, stalls);
  EXPECT_FALSE(step.drop);
  EXPECT_FALSE(step.ping);
  EXPECT_EQ(step.next, Liveness::Clock::time_point::max());

  Liveness silentPings(1000ms, false, t0);
  EXPECT_FALSE(silentPings.Check(t0 + 500ms, t0 + 500ms, stalls).ping);
}

// A peer under a session's checks, each run at the moment it is due, from its last byte at `from` until
// `until`: it answers every ping `answer` later (never, if none), and sends on its own every `sends`
// (never, if none), until it freezes at `frozen`.
struct Timeline {
  std::vector<TimePoint> pings;
  std::vector<TimePoint> heardBeforePing;  // its last byte before each ping
  std::optional<TimePoint> drop;
  std::optional<TimePoint> lastHeard;      // before the drop
};

Timeline Simulate(Liveness::Pings pings, Ms timeout, TimePoint from, TimePoint until, std::optional<Ms> answer,
                  std::optional<Ms> sends = std::nullopt, TimePoint frozen = TimePoint::max()) {
  HostStalls stalls;
  Liveness peer(timeout, pings, from);
  Timeline run;
  constexpr TimePoint kNever = TimePoint::max();
  TimePoint due = from, heard = from, answerAt = kNever;
  TimePoint sendAt = sends && from + *sends < frozen ? from + *sends : kNever;
  while (due < until) {
    if (answerAt <= due && answerAt <= sendAt) {
      peer.Heard(heard = answerAt);
      answerAt = kNever;
    } else if (sendAt <= due) {
      peer.Heard(heard = sendAt);
      sendAt = sendAt + *sends < frozen ? sendAt + *sends : kNever;
    } else {
      const Liveness::Step step = peer.Check(due, due, stalls);
      if (step.drop) {
        run.drop = due;
        run.lastHeard = heard;
        return run;
      }
      if (step.ping) {
        run.pings.push_back(due);
        run.heardBeforePing.push_back(heard);
        if (answer && due + *answer < frozen) answerAt = due + *answer;
      }
      due = step.next;
    }
  }
  return run;
}

TEST(Liveness, OnTheBeatSilentPeersArePingedTogetherAsOftenAndNoLaterThanAtHalfTheirTimeout) {
  for (const Ms timeout : {1000ms, 5000ms, 333ms}) {
    const auto half = std::chrono::nanoseconds(timeout) / 2;
    std::optional<std::vector<TimePoint>> firstsLater;
    // Peers whose last byte came at any phase of the beat; each answers its pings 3 ms later.
    for (const Ms phase : {0ms, 1ms, 130ms, 260ms, 499ms, 500ms, 777ms}) {
      SCOPED_TRACE(std::to_string(timeout.count()) + " ms, phase " + std::to_string(phase.count()) + " ms");
      const Timeline run = Simulate(Liveness::Pings::kOnBeat, timeout, t0 + phase, t0 + 20 * timeout, 3ms);
      ASSERT_FALSE(run.drop);
      ASSERT_GE(run.pings.size(), 30u);
      for (std::size_t i = 0; i < run.pings.size(); ++i) {
        EXPECT_LE(run.pings[i] - run.heardBeforePing[i], half) << "ping " << i;
        EXPECT_GE(run.pings[i] - run.heardBeforePing[i], half / 2) << "ping " << i;
      }
      // Until it has answered two pings, exactly at half its timeout, as without the beat.
      EXPECT_EQ(run.pings[0], t0 + phase + half);
      EXPECT_EQ(run.pings[1], run.heardBeforePing[1] + half);
      // Then onto the beat within two more pings (one may come early for it, at a quarter timeout after
      // the answer before; a second if that answer came just before a beat), and from there on the beat,
      // once each half timeout, as often as pings at half the timeout after each answer (which come a
      // round trip later each time).
      for (std::size_t i = 4; i < run.pings.size(); ++i) {
        EXPECT_EQ(run.pings[i].time_since_epoch() % half, 0ns) << "ping " << i;
        if (i > 4) {
          EXPECT_EQ(run.pings[i] - run.pings[i - 1], half) << "ping " << i;
        }
      }
      // The same moments for every peer, whatever its phase: their thread wakes once for all.
      std::vector<TimePoint> later;
      std::copy_if(run.pings.begin(), run.pings.end(), std::back_inserter(later),
                   [&](TimePoint t) { return t >= t0 + 5 * timeout && t < t0 + 15 * timeout; });
      if (!firstsLater) firstsLater = later;
      EXPECT_EQ(later, *firstsLater);
    }
  }
}

TEST(Liveness, OnTheBeatAFrozenPeerIsDroppedExactlyItsTimeoutAfterItsLastByte) {
  // Frozen from the start, or after it has answered pings on the beat for a while (its last byte an
  // answer), at any phase of the beat.
  for (const Ms phase : {0ms, 130ms, 260ms, 499ms}) {
    SCOPED_TRACE("phase " + std::to_string(phase.count()) + " ms");
    const Timeline silent = Simulate(Liveness::Pings::kOnBeat, 1000ms, t0 + phase, t0 + 10s, std::nullopt);
    ASSERT_TRUE(silent.drop);
    EXPECT_EQ(*silent.drop, t0 + phase + 1000ms);
    EXPECT_EQ(silent.pings.size(), 1u);
    for (const Ms frozen : {5000ms, 5100ms, 5260ms, 5499ms}) {
      const Timeline settled = Simulate(Liveness::Pings::kOnBeat, 1000ms, t0 + phase, t0 + 20s, 3ms, std::nullopt,
                                        t0 + phase + frozen);
      ASSERT_TRUE(settled.drop);
      EXPECT_EQ(*settled.drop, *settled.lastHeard + 1000ms);
      EXPECT_LT(*settled.lastHeard, t0 + phase + frozen);
      EXPECT_GE(*settled.lastHeard, t0 + phase + frozen - 500ms);
    }
  }
}

TEST(Liveness, OnTheBeatAPeerThatSendsOftenEnoughIsNeverPinged) {
  // On its own at least every quarter timeout.
  const Timeline often = Simulate(Liveness::Pings::kOnBeat, 1000ms, t0 + 77ms, t0 + 20s, 3ms, 240ms);
  EXPECT_TRUE(often.pings.empty());
  EXPECT_FALSE(often.drop);
  // Less often: pinged no later than half a timeout after its last byte, and kept.
  const Timeline sometimes = Simulate(Liveness::Pings::kOnBeat, 1000ms, t0 + 77ms, t0 + 20s, 3ms, 700ms);
  EXPECT_FALSE(sometimes.pings.empty());
  EXPECT_FALSE(sometimes.drop);
  for (std::size_t i = 0; i < sometimes.pings.size(); ++i) EXPECT_LE(sometimes.pings[i] - sometimes.heardBeforePing[i], 500ms);
}

}  // namespace
}  // namespace quendle::testing

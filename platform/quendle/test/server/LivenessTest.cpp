// When a silent peer is pinged and dropped, on times the test gives: its own silence counts, the host's
// stalls do not.
#include <chrono>

#include <gtest/gtest.h>

#include "../../src/server/Liveness.h"

namespace quendle::testing {
namespace {

using quendle::detail::HostStalls;
using quendle::detail::Liveness;
using namespace std::chrono_literals;

const Liveness::Clock::time_point t0 = Liveness::Clock::time_point{} + 1h;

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

}  // namespace
}  // namespace quendle::testing

// Connection tracking, without sockets: a connection here is a stub that records being shut down.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "../../src/server/Connections.h"

namespace quendle::testing {
namespace {

using quendle::detail::Connection;
using quendle::detail::Connections;

struct Stub final : Connection {
  void Shutdown() override { ++shutdowns; }
  int shutdowns = 0;
};

std::vector<std::shared_ptr<Stub>> Make(std::size_t count) {
  std::vector<std::shared_ptr<Stub>> made;
  for (std::size_t i = 0; i < count; ++i) made.push_back(std::make_shared<Stub>());
  return made;
}

// Connections that never finish their request must not keep a newcomer out: when there are too many
// pending, or no room is left, the oldest pending one is shut down to make room.
TEST(Connections, TheOldestPendingConnectionMakesRoomForANewcomer) {
  Connections tracking(/*maxConnections=*/10, /*maxPending=*/3, nullptr);
  auto c = Make(4);
  for (const auto& connection : c) tracking.Track(connection);
  for (int i : {0, 1, 2}) tracking.AddPending(c[i]);
  tracking.AddPending(c[0]);  // pending twice counts once, and stays where it was
  EXPECT_EQ(tracking.PendingCount(), 3u);

  // c[1] sent its request: it is no longer a candidate; c[0] is still the oldest.
  tracking.RemovePending(*c[1]);
  tracking.AddPending(c[3]);
  EXPECT_TRUE(tracking.MakeRoom());
  EXPECT_EQ(c[0]->shutdowns, 1);
  EXPECT_EQ(tracking.PendingCount(), 2u);

  // A kept-alive connection pending again is the newest: c[2] goes before it.
  tracking.AddPending(c[1]);
  EXPECT_TRUE(tracking.MakeRoom());
  EXPECT_EQ(c[2]->shutdowns, 1);
  EXPECT_EQ(c[1]->shutdowns, 0);
  EXPECT_EQ(c[3]->shutdowns, 0);
  // A connection shut down stays counted until it has closed and forgets itself.
  EXPECT_EQ(tracking.LiveCount(), 4u);
}

TEST(Connections, WithNoRoomAndNonePendingANewcomerIsRefused) {
  Connections tracking(/*maxConnections=*/2, /*maxPending=*/8, nullptr);
  auto c = Make(2);
  tracking.Track(c[0]);
  EXPECT_TRUE(tracking.MakeRoom());  // room left: nobody is shut down
  tracking.Track(c[1]);
  EXPECT_FALSE(tracking.MakeRoom());
  EXPECT_EQ(c[0]->shutdowns + c[1]->shutdowns, 0);

  // A pending connection that is gone already makes no room: the next one does.
  {
    auto gone = std::make_shared<Stub>();
    tracking.AddPending(gone);
  }
  tracking.AddPending(c[1]);
  EXPECT_TRUE(tracking.MakeRoom());
  EXPECT_EQ(c[1]->shutdowns, 1);
  EXPECT_EQ(tracking.PendingCount(), 0u);

  tracking.Forget(*c[1]);
  EXPECT_EQ(tracking.LiveCount(), 1u);
  EXPECT_TRUE(tracking.MakeRoom());
}

// Stop hands over what is open; the last one to leave afterwards says that all are gone, once.
TEST(Connections, AfterStopTheLastToLeaveSaysAllAreGone) {
  int allGone = 0;
  Connections tracking(10, 10, [&] { ++allGone; });
  auto c = Make(2);
  for (const auto& connection : c) tracking.Track(connection);
  tracking.Forget(*c[0]);
  EXPECT_EQ(allGone, 0);  // not stopping: leaving is nothing more

  EXPECT_FALSE(tracking.Stopping());
  const std::vector<std::shared_ptr<Connection>> open = tracking.Stop();
  EXPECT_TRUE(tracking.Stopping());
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0], c[1]);
  tracking.Forget(*c[1]);
  EXPECT_EQ(allGone, 1);

  // Nothing open at Stop: nothing is handed over, and nobody is left to say so.
  int none = 0;
  Connections empty(10, 10, [&] { ++none; });
  EXPECT_TRUE(empty.Stop().empty());
  EXPECT_EQ(none, 0);
}

// A team's few peers share one network thread; beyond a group on each, connections spread over every
// thread, and one that leaves makes room where it was.
TEST(Connections, NewConnectionsFillAThreadBeforeTheNextAndThenSpread) {
  constexpr std::size_t kThreads = 3;
  constexpr std::size_t kGroup = Connections::kThreadGroup;
  Connections tracking(100, 100, nullptr, kThreads);
  std::vector<std::shared_ptr<Stub>> open;
  std::vector<std::size_t> placed;
  const auto next = [&] {
    const std::size_t thread = tracking.ThreadForNext();
    open.push_back(std::make_shared<Stub>());
    tracking.Track(open.back(), thread);
    placed.push_back(thread);
    return thread;
  };
  for (std::size_t i = 0; i < kGroup; ++i) EXPECT_EQ(next(), 0u) << "connection " << i;
  EXPECT_EQ(next(), 1u);

  // One of the first thread's connections leaves: the next one takes its place.
  tracking.Forget(*open[3]);
  EXPECT_EQ(next(), 0u);
  // An HTTP connection that becomes a peer keeps its thread and its count.
  auto peer = std::make_shared<Stub>();
  tracking.Replace(*open[0], peer);
  EXPECT_EQ(tracking.LiveCount(), open.size() - 1);
  EXPECT_EQ(next(), 1u);

  // Every thread holds its group: the one with the fewest takes the next.
  while (tracking.LiveCount() < kThreads * kGroup) next();
  EXPECT_EQ(placed.back(), 2u);
  std::vector<std::size_t> spread;
  for (std::size_t i = 0; i < kThreads; ++i) spread.push_back(next());
  std::sort(spread.begin(), spread.end());
  EXPECT_EQ(spread, (std::vector<std::size_t>{0, 1, 2}));
}

}  // namespace
}  // namespace quendle::testing

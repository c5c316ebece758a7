// Connection tracking, without sockets: a connection here is a stub that records being shut down.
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

}  // namespace
}  // namespace quendle::testing

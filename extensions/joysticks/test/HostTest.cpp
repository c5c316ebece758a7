// orvex-sim with the driver-station plug-in and the joystick extension, through the wire protocol: a
// console's joystick reaches the robot, and goes neutral when the last console is lost.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "dsqx/testing/OrvexSim.h"
#include "dsqx/testing/WsClient.h"

namespace joysticks {
namespace {

using dsqx::testing::json;
using dsqx::testing::WsClient;

// The table as a peer sees it: the snapshot, then every update applied in order.
class TableView {
 public:
  explicit TableView(WsClient& peer) : peer_(peer) {}
  // Reads until entry `name` holds `value`; false if it does not in time.
  bool WaitForValue(const std::string& name, const json& value) {
    for (;;) {
      if (const auto it = values_.find(name); it != values_.end() && it->second == value) return true;
      const json message = peer_.ReadJson();
      if (message.is_null()) return false;
      if (message.contains("entries")) {
        for (const json& entry : message["entries"]) values_[entry["name"]] = entry["value"];
      }
    }
  }

 private:
  WsClient& peer_;
  std::map<std::string, json> values_;
};

void Set(WsClient& peer, const std::string& name, const json& value) {
  peer.Send(json{{"kind", "set"}, {"name", name}, {"value", value}}.dump());
}

TEST(JoysticksInOrvexSim, AConsolesJoystickReachesTheRobotAndGoesNeutralWhenTheConsoleIsLost) {
  // Not even --on-console-loss none keeps a stick held forward.
  dsqx::testing::OrvexSim sim({ORVEX_SIM_PATH, "--extension", DSQX_PLUGIN_PATH, "--extension", DSQX_JOYSTICKS_PATH,
                               "--on-console-loss", "none", "--dashboard", ""});
  const std::optional<uint16_t> port = sim.WaitUntilListening();
  ASSERT_TRUE(port) << sim.process().Stderr();
  auto viewer = WsClient::Connect(*port);
  auto console = WsClient::Connect(*port);
  ASSERT_TRUE(viewer && console);
  const json snapshot = viewer->ReadJson();
  bool listed = false;
  for (const json& entry : snapshot["entries"]) {
    listed = listed || (entry["name"] == "/sim/joysticks/0/axes" && entry["type"] == "double[]" && entry["value"] == json::array());
  }
  EXPECT_TRUE(listed) << snapshot.dump();
  TableView view(*viewer);
  console->ReadJson();
  console->Send(R"({"kind":"hello","role":"console"})");

  Set(*console, "/sim/joysticks/1/buttons", {true, false, false, true});
  Set(*console, "/sim/joysticks/1/povs", {270});
  Set(*console, "/sim/joysticks/1/axes", {0.5, -1});
  ASSERT_TRUE(view.WaitForValue("/sim/robot/joysticks_in_use", 1));
  ASSERT_TRUE(view.WaitForValue("/sim/robot/joysticks/1/axes", {0.5, -1}));
  // The type of an entry stays; an empty array keeps it.
  console->Send(R"({"kind":"set","name":"/sim/joysticks/1/axes","value":[true],"id":5})");
  json refused;
  do {
    refused = console->ReadJson();
  } while (!refused.is_null() && refused.value("kind", "") != "error");
  EXPECT_NE(refused.dump().find("is a double[]; send an array of numbers"), std::string::npos) << refused;

  console->Close();
  EXPECT_TRUE(view.WaitForValue("/sim/robot/joysticks/1/axes", json::array()));
  EXPECT_TRUE(view.WaitForValue("/sim/robot/joysticks_in_use", 0));
  EXPECT_EQ(sim.Stop(), 0);
  const std::string log = sim.process().Stderr();
  EXPECT_NE(log.find("robot: joystick 1 in use\n"), std::string::npos) << log;
  EXPECT_NE(log.find("robot: joystick 1 no longer in use"), std::string::npos) << log;
}

}  // namespace
}  // namespace joysticks

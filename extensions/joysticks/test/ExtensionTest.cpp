// The extension loaded as orvex-sim loads it, into this process with the real table library and the
// recording host: what it publishes, and each peer write handed to the host's setters in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExtensionLoader.h"
#include "dsqx/testing/RecordingHost.h"
#include "dsqx/testing/TableWatch.h"
#include "joysticks/Joysticks.h"
#include "quendle/Peer.h"
#include "quendle/Quendle.h"

namespace joysticks {
namespace {

using dsqx::testing::HostCall;
using quendle::Value;

class ExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const orvex::sim::OpenedExtension extension = orvex::sim::OpenExtension(DSQX_JOYSTICKS_PATH);
    ASSERT_EQ(extension.error, "");
    // Set up once a process, however often it is called.
    ASSERT_EQ(extension.init(), 0);
    ASSERT_EQ(extension.init(), 0);
    ASSERT_TRUE(dsqx::testing::Drain(instance_));
    dsqx::testing::ClearCalls();
  }
  void TearDown() override { instance_.Stop(); }

  void Write(const std::string& name, std::shared_ptr<Value> value, quendle::PeerWriteOptions options = {}) {
    const quendle::PeerWriteResult result = quendle::PeerWrite(instance_, name, std::move(value), options);
    ASSERT_TRUE(result.ok()) << name << ": " << result.message;
  }

  // Waits until the host has had `count` calls.
  std::vector<HostCall> WaitForCalls(std::size_t count) {
    dsqx::testing::WaitForCalls([&](const std::vector<HostCall>& calls) { return calls.size() >= count; });
    return dsqx::testing::Calls();
  }

  quendle::QuendleInstance instance_ = quendle::QuendleInstance::GetDefault();
};

TEST_F(ExtensionTest, PublishesSixNeutralJoysticksAndTheirNeutralForALostConsole) {
  for (int j = 0; j < kJoysticks; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(*instance_.GetEntry(EntryName(j, "axes")).GetValue(), *Value::MakeDoubleArray({}));
    EXPECT_EQ(*instance_.GetEntry(EntryName(j, "buttons")).GetValue(), *Value::MakeBooleanArray({}));
    EXPECT_EQ(*instance_.GetEntry(EntryName(j, "povs")).GetValue(), *Value::MakeDoubleArray({}));
    EXPECT_EQ(*instance_.GetEntry(EntryName(j, "name")).GetValue(), *Value::MakeString(""));
  }
  const std::vector<quendle::EntryWrite> neutral = quendle::GetConsoleLossWrites(instance_);
  ASSERT_EQ(neutral.size(), 3u * kJoysticks);
  for (const quendle::EntryWrite& write : neutral) {
    SCOPED_TRACE(write.name);
    EXPECT_TRUE(write.value->IsArray());
    EXPECT_EQ(write.value->ArraySize(), 0u);
    EXPECT_EQ(write.value->type(), instance_.GetEntry(write.name).GetType());
  }
  EXPECT_TRUE(dsqx::testing::Calls().empty()) << "the extension called the host before any peer wrote";
}

TEST_F(ExtensionTest, EachWriteIsOneSetterCallThenTheAnnouncementInTheOrderWritten) {
  Write(EntryName(3, "axes"), Value::MakeDoubleArray({0.5, -0.25}));
  Write(EntryName(3, "buttons"), Value::MakeBooleanArray({false, true}));
  Write(EntryName(3, "povs"), Value::MakeDoubleArray({90, 400}));
  Write(EntryName(3, "name"), Value::MakeString("Pad"));
  // A burst of frames, every one of them handed on in order.
  for (int i = 0; i <= 20; ++i) Write(EntryName(0, "axes"), Value::MakeDoubleArray({i / 20.0}));
  // Emptied, and a write of another type (a peer that retyped the entry): no axes at all.
  Write(EntryName(3, "axes"), Value::MakeDoubleArray({}));
  Write(EntryName(3, "buttons"), Value::MakeString("all of them"), {.retype = true});

  std::vector<HostCall> expected = {
      {"SetJoystickAxes", 3, {0.5, -0.25}}, {"NotifyDriverStationNewData", 0},
      {"SetJoystickButtons", 3, {0, 1}},    {"NotifyDriverStationNewData", 0},
      {"SetJoystickPOVs", 3, {90, -1}},     {"NotifyDriverStationNewData", 0},
  };
  for (int i = 0; i <= 20; ++i) {
    expected.push_back({"SetJoystickAxes", 0, {static_cast<float>(i / 20.0)}});
    expected.push_back({"NotifyDriverStationNewData", 0});
  }
  expected.insert(expected.end(), {{"SetJoystickAxes", 3, {}}, {"NotifyDriverStationNewData", 0},
                                   {"SetJoystickButtons", 3, {}}, {"NotifyDriverStationNewData", 0}});
  EXPECT_EQ(WaitForCalls(expected.size()), expected);
  ASSERT_TRUE(dsqx::testing::Drain(instance_));
  EXPECT_EQ(dsqx::testing::Calls().size(), expected.size()) << "the name reached the host, or a write did twice";
}

}  // namespace
}  // namespace joysticks

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "Support.h"

namespace qx {
namespace {

using testing::FlushRecorder;
using testing::Change;
using testing::Drain;
using testing::Gate;
using testing::Recorder;
using testing::TestInstance;

TEST(Peer, WriteOfAnotherTypeIsRefusedUnlessItRetypes) {
  Recorder recorder;
  TestInstance instance;
  instance->GetEntry("/t/boolean").ForceSetBoolean(false);
  instance->GetEntry("/t/double").ForceSetDouble(50);
  instance->GetEntry("/t/string").ForceSetString("red 1");
  for (const char* name : {"/t/boolean", "/t/double", "/t/string"}) {
    instance->GetEntry(name).AddListener(recorder.Callback(), QX_NOTIFY_UPDATE);
  }
  const struct {
    const char* name;
    std::shared_ptr<Value> value;
    const char* message;
  } cases[] = {
      {"/t/boolean", Value::MakeString("yes"), "/t/boolean is a boolean; send true or false"},
      {"/t/boolean", Value::MakeDouble(1), "/t/boolean is a boolean; send true or false"},
      {"/t/double", Value::MakeBoolean(true), "/t/double is a double; send a number"},
      {"/t/double", Value::MakeString("50"), "/t/double is a double; send a number"},
      {"/t/string", Value::MakeDouble(5), "/t/string is a string; send a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const PeerWriteResult result = PeerWrite(*instance, c.name, c.value);
    EXPECT_EQ(result.status, PeerWriteStatus::kWrongType);
    EXPECT_EQ(result.message, c.message);
  }
  EXPECT_EQ(*instance->GetEntry("/t/boolean").GetValue(), *Value::MakeBoolean(false));
  EXPECT_EQ(*instance->GetEntry("/t/double").GetValue(), *Value::MakeDouble(50));
  EXPECT_EQ(*instance->GetEntry("/t/string").GetValue(), *Value::MakeString("red 1"));
  ASSERT_TRUE(Drain(*instance));
  EXPECT_TRUE(recorder.Notes().empty());

  // An entry without a value takes any type; asked to, a write retypes an entry and notifies as any.
  instance->GetEntry("/t/empty");
  EXPECT_TRUE(PeerWrite(*instance, "/t/empty", Value::MakeString("first")).ok());
  QuendleEntry entry = instance->GetEntry("/t/boolean");
  ASSERT_TRUE(PeerWrite(*instance, entry.GetName(), Value::MakeString("yes"), {.retype = true}).ok());
  EXPECT_EQ(entry.GetType(), QX_STRING);
  EXPECT_EQ(entry.GetValue()->GetString(), "yes");
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(*recorder.Notes()[0].value, *Value::MakeString("yes"));
  EXPECT_EQ(PeerWrite(*instance, entry.GetName(), Value::MakeBoolean(true)).status, PeerWriteStatus::kWrongType);

  EXPECT_FALSE(entry.SetBoolean(true));  // a plain setter keeps the type
  EXPECT_EQ(entry.GetType(), QX_STRING);
  EXPECT_TRUE(entry.SetString("no"));
  entry.ForceSetBoolean(true);
  EXPECT_TRUE(entry.GetValue()->GetBoolean());
}

TEST(Peer, ReadOnlyPrefixesRefusePeersButNotLocalWrites) {
  Recorder recorder;
  TestInstance instance;
  QuendleEntry robot = instance->GetEntry("/sim/robot/enabled?");
  robot.ForceSetBoolean(false);
  robot.AddListener(recorder.Callback(), QX_NOTIFY_NEW | QX_NOTIFY_UPDATE);
  SetPeerReadOnly(*instance, {"/sim/robot/", "/other/"});

  const struct {
    const char* name;
    PeerWriteOptions options;
  } refused[] = {{"/sim/robot/enabled?", {}}, {"/sim/robot/enabled?", {.retype = true}}, {"/sim/robot/new", {}}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const PeerWriteResult result = PeerWrite(*instance, c.name, Value::MakeBoolean(true), c.options);
    EXPECT_EQ(result.status, PeerWriteStatus::kReadOnly);
    EXPECT_EQ(result.message, std::string(c.name) + " is read-only: the host publishes it for peers to read");
  }
  EXPECT_FALSE(robot.GetValue()->GetBoolean());
  EXPECT_FALSE(instance->FindEntry("/sim/robot/new"));
  ASSERT_TRUE(Drain(*instance));
  EXPECT_TRUE(recorder.Notes().empty());

  // A prefix is a prefix of the name, nothing more; local code writes as before.
  EXPECT_TRUE(PeerWrite(*instance, "/sim/robot", Value::MakeBoolean(true)).ok());
  EXPECT_TRUE(PeerWrite(*instance, "/sim/robots/x", Value::MakeBoolean(true)).ok());
  EXPECT_TRUE(robot.SetBoolean(true));

  // The list is replaced, never added to.
  SetPeerReadOnly(*instance, {"/other/"});
  EXPECT_TRUE(PeerWrite(*instance, "/sim/robot/enabled?", Value::MakeBoolean(false)).ok());
  EXPECT_EQ(PeerWrite(*instance, "/other/x", Value::MakeBoolean(false)).status, PeerWriteStatus::kReadOnly);
  EXPECT_THROW(SetPeerReadOnly(*instance, {"/other/", ""}), std::invalid_argument);
  EXPECT_EQ(PeerWrite(*instance, "/other/x", Value::MakeBoolean(false)).status, PeerWriteStatus::kReadOnly);
}

TEST(Peer, RefusedWritesChangeNothing) {
  QuendleInstance::Settings settings = TestInstance::Quiet();
  settings.maxEntries = 4;
  Recorder recorder;
  TestInstance instance(settings);
  // Entries without a value count too: these two and the drain entry.
  instance->GetEntry("/lim/a");
  instance->GetEntry("/lim/b").ForceSetDouble(1);
  instance->GetEntry("/test/drain");
  instance->GetEntry("/lim/b").AddListener(recorder.Callback(), QX_NOTIFY_NEW | QX_NOTIFY_UPDATE);

  ASSERT_TRUE(PeerWrite(*instance, "/lim/c", Value::MakeDouble(1)).ok());  // the fourth entry
  struct Case {
    std::string name;
    std::shared_ptr<Value> value;
    PeerWriteStatus status;
  } cases[] = {
      {"/lim/d", Value::MakeDouble(1), PeerWriteStatus::kEntryLimit},
      {"", Value::MakeDouble(1), PeerWriteStatus::kBadName},
      {std::string("/lim/b\0x", 8), Value::MakeDouble(2), PeerWriteStatus::kBadName},
      {"/lim/b", nullptr, PeerWriteStatus::kBadValue},
      {"/lim/b", std::make_shared<Value>(), PeerWriteStatus::kBadValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerWriteResult result = PeerWrite(*instance, c.name, c.value);
    EXPECT_EQ(result.status, c.status);
    EXPECT_FALSE(result.message.empty());
  }
  EXPECT_FALSE(instance->FindEntry("/lim/d"));
  EXPECT_FALSE(instance->FindEntry(std::string("/lim/b\0x", 8)));
  EXPECT_EQ(instance->GetEntry("/lim/b").GetValue()->GetDouble(), 1);
  EXPECT_EQ(instance->GetEntry("/lim/a").GetType(), QX_UNASSIGNED);

  // Existing entries stay writable by peers, and local code may still create entries.
  EXPECT_TRUE(PeerWrite(*instance, "/lim/a", Value::MakeDouble(5)).ok());
  EXPECT_TRUE(instance->GetEntry("/lim/local").SetDouble(1));
  ASSERT_TRUE(Drain(*instance));
  EXPECT_TRUE(recorder.Notes().empty());
}

TEST(Peer, BusyWhenTooManyNotificationsWait) {
  QuendleInstance::Settings settings = TestInstance::Quiet();
  settings.maxQueuedNotifications = 3;
  Gate gate;
  Recorder recorder;
  TestInstance instance(settings);
  instance->GetEntry("/busy/gate").AddListener([&](const EntryNotification&) { gate.Wait(); }, QX_NOTIFY_NEW);
  QuendleEntry entry = instance->GetEntry("/busy/x");
  entry.ForceSetDouble(0);
  entry.AddListener(recorder.Callback(), QX_NOTIFY_UPDATE);
  entry.AddListener(recorder.Callback(), QX_NOTIFY_UPDATE);

  EXPECT_TRUE(PeerWrite(*instance, "/busy/gate", Value::MakeBoolean(true)).ok());
  const bool reached = gate.WaitReached();
  const PeerWriteResult first = PeerWrite(*instance, "/busy/x", Value::MakeDouble(1));   // queue: 2
  const PeerWriteResult second = PeerWrite(*instance, "/busy/x", Value::MakeDouble(2));  // would be 4
  const double held = entry.GetValue()->GetDouble();
  const PeerWriteResult unwatched = PeerWrite(*instance, "/busy/new", Value::MakeDouble(1));  // queues none
  gate.Open();
  ASSERT_TRUE(reached);

  EXPECT_TRUE(first.ok());
  EXPECT_EQ(second.status, PeerWriteStatus::kBusy);
  EXPECT_FALSE(second.message.empty());
  EXPECT_EQ(held, 1);
  EXPECT_TRUE(unwatched.ok());
  ASSERT_TRUE(Drain(*instance));
  EXPECT_EQ(recorder.Notes().size(), 2u);
  EXPECT_TRUE(PeerWrite(*instance, "/busy/x", Value::MakeDouble(3)).ok());  // room again
}

// A write-back that corrects a peer's value must not undo a newer peer write that landed meanwhile.
TEST(Peer, CompareAndSetWritesOnlyOverTheExpectedValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::shared_ptr<Value> held;  // null: the entry has no value
    std::shared_ptr<Value> expected;
    bool stored;
  } cases[] = {
      {"same double", Value::MakeDouble(250), Value::MakeDouble(250), true},
      {"a newer double", Value::MakeDouble(50), Value::MakeDouble(250), false},
      {"NaN matches NaN", Value::MakeDouble(nan), Value::MakeDouble(nan), true},
      {"NaN is not a number", Value::MakeDouble(1), Value::MakeDouble(nan), false},
      {"another type, same text", Value::MakeString("250"), Value::MakeDouble(250), false},
      {"same boolean, another time", Value::MakeBoolean(true, 7), Value::MakeBoolean(true, 9), true},
      {"no value is unassigned", nullptr, std::make_shared<Value>(), true},
      {"no value is not false", nullptr, Value::MakeBoolean(false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestInstance instance;
    FlushRecorder flushed(*instance);
    QuendleEntry entry = instance->GetEntry("/cas/x");
    if (c.held) {
      ASSERT_TRUE(PeerWrite(*instance, "/cas/x", c.held).ok());
    }
    const auto before = entry.GetValue();

    EXPECT_EQ(entry.CompareAndSet(*c.expected, Value::MakeDouble(100)), c.stored);
    instance->Flush();
    if (c.stored) {
      EXPECT_EQ(*entry.GetValue(), *Value::MakeDouble(100));
      EXPECT_EQ(flushed.Batches(), (std::vector<std::vector<Change>>{{{"/cas/x", *Value::MakeDouble(100)}}}));
    } else {
      EXPECT_EQ(*entry.GetValue(), *before);
      EXPECT_TRUE(flushed.Batches().empty()) << "a refused write is not pending";
    }
  }
  EXPECT_THROW(QuendleEntry().CompareAndSet(Value(), Value::MakeDouble(1)), std::invalid_argument);
}

}  // namespace
}  // namespace qx

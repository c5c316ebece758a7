/*
 * Checks how entries are looked up by name and handle. A path built through tables and the same
 * full name must give one handle, malformed names must throw, and a handle that belongs to no
 * entry must read as empty but refuse writes. The tests work on their own TestInstance, except the
 * one for the default instance, which runs its body in a fresh process. Two tests race threads
 * against each other on creation and compare what they got after joining them.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Support.h"

namespace quendle {
namespace {

using testing::InFreshProcess;
using testing::TestInstance;

TEST(Names, FullNamesJoinThePathAndNameOneEntry) {
  TestInstance instance;
  TestInstance other;
  auto control = instance->GetTable("sim")->GetSubTable("DS_CONTROL");
  EXPECT_EQ(control->GetPath(), "/sim/DS_CONTROL");
  QuendleEntry enabled = control->GetSubTable("mode")->GetEntry("enabled?");
  EXPECT_EQ(enabled.GetName(), "/sim/DS_CONTROL/mode/enabled?");
  EXPECT_EQ(enabled.GetInstance(), *instance);
  EXPECT_EQ(enabled.GetType(), QX_UNASSIGNED);

  // Handles compare by entry and instance, not by name: `other` holds an entry of the same full
  // name and still has to differ.
  EXPECT_EQ(control->GetSubTable("mode")->GetEntry("enabled?"), enabled);
  EXPECT_EQ(instance->GetEntry("/sim/DS_CONTROL/mode/enabled?"), enabled);
  EXPECT_EQ(instance->FindEntry("/sim/DS_CONTROL/mode/enabled?"), enabled);
  EXPECT_NE(instance->GetEntry("/sim/DS_CONTROL/mode/teleop?"), enabled);
  EXPECT_NE(other->GetEntry("/sim/DS_CONTROL/mode/enabled?"), enabled);
  EXPECT_FALSE(instance->FindEntry("/sim/nothing"));

  // Any character but "/" and NUL belongs to a name.
  QuendleEntry odd = instance->GetTable("a b")->GetEntry("..\t\xc3\xa9?");
  EXPECT_EQ(odd.GetName(), "/a b/..\t\xc3\xa9?");

  // The trailing slash in "/sim/" keeps "/simulated" out of the filtered list. The unfiltered list
  // counts 3, as the entries above that were only looked up have no value.
  instance->GetEntry("/sim/b").ForceSetDouble(1);
  instance->GetEntry("/sim/a").ForceSetDouble(2);
  instance->GetEntry("/simulated").ForceSetDouble(3);
  std::vector<std::string> listed;
  for (const EntryInfo& info : instance->GetEntryInfo("/sim/")) listed.push_back(info.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"/sim/a", "/sim/b"}));  // sorted; entries without value left out
  EXPECT_EQ(instance->GetEntryInfo().size(), 3u);
}

TEST(Names, InvalidNamesAreRefused) {
  TestInstance instance;
  auto table = instance->GetTable("t");
  // The length 3 is needed: built from the bare literal, the string would end at the NUL and be
  // "a", a valid name.
  for (const std::string& name : {std::string(), std::string("a/b"), std::string("/"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(instance->GetTable(name), std::invalid_argument);
    EXPECT_THROW(table->GetSubTable(name), std::invalid_argument);
    EXPECT_THROW(table->GetEntry(name), std::invalid_argument);
  }
  // A full name may hold slashes, so just the empty name and the NUL are tried here. Length 4
  // covers '/', 't', the NUL and 'x'.
  EXPECT_THROW(instance->GetEntry(""), std::invalid_argument);
  EXPECT_THROW(instance->GetEntry(std::string("/t\0x", 4)), std::invalid_argument);
  EXPECT_TRUE(instance->GetEntryInfo().empty());
}

// The one rule that GetEntry, PeerWrite and the server's parser apply.
TEST(Names, EntryNameProblemSaysWhatIsWrong) {
  // The limit is inclusive: "/t/a" has 4 bytes and passes at 4, "/t/ab" has 5 and fails. An empty
  // problem means the name is good, and "?" shows that no leading slash is required.
  const struct {
    std::string name;
    std::size_t maxBytes;
    std::string problem;
  } cases[] = {
      {"/t/a", 4, ""},
      {"?", SIZE_MAX, ""},
      {std::string(300, 'n'), SIZE_MAX, ""},
      {"", SIZE_MAX, "entry name is empty; give a full name such as \"/table/entry\""},
      {std::string("/t\0x", 4), SIZE_MAX, "entry name contains a NUL character; remove it"},
      {"/t/ab", 4, "entry name is 5 bytes long; the limit is 4 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(EntryNameProblem(c.name, c.maxBytes), c.problem) << c.name;
  TestInstance instance;
  EXPECT_EQ(PeerWrite(*instance, "", Value::MakeBoolean(true)).message, EntryNameProblem(""));
}

TEST(Names, InvalidHandlesReadEmptyAndRefuseWrites) {
  TestInstance instance;
  const QX_Entry real = instance->GetEntry("/h/x").GetHandle();
  // Three ways to hold no entry: the default handle, the one after the only handle given out so
  // far, and the real one with high bits set.
  for (QuendleEntry entry : {QuendleEntry(), QuendleEntry(real + 1), QuendleEntry(real | 0xff000000u)}) {
    SCOPED_TRACE(entry.GetHandle());
    EXPECT_EQ(entry.GetType(), QX_UNASSIGNED);
    // Reading gives an unassigned Value, not a null pointer. ASSERT stops here on null, since the
    // next check dereferences it.
    ASSERT_TRUE(entry.GetValue());
    EXPECT_EQ(entry.GetValue()->type(), QX_UNASSIGNED);
    EXPECT_EQ(entry.GetName(), "");
    EXPECT_FALSE(entry.GetInstance());
    EXPECT_THROW(entry.ForceSetDouble(1), std::invalid_argument);
    EXPECT_THROW(entry.SetBoolean(true), std::invalid_argument);
    EXPECT_THROW(entry.AddListener([](const EntryNotification&) {}, QX_NOTIFY_UPDATE), std::invalid_argument);
  }
  // From here the handle is valid, so the exceptions come from the argument: a null value, an
  // unassigned value and an empty callback.
  QuendleEntry entry(real);
  EXPECT_THROW(entry.SetValue(nullptr, true), std::invalid_argument);
  EXPECT_THROW(entry.SetValue(std::make_shared<Value>(), true), std::invalid_argument);
  EXPECT_THROW(entry.AddListener(nullptr, QX_NOTIFY_UPDATE), std::invalid_argument);

  // Without an instance, calls that would create or change something throw, lookups come back
  // empty, and the last three calls just have to return.
  const QuendleInstance none;
  EXPECT_THROW(none.GetEntry("/h/x"), std::invalid_argument);
  EXPECT_THROW(PeerWrite(none, "/h/x", Value::MakeDouble(1)), std::invalid_argument);
  EXPECT_THROW(SetPeerReadOnly(none, {"/h/"}), std::invalid_argument);
  EXPECT_FALSE(none.FindEntry("/h/x"));
  EXPECT_TRUE(none.GetEntryInfo().empty());
  none.Flush();
  none.RemoveListener(1);
  none.Stop();
}

TEST(Names, SameNameFromManyThreadsIsOneEntry) {
  TestInstance instance;
  constexpr int kThreads = 8, kNames = 200;
  // Sized before the threads start, so no push_back moves the outer vector. Each thread appends to
  // its own inner one and needs no lock.
  std::vector<std::vector<QX_Entry>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kNames; ++n) {
        // Half the threads go through tables, half through full names.
        QuendleEntry entry = t % 2 ? instance->GetTable("many")->GetEntry(std::to_string(n))
                                   : instance->GetEntry("/many/" + std::to_string(n));
        // Writes 67 of the 200 names (0, 3, ... 198), so that creating an entry also races with
        // setting its value.
        if (n % 3 == 0) entry.ForceSetDouble(t);
        handles[t].push_back(entry.GetHandle());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Position n holds the handle of name n in each thread, so equal vectors mean one entry per
  // name. The set then shows that no two names share a handle.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(handles[t], handles[0]);
  EXPECT_EQ(std::set<QX_Entry>(handles[0].begin(), handles[0].end()).size(), std::size_t{kNames});
}

TEST(Names, DefaultInstanceIsCreatedOnce) {
  InFreshProcess([] {
    std::vector<QuendleInstance> seen(8);
    std::vector<std::thread> threads;
    // The threads keep references to the slots, so `seen` has its full size before the first one
    // starts.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = QuendleInstance::GetDefault(); });
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(seen[0]);
    for (const QuendleInstance& instance : seen) EXPECT_EQ(instance, seen[0]);
    EXPECT_EQ(seen[0].GetSettings().flushPeriod, std::chrono::milliseconds{100});
    seen[0].Stop();
  });
}

}  // namespace
}  // namespace quendle

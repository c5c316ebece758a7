/*
 * Tests what reaches the table through PeerWrite and what a refusal leaves behind: its status and
 * message, the held value, the set of entries and the notifications. The usual course is to
 * prepare entries with local setters, add listeners, make peer writes, and drain the dispatcher
 * before counting what was recorded. Where the queue matters, a Gate blocks the dispatcher inside
 * a callback so that notifications pile up in a known number. The rest covers reading the table in
 * pieces, settings of the default instance and CompareAndSet.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "Support.h"

namespace quendle {
namespace {

using testing::FlushRecorder;
using testing::Change;
using testing::Drain;
using testing::InFreshProcess;
using testing::Gate;
using testing::Recorder;
using testing::TestInstance;

TEST(Peer, WriteOfAnotherTypeIsRefusedUnlessItRetypes) {
  Recorder recorder;
  TestInstance instance;
  instance->GetEntry("/t/boolean").ForceSetBoolean(false);
  instance->GetEntry("/t/double").ForceSetDouble(50);
  instance->GetEntry("/t/string").ForceSetString("red 1");
  // Listeners are added once the first values are in, so that whatever the recorder gets comes
  // from the writes below.
  for (const char* name : {"/t/boolean", "/t/double", "/t/string"}) {
    instance->GetEntry(name).AddListener(recorder.Callback(), QX_NOTIFY_UPDATE);
  }
  // Nothing is converted: 1 does not become true, and the string "50" is not parsed into a number.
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
  // Notifications arrive on another thread. Without the drain, an empty recorder could just mean
  // that one is still on its way.
  ASSERT_TRUE(Drain(*instance));
  EXPECT_TRUE(recorder.Notes().empty());

  // An entry without a value takes any type; asked to, a write retypes an entry and notifies as any.
  instance->GetEntry("/t/empty");
  EXPECT_TRUE(PeerWrite(*instance, "/t/empty", Value::MakeString("first")).ok());
  QuendleEntry entry = instance->GetEntry("/t/boolean");
  // The listener asked for updates alone and still hears this write: a change of type counts as an
  // update, not as a new entry.
  ASSERT_TRUE(PeerWrite(*instance, entry.GetName(), Value::MakeString("yes"), {.retype = true}).ok());
  EXPECT_EQ(entry.GetType(), QX_STRING);
  EXPECT_EQ(entry.GetValue()->GetString(), "yes");
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(*recorder.Notes()[0].value, *Value::MakeString("yes"));
  // The new type binds at once. A boolean, which this entry held a moment ago, is now the wrong
  // type.
  EXPECT_EQ(PeerWrite(*instance, entry.GetName(), Value::MakeBoolean(true)).status, PeerWriteStatus::kWrongType);

  EXPECT_FALSE(entry.SetBoolean(true));  // a plain setter keeps the type
  EXPECT_EQ(entry.GetType(), QX_STRING);
  EXPECT_TRUE(entry.SetString("no"));
  // The Force setter is the local counterpart of `retype`: it replaces the string with a boolean
  // without asking.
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
    // Asking to retype does not get past a read-only prefix, and neither does a name that has no
    // entry yet.
    PeerWriteOptions options;
  } refused[] = {{"/sim/robot/enabled?", {}}, {"/sim/robot/enabled?", {.retype = true}}, {"/sim/robot/new", {}}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const PeerWriteResult result = PeerWrite(*instance, c.name, Value::MakeBoolean(true), c.options);
    EXPECT_EQ(result.status, PeerWriteStatus::kReadOnly);
    EXPECT_EQ(result.message, std::string(c.name) + " is read-only: the host publishes it for peers to read");
  }
  EXPECT_FALSE(robot.GetValue()->GetBoolean());
  // The prefix is checked before the entry is made, so a refused write to a new name leaves no
  // empty entry behind.
  EXPECT_FALSE(instance->FindEntry("/sim/robot/new"));
  ASSERT_TRUE(Drain(*instance));
  EXPECT_TRUE(recorder.Notes().empty());

  // A prefix is a prefix of the name, nothing more; local code writes as before.
  EXPECT_TRUE(PeerWrite(*instance, "/sim/robot", Value::MakeBoolean(true)).ok());
  // "/sim/robots/x" differs from "/sim/robot/" at the 's', and "/sim/robot" above is too short to
  // contain its last slash.
  EXPECT_TRUE(PeerWrite(*instance, "/sim/robots/x", Value::MakeBoolean(true)).ok());
  EXPECT_TRUE(robot.SetBoolean(true));

  // The list is replaced, never added to.
  SetPeerReadOnly(*instance, {"/other/"});
  EXPECT_TRUE(PeerWrite(*instance, "/sim/robot/enabled?", Value::MakeBoolean(false)).ok());
  EXPECT_EQ(PeerWrite(*instance, "/other/x", Value::MakeBoolean(false)).status, PeerWriteStatus::kReadOnly);
  // An empty prefix would match every name, so the list is refused, and "/other/" is still
  // protected after the exception.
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
  // Created up front so that it takes its place in the count of four before the limit is tried,
  // and not later in Drain.
  instance->GetEntry("/test/drain");
  instance->GetEntry("/lim/b").AddListener(recorder.Callback(), QX_NOTIFY_NEW | QX_NOTIFY_UPDATE);

  ASSERT_TRUE(PeerWrite(*instance, "/lim/c", Value::MakeDouble(1)).ok());  // the fourth entry
  // The name is a std::string so that it can carry a NUL: 8 bytes are "/lim/b", the NUL and 'x'.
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
  // Still 1, not 2: the name with the NUL was not cut down to "/lim/b" and written there.
  EXPECT_EQ(instance->GetEntry("/lim/b").GetValue()->GetDouble(), 1);
  EXPECT_EQ(instance->GetEntry("/lim/a").GetType(), QX_UNASSIGNED);

  // Existing entries stay writable by peers, and local code may still create entries.
  EXPECT_TRUE(PeerWrite(*instance, "/lim/a", Value::MakeDouble(5)).ok());
  // GetEntry makes a fifth entry here although maxEntries is 4, because the limit binds peers and
  // not local code.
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
  // Listens for QX_NOTIFY_NEW, so the entry's first value, written below, is what sends the
  // dispatcher into the gate.
  instance->GetEntry("/busy/gate").AddListener([&](const EntryNotification&) { gate.Wait(); }, QX_NOTIFY_NEW);
  QuendleEntry entry = instance->GetEntry("/busy/x");
  entry.ForceSetDouble(0);
  entry.AddListener(recorder.Callback(), QX_NOTIFY_UPDATE);
  entry.AddListener(recorder.Callback(), QX_NOTIFY_UPDATE);

  EXPECT_TRUE(PeerWrite(*instance, "/busy/gate", Value::MakeBoolean(true)).ok());
  // Kept in a variable and asserted after gate.Open(). An ASSERT that returned with the gate shut
  // would leave the dispatcher waiting in it, while the instance's destructor waits for the
  // dispatcher.
  const bool reached = gate.WaitReached();
  // Two listeners watch the entry, so a write needs two places. The first takes the queue from 0
  // to 2, within the limit of 3. The second would need 4 and is refused whole instead of reaching
  // one listener.
  const PeerWriteResult first = PeerWrite(*instance, "/busy/x", Value::MakeDouble(1));   // queue: 2
  const PeerWriteResult second = PeerWrite(*instance, "/busy/x", Value::MakeDouble(2));  // would be 4
  // Read while the dispatcher is still held: an accepted write is stored at once and does not wait
  // for its notifications.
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
  // One accepted write times two listeners; the busy one left no notification.
  EXPECT_EQ(recorder.Notes().size(), 2u);
  EXPECT_TRUE(PeerWrite(*instance, "/busy/x", Value::MakeDouble(3)).ok());  // room again
}

TEST(Peer, WritesThatWouldGrowTheTablePastItsLimitAreRefused) {
  QuendleInstance::Settings settings = TestInstance::Quiet();
  settings.maxTableBytes = 64;  // names and values; a boolean counts 8
  Recorder recorder;
  TestInstance instance(settings);
  // "/test/drain" has 11 bytes and the boolean adds 8.
  instance->GetEntry("/test/drain").ForceSetBoolean(false);  // 19 bytes
  QuendleEntry a = instance->GetEntry("/a");
  ASSERT_TRUE(PeerWrite(*instance, "/a", Value::MakeString(std::string(40, 'x'))).ok());  // 42: 61 in all
  // Added after the first write, so the recorder's count starts with the cases below and can be
  // compared with `accepted`.
  a.AddListener(recorder.Callback(), QX_NOTIFY_UPDATE);

  // The cases run in order on one table. 19 + 2 + 43 bytes make 64 and fit, while 44 would make
  // 65. "/b" would add 2 + 8 to a full table. After "short" the table is down to 19 + 2 + 5 = 26
  // bytes.
  const struct {
    const char* name;
    std::shared_ptr<Value> value;
    bool ok;
  } cases[] = {
      {"/a", Value::MakeString(std::string(43, 'x')), true},   // exactly the limit
      {"/a", Value::MakeString(std::string(44, 'x')), false},
      {"/b", Value::MakeBoolean(true), false},                  // a new entry counts its name too
      {"/a", Value::MakeString(std::string(43, 'y')), true},   // the same size is no growth
      {"/a", Value::MakeString("short"), true},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value->IsString() ? c.value->GetString() : c.name);
    const PeerWriteResult result = PeerWrite(*instance, c.name, c.value);
    EXPECT_EQ(result.ok(), c.ok) << result.message;
    if (c.ok) ++accepted;
    if (!c.ok) {
      EXPECT_EQ(result.status, PeerWriteStatus::kTableFull);
      EXPECT_EQ(result.message, "the table would hold more than its limit of 64 bytes of names and values; write a shorter value");
    }
  }
  EXPECT_EQ(a.GetValue()->GetString(), "short");
  EXPECT_FALSE(instance->FindEntry("/b"));

  // Local writes are never refused, and count: past the limit, peers may only shrink the table.
  instance->GetEntry("/big").ForceSetString(std::string(100, 'x'));
  // "/big" brings the table to 26 + 104 = 130 bytes. "shortest" is 8 bytes over the 5 held and
  // would grow it further. "s" shrinks it to 126, which is accepted though still past the limit.
  EXPECT_EQ(PeerWrite(*instance, "/a", Value::MakeString("shortest")).status, PeerWriteStatus::kTableFull);
  EXPECT_TRUE(PeerWrite(*instance, "/a", Value::MakeString("s")).ok());
  ++accepted;
  ASSERT_TRUE(Drain(*instance));
  // Four writes were accepted: three from the table of cases and the last one. Each gave the
  // single listener one notification, the refused ones none.
  EXPECT_EQ(recorder.Notes().size(), static_cast<std::size_t>(accepted));
}

TEST(Peer, TheHostsOwnWritesAreNeverRefusedForWhatPeersFilled) {
  QuendleInstance::Settings settings = TestInstance::Quiet();
  settings.maxQueuedNotifications = 1;
  settings.maxEntries = 3;
  settings.maxTableBytes = 50;
  Gate gate;
  Recorder recorder;
  TestInstance instance(settings);
  instance->GetEntry("/gate").AddListener([&](const EntryNotification&) { gate.Wait(); }, QX_NOTIFY_NEW);
  QuendleEntry enabled = instance->GetEntry("/enabled?");
  enabled.ForceSetBoolean(true);
  enabled.AddListener(recorder.Callback(), QX_NOTIFY_UPDATE);
  enabled.AddListener(recorder.Callback(), QX_NOTIFY_UPDATE);

  // The dispatcher is held, and peers have filled the table: entries, bytes and the queue.
  ASSERT_TRUE(PeerWrite(*instance, "/gate", Value::MakeBoolean(true)).ok());
  // As above, asserted only after the gate is open, so that a failure cannot leave the dispatcher
  // stuck.
  const bool reached = gate.WaitReached();
  // The sum is "/gate" 5 + 8, "/enabled?" 9 + 8 and "/filler" 7 + 10. It is also the third entry,
  // which uses up maxEntries.
  const PeerWriteResult filler = PeerWrite(*instance, "/filler", Value::MakeString("0123456789"));  // 47 bytes
  // Needs two places in a queue of one, for the two listeners. It adds neither bytes nor an entry,
  // so only the queue can refuse it.
  const PeerWriteResult busy = PeerWrite(*instance, "/enabled?", Value::MakeBoolean(true));
  // Breaks two limits, as a fourth entry and with 57 bytes of 50; the entry limit is the one
  // reported.
  const PeerWriteResult entries = PeerWrite(*instance, "/x", Value::MakeBoolean(true));
  const PeerWriteResult host = PeerWrite(*instance, "/enabled?", Value::MakeBoolean(false), {.fromHost = true});
  // Goes past the entry and the byte limit together, with a fourth entry of 5 + 100 bytes.
  const PeerWriteResult hostNew = PeerWrite(*instance, "/note", Value::MakeString(std::string(100, 'n')), {.fromHost = true});
  gate.Open();
  ASSERT_TRUE(reached);

  EXPECT_TRUE(filler.ok()) << filler.message;
  EXPECT_EQ(busy.status, PeerWriteStatus::kBusy);
  EXPECT_EQ(entries.status, PeerWriteStatus::kEntryLimit);
  EXPECT_TRUE(host.ok()) << host.message;
  EXPECT_TRUE(hostNew.ok()) << hostNew.message;
  EXPECT_FALSE(enabled.GetValue()->GetBoolean());
  ASSERT_TRUE(recorder.WaitFor(2));  // both listeners heard the host's write
  // The first note is the host's false. Had the busy write queued anything, its true would have
  // come first.
  EXPECT_FALSE(recorder.Notes()[0].value->GetBoolean());

  // What is not about room still holds for the host: an entry keeps its type unless asked.
  EXPECT_EQ(PeerWrite(*instance, "/enabled?", Value::MakeDouble(0), {.fromHost = true}).status, PeerWriteStatus::kWrongType);
}

TEST(Peer, PiecesReadTheWholeTableInNameOrder) {
  TestInstance instance;
  {
    const EntryPiece piece = GetEntryPiece(*instance, "", 100);
    EXPECT_TRUE(piece.entries.empty());
    EXPECT_TRUE(piece.done);
  }
  for (int i = 0; i < 30; ++i) {
    // Counting from 10 gives two digits throughout, so the order of the names is also the order of
    // i.
    const std::string name = "/p/" + std::to_string(10 + i);
    // The sizes run from an empty string to 87 bytes, with one of 1000 at i = 20 that is larger
    // than three of the four small limits and the 400 too.
    instance->GetEntry(name).ForceSetString(std::string(i == 20 ? 1000 : i * 3, 'v'));
    // Five entries without a value (i = 0, 7, 14, 21, 28) lie between the others, and reading has
    // to step over them.
    if (i % 7 == 0) instance->GetEntry(name + "/no value");
  }
  instance->GetEntry("/p/flag").ForceSetBoolean(true);
  const std::vector<EntryInfo> all = instance->GetEntryInfo();
  const auto bytes = [](const EntryInfo& e) { return e.name.size() + (e.value->IsString() ? e.value->GetString().size() : 8); };

  // Limits 0 and 1 still have to bring one entry a piece, or reading would not advance. The whole
  // table is 2410 bytes, so the last limit takes it in one piece.
  for (const std::size_t maxBytes : {std::size_t{0}, std::size_t{1}, std::size_t{60}, std::size_t{400}, std::size_t{1} << 20}) {
    SCOPED_TRACE(maxBytes);
    std::vector<EntryInfo> read;
    std::string after;
    int pieces = 0;
    // The bound of 1000 ends the loop should `done` not come.
    for (bool done = false; !done && pieces < 1000; ++pieces) {
      const EntryPiece piece = GetEntryPiece(*instance, after, maxBytes);
      // Everything but a piece's last entry fits in its bytes: a large entry ends a piece.
      std::size_t before = 0;
      // Written as i + 1 < size because size() - 1 would wrap around for an empty piece. With a
      // limit of 60, the entries 10 to 14 sum to 5 + 8 + 11 + 14 + 17 = 55, so the next one may
      // still join as the last.
      for (std::size_t i = 0; i + 1 < piece.entries.size(); ++i) before += bytes(piece.entries[i]);
      // With a limit of 0 the sum is 0, and 0 < 0 would fail; hence at least 1.
      EXPECT_LT(before, std::max<std::size_t>(maxBytes, 1));
      read.insert(read.end(), piece.entries.begin(), piece.entries.end());
      // The next piece starts after `last`, so it has to move forward each time, or entries would
      // be read twice.
      EXPECT_GT(piece.last, after);
      after = piece.last;
      done = piece.done;
    }
    ASSERT_EQ(read.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(read[i].name, all[i].name);
      EXPECT_EQ(read[i].entry, all[i].entry);
      EXPECT_EQ(*read[i].value, *all[i].value);
    }
    if (maxBytes >= (std::size_t{1} << 20)) {
      EXPECT_EQ(pieces, 1);
    }
    const EntryPiece past = GetEntryPiece(*instance, after, maxBytes);
    EXPECT_TRUE(past.entries.empty());
    EXPECT_TRUE(past.done);
  }
}

TEST(Instance, ConfigureDefaultGivesTheDefaultInstanceItsSettingsUntilItsFirstUse) {
  InFreshProcess([] {
    QuendleInstance::Settings settings = TestInstance::Quiet();
    settings.maxEntries = 7;
    settings.maxTableBytes = 1234;
    QuendleInstance::ConfigureDefault(settings);
    // A later call replaces the settings as a whole. The table limit of 1234 survives because the
    // same object still carries it.
    settings.maxEntries = 8;
    QuendleInstance::ConfigureDefault(settings);  // the last one counts
    // The first use fixes the settings: from here ConfigureDefault throws.
    const QuendleInstance instance = QuendleInstance::GetDefault();
    EXPECT_EQ(instance.GetSettings().maxEntries, 8u);
    EXPECT_EQ(instance.GetSettings().maxTableBytes, 1234u);
    EXPECT_THROW(QuendleInstance::ConfigureDefault(settings), std::logic_error);
    settings.flushPeriod = std::chrono::milliseconds(-1);
    // Settings are checked before the question whether the instance is in use.
    // std::invalid_argument derives from std::logic_error, so expecting the narrower type tells
    // the two refusals apart.
    EXPECT_THROW(QuendleInstance::ConfigureDefault(settings), std::invalid_argument);
    instance.Stop();
  });
}

// A write-back that corrects a peer's value must not undo a newer peer write that landed meanwhile.
TEST(Peer, CompareAndSetWritesOnlyOverTheExpectedValue) {
  // NaN is unequal to itself under ==. If it were so here, an entry holding NaN could not be
  // replaced by comparing.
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
    // A new instance for each case, so that neither a value nor a recorded batch carries over.
    TestInstance instance;
    FlushRecorder flushed(*instance);
    QuendleEntry entry = instance->GetEntry("/cas/x");
    if (c.held) {
      // Held values come in as peer writes. The refused cases expect no batch at all, so a peer's
      // write is itself not pending for the flush.
      ASSERT_TRUE(PeerWrite(*instance, "/cas/x", c.held).ok());
    }
    const auto before = entry.GetValue();

    // The match alone decides, not the type of the new value: the case that holds a boolean ends
    // up with a double.
    EXPECT_EQ(entry.CompareAndSet(*c.expected, Value::MakeDouble(100)), c.stored);
    // TestInstance has no periodic flush by default, so this call is what hands over a batch.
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
}  // namespace quendle

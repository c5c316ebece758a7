/*
 * Runs a real recorder against a fresh Quendle instance and checks what ends up in the session's
 * SQLite file. The usual path is to start the recorder, cause events through table writes, peer
 * events, log lines or driver station calls, block in WaitCommitted, and then read the file back
 * with SQL through a separate connection. The wait matters because that connection sees committed
 * rows and nothing still queued. Later tests shrink the queue, the file size or the number of kept
 * sessions, to see that lost events are counted as gaps, that a failure is reported and that old
 * sessions make room.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>

#include "TestSupport.h"
#include "orvex/DriverStation.h"
#include "quendle/Peer.h"
#include "recorder/Recorder.h"
#include "recorder/SessionFolder.h"

namespace orvex::recorder {
namespace {

using namespace std::chrono_literals;
using testing::Query;
using testing::Rows;
using testing::TempDir;

// The longest a test waits for a commit. It is far above the 300 to 500 ms turns set below, so a
// slow machine does not fail a test.
constexpr auto kDeadline = 30s;

// Gives each test its own folder and its own table instance. A recorder is a local of the test
// body, so it is destroyed before the destructor here stops the instance it listens to.
class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() {
    quendle::QuendleInstance::Settings quiet;
    quiet.flushPeriod = 0ms;
    instance_ = quendle::QuendleInstance::Create(quiet);
  }
  ~RecorderTest() override { instance_.Stop(); }

  // Builds the same settings on every call, so a test may call it again to reach the folder its
  // recorder writes to. The "sessions" subfolder is not made here: Start has to create it.
  RecorderSettings Settings() const {
    RecorderSettings settings;
    settings.dir = dir_.path() + "/sessions";
    settings.version = "9.9.9";
    return settings;
  }

  // Declared before the instance, so it is destroyed after it: the folder outlasts whatever still
  // uses it.
  TempDir dir_;
  quendle::QuendleInstance instance_;
};

// Arrays keep every element (NaN as the protocol writes it), and the joysticks in use go into the
// driver station's `extra`, those not in use left out.
TEST_F(RecorderTest, ArraysAndTheJoysticksInUseAreRecordedWhole) {
  auto recorder = Recorder::Start(instance_, Settings());
  instance_.GetEntry("/t/d").SetValue(quendle::Value::MakeDoubleArray({0.5, std::nan(""), -2}), true);
  instance_.GetEntry("/t/s").SetValue(quendle::Value::MakeStringArray({"a", "b\"c"}), true);
  instance_.GetEntry("/t/b").SetValue(quendle::Value::MakeBooleanArray({}), true);
  const float axes[] = {0.5f, -1.0f};
  // Joystick 2 is the one stick set here, so it is the one expected in `extra`, with its index
  // kept. The button bits are read from the lowest up: 0b101 with a count of 3 gives true, false,
  // true.
  ORVEX_SetJoystickAxes(2, axes, 2);
  ORVEX_SetJoystickButtons(2, 0b101u, 3);
  const int16_t povs[] = {90};
  ORVEX_SetJoystickPOVs(2, povs, 1);
  ORVEX_NotifyDriverStationNewData();
  // Without this wait the queries could run before the recorder's transaction is committed and
  // find fewer rows.
  ASSERT_TRUE(recorder->WaitCommitted(kDeadline));
  EXPECT_EQ(Query(recorder->path(), "SELECT name, type, value FROM changes ORDER BY seq"),
            (Rows{{"/t/d", "double[]", R"([0.5,"NaN",-2.0])"}, {"/t/s", "string[]", R"(["a","b\"c"])"}, {"/t/b", "boolean[]", "[]"}}));
  // The recorder also stores the driver station as it was at the start, so the newest row is the
  // one that holds the joysticks.
  EXPECT_EQ(Query(recorder->path(), "SELECT extra FROM driver_station ORDER BY seq DESC LIMIT 1"),
            (Rows{{R"({"joysticks":[{"axes":[0.5,-1.0],"buttons":[true,false,true],"index":2,"povs":[90]}]})"}}));
}

TEST_F(RecorderTest, RecordsEveryWriteWithItsWriterTheLogPeersAndTheDriverStation) {
  auto recorder = Recorder::Start(instance_, Settings());
  const std::string path = recorder->path();
  EXPECT_EQ(path, SessionFolder(Settings().dir).PathOf(recorder->sessionId()));
  {
    // The scope's text names the writer of the local writes made while it lives. Its first word
    // becomes the `writer` column and the rest `writer_name`: "extension libdsqx.so" gives
    // "extension" and "libdsqx.so", while plain "host" leaves the name null.
    const quendle::LocalWriterScope host("host");
    instance_.GetEntry("/sim/robot/mode").ForceSetString("teleop");
  }
  {
    const quendle::LocalWriterScope plugin("extension libdsqx.so");
    instance_.GetEntry("/sim/DS_CONTROL/mode/enabled?").ForceSetBoolean(false);
  }
  // The connect event brings the peer's address and the hello its role. The recorder has to
  // remember both, since the write by peer 1 below carries just the number and is still expected
  // with "console" and the address.
  recorder->OnPeerEvent({quendle::PeerEvent::Kind::kConnect, 1, "", "127.0.0.1:5000", ""});
  recorder->OnPeerEvent({quendle::PeerEvent::Kind::kHello, 1, "console", "", ""});
  ASSERT_TRUE(quendle::PeerWrite(instance_, "/sim/DS_CONTROL/mode/enabled?", quendle::Value::MakeBoolean(true), {.peer = 1}).ok());
  // Peer 2 never connected or said hello, so its row has a number but neither role nor address.
  // The quotes and the line break check the escaping of the stored JSON.
  ASSERT_TRUE(quendle::PeerWrite(instance_, "/t/text", quendle::Value::MakeString("a \"quoted\"\nline"), {.peer = 2}).ok());
  // Written outside any writer scope, so the expected writer is "local". NaN has no JSON number
  // and is stored as the string "NaN".
  instance_.GetEntry("/t/nan").ForceSetDouble(std::nan(""));
  instance_.PostLog("robot: teleop enabled");
  ORVEX_SetDriverStationEnabled(1);
  ORVEX_SetDriverStationAllianceStationId(HAL_AllianceStationID_kBlue2);
  ORVEX_NotifyDriverStationNewData();
  recorder->OnPeerEvent({quendle::PeerEvent::Kind::kLost, 1, "", "", "silent for 1000 ms"});
  recorder->OnPeerEvent({quendle::PeerEvent::Kind::kConsoleLoss, 0, "", "", "/sim/DS_CONTROL/mode/enabled?=false"});
  {
    // The host writes through the peer path here, with fromHost set and no peer number, and the
    // row must name the host and "console loss", not a peer.
    const quendle::LocalWriterScope loss("host console loss");
    ASSERT_TRUE(quendle::PeerWrite(instance_, "/sim/DS_CONTROL/mode/enabled?", quendle::Value::MakeBoolean(false),
                                   {.fromHost = true}).ok());
  }
  ASSERT_TRUE(recorder->WaitCommitted(kDeadline));

  // Readable while the session is recorded, by another connection.
  EXPECT_EQ(Query(path, "SELECT name, type, value, writer, writer_name, peer, role, address FROM changes ORDER BY seq"),
            (Rows{{"/sim/robot/mode", "string", "\"teleop\"", "host", "NULL", "NULL", "NULL", "NULL"},
                  {"/sim/DS_CONTROL/mode/enabled?", "boolean", "false", "extension", "libdsqx.so", "NULL", "NULL", "NULL"},
                  {"/sim/DS_CONTROL/mode/enabled?", "boolean", "true", "peer", "NULL", "1", "console", "127.0.0.1:5000"},
                  {"/t/text", "string", R"("a \"quoted\"\nline")", "peer", "NULL", "2", "NULL", "NULL"},
                  {"/t/nan", "double", "\"NaN\"", "local", "NULL", "NULL", "NULL", "NULL"},
                  {"/sim/DS_CONTROL/mode/enabled?", "boolean", "false", "host", "console loss", "NULL", "NULL", "NULL"}}));
  EXPECT_EQ(Query(path, "SELECT line, text FROM log"), (Rows{{"1", "robot: teleop enabled"}}));
  EXPECT_EQ(Query(path, "SELECT peer, event, role, address, detail FROM peer_events ORDER BY seq"),
            (Rows{{"1", "connect", "NULL", "127.0.0.1:5000", "NULL"},
                  {"1", "hello", "console", "NULL", "NULL"},
                  {"1", "lost", "NULL", "NULL", "silent for 1000 ms"},
                  {"0", "console_loss", "NULL", "NULL", "/sim/DS_CONTROL/mode/enabled?=false"}}));
  // The record as it started, then the change.
  const Rows stations = Query(path, "SELECT enabled, station FROM driver_station ORDER BY seq");
  // The number of driver station rows is not fixed, so this asks for at least the starting record
  // and the change, and compares just the last one. It is an ASSERT because back() on an empty
  // vector is undefined.
  ASSERT_GE(stations.size(), 2u);
  EXPECT_EQ(stations.back(), (std::vector<std::string>{"1", "blue 2"}));
  // A session without an end time is one still being recorded; Stop fills the end in, as the query
  // after it checks.
  EXPECT_EQ(Query(path, "SELECT ended_wall_us IS NULL, version FROM session"), (Rows{{"1", "9.9.9"}}));
  // One order across the tables, and times that never go back in it.
  EXPECT_EQ(Query(path, "SELECT COUNT(*) FROM (SELECT seq, mono_us FROM writes UNION ALL SELECT seq, mono_us FROM log "
                        "UNION ALL SELECT seq, mono_us FROM peer_events UNION ALL SELECT seq, mono_us FROM driver_station) a "
                        "JOIN (SELECT seq, mono_us FROM writes UNION ALL SELECT seq, mono_us FROM log UNION ALL "
                        "SELECT seq, mono_us FROM peer_events UNION ALL SELECT seq, mono_us FROM driver_station) b "
                        "ON a.seq < b.seq AND a.mono_us > b.mono_us"),
            (Rows{{"0"}}));

  // The recorder object lives on after Stop, so the checks below show that Stop itself closes the
  // session and gives up its lock, without waiting for the destructor.
  recorder->Stop();
  EXPECT_EQ(Query(path, "SELECT ended_wall_us >= started_wall_us, ended_mono_us >= 0 FROM session"), (Rows{{"1", "1"}}));
  // A file left in WAL mode would report "wal" here. With "delete" the finished session is one
  // file that can be copied without a companion.
  EXPECT_EQ(Query(path, "PRAGMA journal_mode"), (Rows{{"delete"}}));
  EXPECT_EQ(Query(path, "PRAGMA integrity_check"), (Rows{{"ok"}}));
  EXPECT_FALSE(SessionFolder(Settings().dir).IsLive(recorder->sessionId()));
  // Stopped: writes are no longer seen.
  instance_.GetEntry("/t/after").ForceSetDouble(1);
  EXPECT_EQ(Query(path, "SELECT COUNT(*) FROM changes WHERE name = '/t/after'"), (Rows{{"0"}}));
}

// The writes of one turn go in by many rows a statement: every one in order, each with the role its peer
// had said when it wrote.
TEST_F(RecorderTest, ATurnOfManyWritesKeepsTheirOrderAndTheirRoles) {
  RecorderSettings settings = Settings();
  // A long gathering time lets the 45 writes pile up into one turn, which is what puts many rows
  // into one statement.
  settings.commitWithin = settings.gather = 300ms;
  settings.observeDriverStation = false;
  auto recorder = Recorder::Start(instance_, settings);
  constexpr int kWrites = 45;
  constexpr int kHelloAfter = 20;
  for (int i = 0; i < kWrites; ++i) {
    // The hello goes in just before write 20, so writes 0 to 19 have no role and 20 to 44 have
    // "console". A role looked up at commit time instead of at write time would mark all 45.
    if (i == kHelloAfter) recorder->OnPeerEvent({quendle::PeerEvent::Kind::kHello, 1, "console", "", ""});
    ASSERT_TRUE(quendle::PeerWrite(instance_, i % 2 ? "/t/odd" : "/t/even", quendle::Value::MakeDouble(i), {.peer = 1}).ok());
  }
  ASSERT_TRUE(recorder->WaitCommitted(kDeadline));
  // The value column holds text such as "7.0"; the cast makes it 7, so that it compares with
  // to_string(i).
  const Rows rows = Query(recorder->path(), "SELECT CAST(value AS INTEGER), name, COALESCE(role, '-') FROM changes ORDER BY seq");
  ASSERT_EQ(rows.size(), std::size_t{kWrites});
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(rows[i], (std::vector<std::string>{std::to_string(i), i % 2 ? "/t/odd" : "/t/even", i < kHelloAfter ? "-" : "console"}));
  }
  // Counts the writes whose sequence number follows the hello's: 45 - 20 = 25. This ties the order
  // across two tables, not just within one.
  EXPECT_EQ(Query(recorder->path(), "SELECT COUNT(*) FROM writes w JOIN peer_events h ON h.event = 'hello' AND w.seq > h.seq"),
            (Rows{{std::to_string(kWrites - kHelloAfter)}}));
}

TEST_F(RecorderTest, AFullQueueBecomesAGapAndBlocksNoWriter) {
  RecorderSettings settings = Settings();
  // Room for four events against 200 writes made in a tight loop, while the writer gathers for 300
  // ms, so the queue overflows.
  settings.maxQueuedEvents = 4;
  settings.commitWithin = settings.gather = 300ms;
  // Driver station records would take places in the small queue and be counted as lost events,
  // which would upset the sum below.
  settings.observeDriverStation = false;
  auto recorder = Recorder::Start(instance_, settings);
  const quendle::QuendleEntry entry = instance_.GetEntry("/t/n");
  constexpr int kWrites = 200;
  for (int i = 0; i < kWrites; ++i) entry.ForceSetDouble(i);
  ASSERT_TRUE(recorder->WaitCommitted(kDeadline));
  const Rows written = Query(recorder->path(), "SELECT COUNT(*) FROM writes");
  // The smallest of the comparisons is 1 only if each gap ends no earlier than it begins.
  const Rows gaps = Query(recorder->path(), "SELECT COUNT(*), SUM(events), MIN(reason), MIN(to_mono_us >= from_mono_us) FROM gaps");
  // Must stop the test here: with no gap the SUM is null, Query returns "NULL" for it, and
  // std::stoi below would throw.
  ASSERT_NE(gaps[0][0], "0") << "four events of room and no gap";
  // For example, 4 rows in `writes` would need gaps that add up to 196 events.
  EXPECT_EQ(std::stoi(written[0][0]) + std::stoi(gaps[0][1]), kWrites) << "every write is in the file or in a gap";
  EXPECT_EQ(gaps[0][2], "the recorder fell behind: its queue was full");
  EXPECT_EQ(gaps[0][3], "1");
  // The first writes are those that got in: the gap follows them.
  EXPECT_EQ(Query(recorder->path(), "SELECT value FROM writes ORDER BY seq LIMIT 1"), (Rows{{"0.0"}}));
}

TEST_F(RecorderTest, AFullFileIsSaidOnceAndWhatItLostBecomesAGap) {
  RecorderSettings settings = Settings();
  // 262144 bytes. Each large string below has 409600 characters, so even one of them cannot fit.
  settings.maxFileBytes = 256 << 10;
  settings.commitWithin = settings.gather = 500ms;  // the three large writes share one turn
  settings.observeDriverStation = false;
  auto recorder = Recorder::Start(instance_, settings);
  const quendle::QuendleEntry big = instance_.GetEntry("/t/big");
  const quendle::QuendleEntry small = instance_.GetEntry("/t/small");
  small.ForceSetDouble(1);
  // Commits the first small write in a turn of its own; sharing a turn with the large ones, it
  // would be lost with them.
  ASSERT_TRUE(recorder->WaitCommitted(kDeadline));
  ::testing::internal::CaptureStderr();
  // Larger than the file may be: their turn fails; the next turn writes the gap alone.
  for (int i = 0; i < 3; ++i) big.ForceSetString(std::string(400 << 10, 'x'));
  // This is true although the turn failed: the wait ends when the queued events have been dealt
  // with, stored or not.
  ASSERT_TRUE(recorder->WaitCommitted(kDeadline));
  // Shows that recording goes on after the failure. This value has to reach the file, and the
  // "works again" message is expected.
  small.ForceSetDouble(2);
  ASSERT_TRUE(recorder->WaitCommitted(kDeadline));
  recorder->Stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string failed = "orvex-sim: recording into " + recorder->path() + " failed: ";
  EXPECT_EQ(err.find(failed), 0u) << err;
  // The search starts at position 1, just past the start of the first message, so a hit would be a
  // second one.
  EXPECT_EQ(err.find(failed, 1), std::string::npos) << "said more than once:\n" << err;
  EXPECT_NE(err.find("works again"), std::string::npos) << err;
  EXPECT_EQ(Query(recorder->path(), "SELECT name, value FROM changes ORDER BY seq"),
            (Rows{{"/t/small", "1.0"}, {"/t/small", "2.0"}}));
  // The first 36 characters are the fixed part of the reason; the error text after them is left
  // out of the comparison. One row with 3 events means the lost turn became a single gap.
  const Rows gaps = Query(recorder->path(), "SELECT events, substr(reason, 1, 36) FROM gaps");
  EXPECT_EQ(gaps, (Rows{{"3", "the recording could not be written: "}}));
  // The writes of the table were never refused.
  EXPECT_EQ(big.GetValue()->GetString().size(), std::size_t{400 << 10});
}

TEST_F(RecorderTest, AFolderThatCannotBeWrittenStopsTheStartWithAReason) {
  RecorderSettings settings = Settings();
  // Linux lets no one, not even root, make a folder directly in /proc, so this fails whichever
  // user runs the tests.
  settings.dir = "/proc/orvex-sim-recordings";
  try {
    Recorder::Start(instance_, settings);
    FAIL() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/proc/orvex-sim-recordings"), std::string::npos) << e.what();
  }
}

TEST_F(RecorderTest, StartPrunesToMakeRoomForTheNewSession) {
  RecorderSettings settings = Settings();
  // The new session counts toward the two. With three old files, two must go before the start,
  // leaving the newest old one and the new one.
  settings.keepSessions = 2;
  settings.observeDriverStation = false;
  const SessionFolder folder(settings.dir);
  folder.Create();
  for (const char* id : {"20200101-000000-1", "20200102-000000-1", "20200103-000000-1"}) {
    // The content is no database, which does not matter here: these files count as sessions by
    // their names.
    std::ofstream(folder.PathOf(id)) << "old";
  }
  auto recorder = Recorder::Start(instance_, settings);
  std::vector<std::string> left;
  for (const SessionFile& file : folder.List()) left.push_back(file.id);
  EXPECT_EQ(left, (std::vector<std::string>{"20200103-000000-1", recorder->sessionId()}));
}

}  // namespace
}  // namespace orvex::recorder

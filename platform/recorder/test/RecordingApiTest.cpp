/*
 * Records one scripted session on a hand-driven clock, then asks the recording API about it and
 * checks the JSON and CSV it answers. SetUp plays the script and stops the recorder, so the tests
 * read a finished file, and their expected numbers are the moments given there, in ms since the
 * start. Answer is called directly for content, and the last test uses Handle to check the API's
 * own thread and its bounded queue. A change to the script in SetUp therefore shifts the
 * expectations of several tests at once.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <string>

#include <nlohmann/json.hpp>

#include "EventQueue.h"
#include "TestSupport.h"
#include "orvex/DriverStation.h"
#include "quendle/Peer.h"
#include "recorder/Recorder.h"
#include "recorder/RecordingApi.h"
#include "recorder/SessionFolder.h"

namespace orvex::recorder {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;

// The moment the test says, in ms since the session began.
struct ManualClock final : detail::Clock {
  // Moves the wall time and the monotonic time together, both in microseconds. At ms = 1100 they
  // are 1746094503100000 and 6100000. The monotonic base is not zero, so a time that was not taken
  // relative to the session's start would show up as 5000 ms too much.
  detail::Stamp Now() const override {
    const int64_t us = ms.load() * 1000;
    return detail::Stamp{1'746'094'502'000'000 + us, 5'000'000 + us};
  }
  // Atomic because the test sets it while a thread of the recorder may be reading the clock.
  std::atomic<int64_t> ms{0};
};

// One session, recorded at known moments: an extension's default, a console that enables the robot, the
// match time, a log line, a viewer's write, then the console lost and the host's write for it.
class RecordingApiTest : public ::testing::Test {
 protected:
  // Plays the script once for each test. The recorder is a local, so it is gone before the test
  // body runs, and the clock it points to is a member that outlives it.
  void SetUp() override {
    quendle::QuendleInstance::Settings quiet;
    quiet.flushPeriod = 0ms;
    instance_ = quendle::QuendleInstance::Create(quiet);
    // The driver station's state does not belong to instance_, so an earlier test may have left it
    // enabled. Setting it before Start makes the first recorded band a disabled one at 0.
    ORVEX_SetDriverStationEnabled(0);
    ORVEX_NotifyDriverStationNewData();
    RecorderSettings settings;
    settings.dir = dir_.path();
    settings.version = "1.2.3";
    auto recorder = Recorder::Start(instance_, settings, &clock_);
    id_ = recorder->sessionId();
    // Moves the clock to the next moment, but only after the events so far are committed. Moving
    // it earlier could let an event still on its way be stamped with the later time.
    const auto at = [&](int64_t ms) {
      ASSERT_TRUE(recorder->WaitCommitted(30s));  // each event stamped at its own moment
      clock_.ms = ms;
    };
    at(100);
    {
      const quendle::LocalWriterScope plugin("extension libdsqx.so");
      instance_.GetEntry(kEnabled).ForceSetBoolean(false);
    }
    at(1000);
    recorder->OnPeerEvent({quendle::PeerEvent::Kind::kConnect, 1, "", "127.0.0.1:5000", ""});
    recorder->OnPeerEvent({quendle::PeerEvent::Kind::kHello, 1, "console", "", ""});
    at(1100);
    ASSERT_TRUE(quendle::PeerWrite(instance_, kEnabled, quendle::Value::MakeBoolean(true), {.peer = 1}).ok());
    at(1200);
    ORVEX_SetDriverStationEnabled(1);
    ORVEX_NotifyDriverStationNewData();
    // This scope lasts to the end of SetUp. The peer writes at 2000 are still expected as the
    // peers' own, and the inner "host console loss" scope takes over for the write it surrounds.
    const quendle::LocalWriterScope host("host");
    // Gives the points (1200, 0), (1300, 100) and (1400, 200). The first round sets 1200 again,
    // which leaves the time as it is but waits for the driver station record before the write.
    for (int i = 0; i < 3; ++i) {
      at(1200 + 100 * i);
      instance_.GetEntry("/sim/robot/match_time").ForceSetDouble(100 * i);
    }
    at(1500);
    instance_.PostLog("robot: teleop enabled");
    at(2000);
    recorder->OnPeerEvent({quendle::PeerEvent::Kind::kConnect, 2, "", "127.0.0.1:5001", ""});
    // A value and an entry name that both begin with an equals sign when read as text, for the CSV
    // test. Peer 2 connects but never says hello, so it has an address and no role.
    ASSERT_TRUE(quendle::PeerWrite(instance_, "/t/note", quendle::Value::MakeString("=HYPERLINK(\"x\")"), {.peer = 2}).ok());
    ASSERT_TRUE(quendle::PeerWrite(instance_, "=2+3", quendle::Value::MakeDouble(1), {.peer = 2}).ok());
    at(3000);
    recorder->OnPeerEvent({quendle::PeerEvent::Kind::kLost, 1, "", "", "silent for 1000 ms"});
    recorder->OnPeerEvent({quendle::PeerEvent::Kind::kConsoleLoss, 0, "", "", "/sim/DS_CONTROL/mode/enabled?=false"});
    {
      const quendle::LocalWriterScope loss("host console loss");
      ASSERT_TRUE(quendle::PeerWrite(instance_, kEnabled, quendle::Value::MakeBoolean(false), {.fromHost = true}).ok());
    }
    ORVEX_SetDriverStationEnabled(0);
    ORVEX_NotifyDriverStationNewData();
    // The end is stamped at 4000, a second after the last event, so the tests can tell the
    // session's end from its last event.
    at(4000);
    recorder->Stop();
  }
  void TearDown() override { instance_.Stop(); }

  // Serves refusals as well as answers: an error is also JSON, with its text under "error". A
  // wrong status fails the test without stopping it, and prints the body.
  json Get(const std::string& target, int status = 200) {
    const ApiResponse response = api_->Answer(target);
    EXPECT_EQ(response.status, status) << target << ": " << response.body;
    EXPECT_EQ(response.contentType, "application/json");
    return json::parse(response.body);
  }
  std::string Session() const { return "/api/sessions/" + id_; }

  // The name itself ends in a question mark, so a request that carries it unescaped has two, and
  // the API must split at the first one.
  static constexpr const char* kEnabled = "/sim/DS_CONTROL/mode/enabled?";
  TempDir dir_;
  ManualClock clock_;
  quendle::QuendleInstance instance_;
  std::string id_;
  // Uses dir_ in its initializer, so it has to stay declared after it. It is built before SetUp
  // records anything, which means the API must look into the folder when asked, not when made.
  std::unique_ptr<RecordingApi> api_ = std::make_unique<RecordingApi>(RecordingApiSettings{dir_.path(), ""});
};

TEST_F(RecordingApiTest, ListsSessionsWithTheirCounts) {
  // A file with a valid session name but no database in it. It must appear as "unreadable" and not
  // spoil the list for the others.
  std::ofstream(SessionFolder(dir_.path()).PathOf("20200101-000000-1")) << "not a database";
  const json list = Get("/api/sessions");
  EXPECT_EQ(list["folder"], dir_.path());
  EXPECT_EQ(list["current"], nullptr);
  const json sessions = list["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  const json& session = sessions[0];  // newest first
  EXPECT_EQ(session["id"], id_);
  EXPECT_EQ(session["state"], "ended");
  EXPECT_EQ(session["startedAt"], 1'746'094'502'000.0);
  // The start plus 4000 ms, in ms since 1970, where the recorder's stamps are in microseconds.
  EXPECT_EQ(session["endedAt"], 1'746'094'506'000.0);
  EXPECT_EQ(session["durationMs"], 4000.0);
  // One change from disabled to enabled, at 1200. The disabled record at the start and the disable
  // at 3000 do not count.
  EXPECT_EQ(session["enables"], 1);
  EXPECT_EQ(session["estops"], 0);
  EXPECT_EQ(session["consoleLosses"], 1);
  EXPECT_EQ(session["gaps"], 0);
  EXPECT_GT(session["bytes"].get<int>(), 0);
  EXPECT_EQ(sessions[1]["state"], "unreadable");

  const json detail = Get(Session());
  EXPECT_EQ(detail["id"], id_);
  // The three writes of the enabled entry are the extension's false, the console's true and the
  // host's false.
  EXPECT_EQ(detail["entries"], json::parse(R"([
    {"name": "/sim/DS_CONTROL/mode/enabled?", "type": "boolean", "writes": 3},
    {"name": "/sim/robot/match_time", "type": "double", "writes": 3},
    {"name": "/t/note", "type": "string", "writes": 1},
    {"name": "=2+3", "type": "double", "writes": 1}])"));
}

// A killed session has no end, and its session row may not have caught up with its last events (the
// writer updates it only now and then): its length is its last event's time.
TEST_F(RecordingApiTest, ACutSessionLastsUntilItsLastEvent) {
  // Makes the finished file look like that of a killed recorder, with a stale last time. The
  // temporary connection closes at the end of the statement, before the API opens the file.
  detail::Database(SessionFolder(dir_.path()).PathOf(id_), detail::Database::Mode::kCreate)
      .Exec("UPDATE session SET ended_wall_us = NULL, ended_mono_us = NULL, last_mono_us = 1000");
  const json session = Get("/api/sessions")["sessions"][0];
  EXPECT_EQ(session["state"], "cut");
  EXPECT_EQ(session["durationMs"], 3000.0) << "the console loss and the disable at 3 s are the last events";
}

TEST_F(RecordingApiTest, TimelineHoldsTheBandsTheMatchTimeTheLogAndThePeers) {
  const json timeline = Get(Session() + "/timeline");
  // A band is given by its start and lasts until the next one. The first comes from the driver
  // station record written at the start of the recording.
  std::vector<std::pair<double, bool>> bands;
  for (const json& band : timeline["bands"]) bands.emplace_back(band["t"], band["enabled"]);
  EXPECT_EQ(bands, (std::vector<std::pair<double, bool>>{{0, false}, {1200, true}, {3000, false}}));
  EXPECT_EQ(timeline["bands"][1]["mode"], "teleop");
  EXPECT_EQ(timeline["log"], json::parse(R"([{"t": 1500.0, "text": "robot: teleop enabled"}])"));
  std::vector<std::string> events;
  for (const json& event : timeline["peers"]) events.push_back(event["event"]);
  // In the order they were recorded, across both peers: 1 connects and says hello at 1000, 2
  // connects at 2000, and the last two share the moment 3000.
  EXPECT_EQ(events, (std::vector<std::string>{"connect", "hello", "connect", "lost", "console_loss"}));
  EXPECT_EQ(timeline["peers"][0]["address"], "127.0.0.1:5000");
  EXPECT_EQ(timeline["matchTime"].front()[0], 0.0);
  EXPECT_EQ(timeline["truncated"], false);
  EXPECT_EQ(timeline["session"]["id"], id_);
}

TEST_F(RecordingApiTest, SeriesOfANumberEntryAndRefusalsOfOthers) {
  // The slashes are sent as %2F here and plain in the requests below; both forms must find the
  // entry.
  EXPECT_EQ(Get(Session() + "/series?name=%2Fsim%2Frobot%2Fmatch_time")["points"],
            json::parse("[[1200.0, 0.0], [1300.0, 100.0], [1400.0, 200.0]]"));
  // A boolean as 0 and 1.
  EXPECT_EQ(Get(Session() + "/series?name=/sim/DS_CONTROL/mode/enabled?")["points"].size(), 3u);
  // An entry that exists but holds text is a bad request, 400; a name the session never saw is
  // 404.
  EXPECT_NE(Get(Session() + "/series?name=/t/note", 400)["error"].get<std::string>().find("never held a number"), std::string::npos);
  EXPECT_NE(Get(Session() + "/series?name=/t/none", 404)["error"].get<std::string>().find("no entry /t/none"), std::string::npos);
}

TEST_F(RecordingApiTest, TableAtAMomentSaysWhoWroteEachValue) {
  // 1150 lies between the console's write at 1100 and the driver station's change at 1200, so the
  // table already says enabled while the robot does not.
  const json before = Get(Session() + "/table?at=1150");
  ASSERT_EQ(before["entries"].size(), 1u);
  EXPECT_EQ(before["entries"][0], json::parse(R"({"name": "/sim/DS_CONTROL/mode/enabled?", "t": 1100.0, "type": "boolean",
    "value": true, "writer": {"kind": "peer", "peer": 1, "role": "console", "address": "127.0.0.1:5000"}})"));
  EXPECT_EQ(before["robot"]["enabled"], false);  // the driver station follows at 1200
  EXPECT_EQ(before["recent"].size(), 2u);
  // The recent writes come newest first, so the second is the extension's default from 100.
  EXPECT_EQ(before["recent"][1]["writer"], json::parse(R"({"kind": "extension", "name": "libdsqx.so"})"));

  // After the console loss the same entry holds the host's value and names the host, so the writer
  // follows the last write up to the moment asked for.
  const json after = Get(Session() + "/table?at=3500");
  EXPECT_EQ(after["entries"][0]["value"], false);
  EXPECT_EQ(after["entries"][0]["writer"], json::parse(R"({"kind": "host", "name": "console loss"})"));
  EXPECT_EQ(after["entries"][1]["value"], 200.0);
  EXPECT_EQ(after["entries"][2]["writer"]["peer"], 2);
  EXPECT_EQ(after["robot"]["enabled"], false);
  EXPECT_EQ(after["lostBefore"], 0);
  // The first write is at 100, so at 0 the table is empty, and that is an answer with status 200,
  // not an error.
  EXPECT_TRUE(Get(Session() + "/table?at=0")["entries"].empty());
}

TEST_F(RecordingApiTest, CsvHoldsEveryEventAndDisarmsFormulas) {
  const ApiResponse response = api_->Answer(Session() + "/csv");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.contentType, "text/csv; charset=utf-8");
  EXPECT_EQ(response.attachment, "orvex-sim-" + id_ + ".csv");
  // The CSV comes as an open file descriptor instead of a body. Whoever takes the response reads
  // it to the end and closes it, as done below.
  ASSERT_GE(response.fd, 0);
  std::string csv;
  char buffer[4096];
  for (ssize_t n; (n = ::read(response.fd, buffer, sizeof buffer)) > 0;) csv.append(buffer, static_cast<std::size_t>(n));
  ::close(response.fd);
  // rfind with position 0 can match only at the very start, so this checks that the header is the
  // first line.
  EXPECT_EQ(csv.rfind("seq,time_utc,t_ms,kind,name,type,value,writer,writer_name,peer,role,address,detail\r\n", 0), 0u);
  EXPECT_NE(csv.find(",1100.000,write,/sim/DS_CONTROL/mode/enabled?,boolean,true,peer,,1,console,127.0.0.1:5000,\r\n"),
            std::string::npos) << csv;
  // The session starts at 10:15:02 UTC, and 1100 ms later gives 10:15:03.100.
  EXPECT_NE(csv.find("2025-05-01T10:15:03.100Z"), std::string::npos) << csv;
  // A peer's text that a spreadsheet would run stays text; JSON's quotes are doubled.
  EXPECT_NE(csv.find(R"csv(,write,/t/note,string,"""=HYPERLINK(\""x\"")""",peer,,2,)csv"), std::string::npos) << csv;
  // The entry name begins with an equals sign, so an apostrophe goes in front of it. The text
  // value above needs none, since its JSON form begins with a quote.
  EXPECT_NE(csv.find(R"csv(,write,"'=2+3",double,1.0,peer,,2,)csv"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",log,,,robot: teleop enabled,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",peer,console_loss,,,,,0,,,/sim/DS_CONTROL/mode/enabled?=false\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(R"(,driver_station,,,"{""mode"":""teleop"",""enabled"":true,)"), std::string::npos) << csv;
}

TEST_F(RecordingApiTest, UnknownSessionsAndBrokenRequestsAreRefused) {
  // The id is well formed, so this refusal is about a session that does not exist, not about the
  // shape of its name.
  EXPECT_NE(Get("/api/sessions/20200101-000000-9", 404)["error"].get<std::string>().find("no session 20200101-000000-9"),
            std::string::npos);
  EXPECT_EQ(Get(Session() + "/table?at=x", 400)["error"].get<std::string>().substr(0, 10), "at must be");
  EXPECT_EQ(Get("/api/other", 404).count("error"), 1u);
}

TEST_F(RecordingApiTest, HandleAnswersOnItsOwnThreadAndRefusesPastItsQueue) {
  // The third setting is the number of requests that may wait, one here, besides the one being
  // answered.
  api_ = std::make_unique<RecordingApi>(RecordingApiSettings{dir_.path(), "", 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The replies hold these promises by reference, so they must outlive the API's thread. That is
  // why the test resets api_ itself before its locals go away.
  std::promise<std::thread::id> firstThread;
  std::promise<int> second;
  // The first answer's reply holds the API's thread; one more may wait; the third is refused at once.
  api_->Handle("/api/sessions", [&](ApiResponse) {
    firstThread.set_value(std::this_thread::get_id());
    released.wait();
  });
  // Blocks until the API's thread is inside the first reply. Without this the first request might
  // still be in the queue and take the one place meant for the second.
  const std::thread::id apiThread = firstThread.get_future().get();
  EXPECT_NE(apiThread, std::this_thread::get_id());
  api_->Handle(Session(), [&](ApiResponse response) { second.set_value(response.status); });
  // A plain int is enough: the refusal is given on the calling thread before Handle returns, so
  // the value can be read at once.
  int third = 0;
  api_->Handle(Session(), [&](ApiResponse response) { third = response.status; });
  EXPECT_EQ(third, 503);
  // Has to come before the wait below, as the second answer cannot start while the first reply
  // holds the thread.
  release.set_value();
  EXPECT_EQ(second.get_future().get(), 200);
  // Stopping answers what still waits.
  api_.reset();
}

}  // namespace
}  // namespace orvex::recorder

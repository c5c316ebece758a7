// orvex-sim's recording from outside: a real orvex-sim with the driver-station plug-in, driven by a
// console peer and by qx, then killed with SIGKILL as a crash would; the session's file is then read with
// SQLite alone, as a user's sqlite3 would read it (docs/recording.md).
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dsqx/testing/OrvexSim.h"
#include "dsqx/testing/Subprocess.h"
#include "dsqx/testing/WsClient.h"

namespace {

using dsqx::testing::OrvexSim;
using dsqx::testing::Subprocess;
using dsqx::testing::WsClient;
using nlohmann::json;

// Generous: orvex-sim may run under a sanitizer on a loaded machine.
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr const char* kEnabled = "/sim/DS_CONTROL/mode/enabled?";
constexpr const char* kAuto = "/sim/DS_CONTROL/mode/auto?";

// The session's file, opened read-only; each query's rows as text.
class Recording {
 public:
  explicit Recording(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  ~Recording() { sqlite3_close(db_); }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  std::vector<std::vector<std::string>> Rows(const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return rows;
  }
  /// SQLite's error for `sql` (any number of statements), empty if it ran.
  std::string Error(const std::string& sql) const {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string error = message ? message : "failed";
    sqlite3_free(message);
    return error;
  }
  std::string One(const std::string& sql) const {
    const auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<OrvexSim>(std::vector<std::string>{ORVEX_SIM_PATH, "--extension", DSQX_PATH, "--dashboard", "",
                                                               "--idle-timeout", "60000"});
    const auto port = sim_->WaitUntilListening(kDeadline);
    ASSERT_TRUE(port) << sim_->process().Stderr();
    port_ = *port;
    ASSERT_TRUE(sim_->process().WaitForStderr("recording: ", kDeadline)) << sim_->process().Stderr();
    const std::string err = sim_->process().Stderr();
    const std::size_t at = err.find("recording: ") + std::string("recording: ").size();
    path_ = err.substr(at, err.find('\n', at) - at);
    ASSERT_EQ(path_.rfind(sim_->recordingDir() + "/", 0), 0u) << path_;
  }

  // A peer that has read its whole snapshot and, as a console, said so.
  std::unique_ptr<WsClient> Console() const {
    auto peer = WsClient::Connect(port_);
    if (!peer) return nullptr;
    for (json piece = peer->ReadJson(); piece.value("kind", "") == "snapshot" && piece.value("more", false);) {
      piece = peer->ReadJson();
    }
    peer->Send(R"({"kind":"hello","role":"console","id":0})");
    Await(*peer, 0);
    return peer;
  }

  // Reads until the ack (or error) of `id`; true for an ack.
  static bool Await(WsClient& peer, int64_t id) {
    for (;;) {
      const json message = peer.ReadJson(kDeadline);
      if (message.is_null()) return false;
      if (message.value("id", int64_t{-1}) != id) continue;
      EXPECT_EQ(message.value("kind", ""), "ack") << message.dump();
      return message.value("kind", "") == "ack";
    }
  }

  // SIGKILL, as a crash would end it.
  void Kill() {
    sim_->process().Signal(SIGKILL);
    EXPECT_EQ(sim_->process().Wait(kDeadline), 128 + SIGKILL);
  }

  std::unique_ptr<OrvexSim> sim_;
  uint16_t port_ = 0;
  std::string path_;
};

// Done when: a session driven from a console and from qx, then killed, holds every write and who made it,
// the peers' lives and the driver station's changes, in a file that passes the integrity check.
TEST_F(RecordingTest, ASessionDrivenByAConsoleAndQxHoldsEveryWriteAndWhoMadeItAfterSigkill) {
  auto console = Console();
  ASSERT_TRUE(console);
  console->Send(std::string(R"({"kind":"set","name":")") + kEnabled + R"(","value":true,"id":1})");
  ASSERT_TRUE(Await(*console, 1));
  Subprocess qx({QX_PATH, "--url", "ws://127.0.0.1:" + std::to_string(port_) + "/ws", "--timeout", "30", "set", kAuto, "true"});
  ASSERT_EQ(qx.Wait(kDeadline), 0) << qx.Stderr();

  // Everything up to here is in the file once the robot's view of autonomous is (the host writes it last)
  // and qx's leaving (which the server sees once qx has closed, maybe after that).
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  const std::string seen =
      "SELECT (SELECT COUNT(*) FROM changes WHERE name = '/sim/robot/mode' AND value = '\"auto\"') > 0 AND "
      "(SELECT COUNT(*) FROM peer_events WHERE peer = 2 AND event = 'leave') > 0";
  while (Recording(path_).One(seen) != "1" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill();

  const Recording recording(path_);
  EXPECT_EQ(recording.One("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(recording.One("SELECT ended_wall_us IS NULL FROM session"), "1") << "a killed session has no end";
  // The console's write, then qx's, each with its peer's number, role and address.
  const auto peerWrites = recording.Rows(
      "SELECT name, value, peer, COALESCE(role, '-'), address LIKE '127.0.0.1:%' FROM changes WHERE writer = 'peer' ORDER BY seq");
  ASSERT_EQ(peerWrites.size(), 2u);
  EXPECT_EQ(peerWrites[0], (std::vector<std::string>{kEnabled, "true", "1", "console", "1"}));
  EXPECT_EQ(peerWrites[1][0], kAuto);
  EXPECT_EQ(peerWrites[1][2], "2");
  EXPECT_EQ(peerWrites[1][4], "1");
  // The plug-in's own writes: its defaults at start and the panel it settled on after each.
  EXPECT_NE(recording.One("SELECT COUNT(*) FROM changes WHERE writer = 'extension' AND writer_name = 'libdsqx.so'"), "0");
  EXPECT_EQ(recording.One("SELECT writer FROM changes WHERE name = '/sim/robot/mode' ORDER BY seq DESC LIMIT 1"), "host");
  // The peers' lives: the console's connect and hello; qx's connect and its leaving.
  const auto events = recording.Rows("SELECT peer, event FROM peer_events ORDER BY seq");
  EXPECT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], (std::vector<std::string>{"1", "connect"}));
  EXPECT_EQ(events[1], (std::vector<std::string>{"1", "hello"}));
  EXPECT_EQ(recording.One("SELECT event FROM peer_events WHERE peer = 2 ORDER BY seq DESC LIMIT 1"), "leave");
  // The driver station: enabled in teleop, then in auto, which the plug-in disables on the change.
  EXPECT_NE(recording.One("SELECT COUNT(*) FROM robot WHERE enabled AND mode = 'teleop'"), "0");
  EXPECT_EQ(recording.One("SELECT mode || ' ' || enabled FROM robot ORDER BY seq DESC LIMIT 1"), "auto 0");
}

// The queries docs/recording.md shows a user run as they stand against a real session.
TEST_F(RecordingTest, TheDocumentedQueriesRun) {
  auto console = Console();
  ASSERT_TRUE(console);
  console->Send(std::string(R"({"kind":"set","name":")") + kEnabled + R"(","value":true,"id":1})");
  ASSERT_TRUE(Await(*console, 1));
  Kill();
  std::ifstream doc(DOCS_RECORDING_PATH);
  ASSERT_TRUE(doc) << DOCS_RECORDING_PATH;
  std::stringstream text;
  text << doc.rdbuf();
  const Recording recording(path_);
  int blocks = 0;
  for (std::size_t at = text.str().find("```sql\n"); at != std::string::npos; at = text.str().find("```sql\n", at)) {
    at += 7;
    const std::string sql = text.str().substr(at, text.str().find("```", at) - at);
    SCOPED_TRACE(sql);
    EXPECT_EQ(recording.Error(sql), "");
    ++blocks;
  }
  EXPECT_GE(blocks, 6);
}

// Killed at any moment, the file passes the integrity check and holds every write acknowledged up to
// 200 ms before the kill: a writer counts up as fast as its acks come and is killed, at three moments.
TEST_F(RecordingTest, KilledAtAnyMomentTheFileHoldsEveryWriteUpTo200MsBeforeTheKill) {
  using std::chrono::milliseconds;
  for (const milliseconds writing : {milliseconds(250), milliseconds(700), milliseconds(1500)}) {
    SCOPED_TRACE("killed after " + std::to_string(writing.count()) + " ms of writes");
    if (writing != milliseconds(250)) SetUp();
    auto writer = Console();
    ASSERT_TRUE(writer);
    std::vector<std::chrono::steady_clock::time_point> acked;  // [i]: when write i + 1 was acknowledged
    for (const auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < writing;) {
      const std::string i = std::to_string(acked.size() + 1);
      writer->Send(R"({"kind":"set","name":"/test/count","value":)" + i + R"(,"id":)" + i + "}");
      ASSERT_TRUE(Await(*writer, static_cast<int64_t>(acked.size() + 1)));
      acked.push_back(std::chrono::steady_clock::now());
    }
    // More writes are on their way as the kill comes.
    for (std::size_t i = acked.size() + 1; i <= acked.size() + 20; ++i) {
      writer->Send(R"({"kind":"set","name":"/test/count","value":)" + std::to_string(i) + "}");
    }
    const auto killed = std::chrono::steady_clock::now();
    Kill();

    const Recording recording(path_);
    EXPECT_EQ(recording.One("PRAGMA integrity_check"), "ok");
    std::size_t owed = 0;  // the writes acknowledged 200 ms or more before the kill
    while (owed < acked.size() && acked[owed] <= killed - milliseconds(200)) ++owed;
    const auto counted = recording.Rows(
        "SELECT COUNT(*), COALESCE(MAX(CAST(value AS INTEGER)), 0) FROM changes WHERE name = '/test/count'")[0];
    EXPECT_GE(std::stoul(counted[1]), owed) << acked.size() << " acknowledged";
    // None missing before the last one recorded: the file holds a whole beginning of the session.
    EXPECT_EQ(counted[0], counted[1]);
    EXPECT_EQ(recording.One("SELECT COUNT(*) FROM gaps"), "0");
  }
}

}  // namespace

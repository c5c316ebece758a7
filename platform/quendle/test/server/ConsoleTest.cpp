// Peers that stop answering, consoles, and the host's writes when the last console is lost.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../Support.h"
#include "ServerFixture.h"
#include "quendle/Peer.h"

namespace quendle::testing {
namespace {

using quendle::testing::Recorder;

const std::string kEnabled = "/t/enabled?";

// A server whose loss action writes false to kEnabled, then a note; kEnabled starts true and its peer
// writes are recorded.
class ServerConsole : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    instance.GetEntry(kEnabled).ForceSetBoolean(true);
    instance.Flush();  // before any peer: later flushes carry only what a test writes
    instance.GetEntry(kEnabled).AddListener(recorder.Callback(), QX_NOTIFY_UPDATE);
  }

  static quendle::ServerSettings WithLossAction(quendle::ServerSettings settings) {
    settings.onConsoleLoss = {{kEnabled, quendle::Value::MakeBoolean(false)},
                              {"/t/note", quendle::Value::MakeString("console lost")}};
    return settings;
  }

  // A connected peer that has said hello as a console.
  std::unique_ptr<WsClient> Console(int id) {
    auto peer = Peer();
    if (!peer) return nullptr;
    peer->Send(json{{"kind", "hello"}, {"role", "console"}, {"id", id}}.dump());
    EXPECT_EQ(peer->ReadJson(), (json{{"kind", "ack"}, {"id", id}}));
    return peer;
  }

  // The loss action's two updates, in order.
  static void ExpectLossUpdates(WsClient& peer) {
    EXPECT_EQ(peer.ReadJson(), (json{{"kind", "update"}, {"entries", {Entry(kEnabled, "boolean", false)}}}));
    EXPECT_EQ(peer.ReadJson(), (json{{"kind", "update"}, {"entries", {Entry("/t/note", "string", "console lost")}}}));
  }

  // The peer's next message is the update of its own marker write: nothing was broadcast before it.
  static void ExpectNothingBeforeMarker(WsClient& peer, int id) {
    peer.Send(json{{"kind", "set"}, {"name", "/t/marker"}, {"value", id}, {"id", id}}.dump());
    EXPECT_EQ(peer.ReadJson(), (json{{"kind", "update"}, {"entries", {Entry("/t/marker", "double", id)}}}));
    EXPECT_EQ(peer.ReadJson(), (json{{"kind", "ack"}, {"id", id}}));
  }

  Recorder recorder;
};

struct SilenceCase {
  const char* name;
  bool keepAlivePings;
  bool reads;  // a read stays pending, so that the client answers pings
  std::chrono::milliseconds idleTimeout;
  bool dropped;
  bool onBeat = true;  // ServerSettings::keepAlivePingsOnBeat
  friend void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }
};

// Long timeouts where the peer must stay, so that a loaded machine answers every ping in time; short ones
// where it must go, so that the test is quick.
const SilenceCase kSilenceCases[] = {
    {"FrozenPeerIsDropped", true, false, std::chrono::milliseconds(200), true},
    {"ReadingPeerThatIsNotPingedIsDropped", false, true, std::chrono::milliseconds(200), true},
    {"ReadingPeerAnswersPingsAndStays", true, true, std::chrono::milliseconds(1000), false},
    {"ReadingPeerAnswersPingsAtHalfItsTimeoutAndStays", true, true, std::chrono::milliseconds(1000), false, false},
    {"FrozenPeerPingedAtHalfItsTimeoutIsDropped", true, false, std::chrono::milliseconds(200), true, false},
};

class ServerSilence : public ServerConsole, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(ServerSilence, ASilentPeerIsDroppedAndItsSlotFreedUnlessItAnswersPings) {
  const SilenceCase& c = GetParam();
  quendle::ServerSettings settings = WithLossAction({});
  settings.peerIdleTimeout = c.idleTimeout;
  settings.keepAlivePings = c.keepAlivePings;
  settings.keepAlivePingsOnBeat = c.onBeat;
  settings.maxPeers = 1;
  Restart(settings);
  auto console = Console(1);
  ASSERT_TRUE(console);

  if (c.dropped) {
    if (c.reads) {
      EXPECT_EQ(console->ReadUntilEnd().kind, Frame::kDropped);
      EXPECT_TRUE(Newcomer(port()));
    } else {
      // Reading would answer the pings: the slot that frees shows the drop, then what is left to read.
      EXPECT_TRUE(Newcomer(port()));
      EXPECT_EQ(console->ReadUntilEnd().kind, Frame::kDropped) << "dropped without a close frame";
    }
    ASSERT_TRUE(recorder.WaitFor(1)) << "a console dropped as silent is lost";
    EXPECT_FALSE(instance.GetEntry(kEnabled).GetValue()->GetBoolean());
    return;
  }
  // Three pings answered span more than the idle timeout; then a flush must still reach the peer.
  std::thread flusher([&] {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (console->Pings() < 3 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    instance.GetEntry("/t/alive").ForceSetBoolean(true);
    instance.Flush();
  });
  const Frame frame = console->Read();
  flusher.join();
  EXPECT_GE(console->Pings(), 3);
  EXPECT_EQ(frame.kind, Frame::kText) << frame.data;
  EXPECT_EQ(json::parse(frame.data, nullptr, false),
            (json{{"kind", "update"}, {"entries", {Entry("/t/alive", "boolean", true)}}}));
  EXPECT_TRUE(recorder.Notes().empty());
  EXPECT_TRUE(instance.GetEntry(kEnabled).GetValue()->GetBoolean());
}

INSTANTIATE_TEST_SUITE_P(Server, ServerSilence, ::testing::ValuesIn(kSilenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct LossCase {
  const char* name;
  // Makes `console` go; it may stop the server only if `stopsServer`.
  std::function<void(quendle::Server& server, WsClient& console)> leave;
  bool staysConnected = false;
  bool stopsServer = false;
  friend void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }
};

const LossCase kLossCases[] = {
    {"CloseFrame", [](quendle::Server&, WsClient& console) { console.Close(); }},
    {"SocketDroppedWithoutClose", [](quendle::Server&, WsClient&) {}},  // the fixture drops it
    {"MessageTooBig",
     [](quendle::Server&, WsClient& console) {
       console.Send(std::string(70000, ' '));
       EXPECT_EQ(console.ReadUntilEnd().closeCode, 1009);
     }},
    {"HelloAsViewer",
     [](quendle::Server&, WsClient& console) {
       console.Send(R"({"kind":"hello","role":"viewer","id":5})");
       // The loss action's updates reach this peer too, before the ack (after the viewer's marker).
       std::vector<json> messages;
       while (messages.size() < 5 && (messages.empty() || messages.back().value("kind", "") != "ack")) {
         messages.push_back(console.ReadJson());
       }
       ASSERT_GE(messages.size(), 3u);
       EXPECT_EQ(messages.back(), (json{{"kind", "ack"}, {"id", 5}}));
       EXPECT_EQ(messages[messages.size() - 3]["entries"][0]["name"], kEnabled);
       EXPECT_EQ(messages[messages.size() - 2]["entries"][0]["name"], "/t/note");
     },
     true},
    {"ServerStops", [](quendle::Server& server, WsClient&) { server.Stop(); }, false, true},
};

class ServerConsoleLoss : public ServerConsole, public ::testing::WithParamInterface<LossCase> {};

// The server holds three peers at most, so that a newcomer's admission shows that a peer's end is done.
TEST_P(ServerConsoleLoss, TheLastConsoleGoingRunsTheLossActionOnceAndEveryPeerSeesIt) {
  const LossCase& c = GetParam();
  quendle::ServerSettings settings = WithLossAction(PatientSettings());
  settings.maxPeers = 3;
  Restart(settings);
  auto viewer = Peer();
  auto first = Console(1);
  auto last = Console(2);
  ASSERT_TRUE(viewer && first && last);
  last->Send(R"({"kind":"hello","role":"console","id":3})");  // a console that says so twice is one console
  EXPECT_EQ(last->ReadJson(), (json{{"kind", "ack"}, {"id", 3}}));

  // One console of two goes: nothing happens.
  first->Close();
  first.reset();
  auto newcomer = Newcomer(port());
  ASSERT_TRUE(newcomer);
  ExpectNothingBeforeMarker(*viewer, 10);
  EXPECT_TRUE(instance.GetEntry(kEnabled).GetValue()->GetBoolean());

  c.leave(*server, *last);
  if (!c.staysConnected) last.reset();
  // Both writes are made once the viewer has both updates, or once Stop has returned.
  if (!c.stopsServer) ExpectLossUpdates(*viewer);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_FALSE(instance.GetEntry(kEnabled).GetValue()->GetBoolean());
  EXPECT_EQ(*instance.GetEntry("/t/note").GetValue(), *quendle::Value::MakeString("console lost"));
  if (c.stopsServer) return;
  std::unique_ptr<WsClient> again = c.staysConnected ? std::move(last) : Newcomer(port());
  ASSERT_TRUE(again) << "the last console's slot was not freed";
  ExpectNothingBeforeMarker(*viewer, 11);
  EXPECT_EQ(recorder.Notes().size(), 1u);

  // The next loss runs it again.
  instance.GetEntry(kEnabled).ForceSetBoolean(true);
  again->Send(R"({"kind":"hello","role":"console","id":4})");
  for (json message = again->ReadJson(); message != json{{"kind", "ack"}, {"id", 4}}; message = again->ReadJson()) {
    ASSERT_EQ(message.value("kind", ""), "update") << message;  // the viewer's markers
  }
  again->Close();
  ExpectLossUpdates(*viewer);
  ASSERT_TRUE(recorder.WaitFor(2));
}

INSTANTIATE_TEST_SUITE_P(Server, ServerConsoleLoss, ::testing::ValuesIn(kLossCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerConsole, PeersThatNeverSayHelloAreViewers) {
  quendle::ServerSettings settings = WithLossAction(PatientSettings());
  settings.maxPeers = 2;
  Restart(settings);
  auto viewer = Peer();
  auto other = Peer();
  ASSERT_TRUE(viewer && other);
  other->Send(R"({"kind":"hello","role":"viewer"})");  // no id: no ack
  other->Close();
  other.reset();
  ASSERT_TRUE(Newcomer(port()));
  ExpectNothingBeforeMarker(*viewer, 1);
  EXPECT_TRUE(instance.GetEntry(kEnabled).GetValue()->GetBoolean());
}

TEST_F(ServerConsole, ARefusedLossWriteIsReportedAndTheOthersAreMade) {
  quendle::SetPeerReadOnly(instance, {"/ro/"});
  quendle::ServerSettings settings = PatientSettings();
  settings.onConsoleLoss = {{"/ro/x", quendle::Value::MakeBoolean(true)}, {kEnabled, quendle::Value::MakeBoolean(false)}};
  Restart(settings);
  auto console = Console(1);
  ASSERT_TRUE(console);
  ::testing::internal::CaptureStderr();
  console->Close();
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quendle: the write of /ro/x for a lost console was refused: /ro/x is read-only: the host publishes "
            "it for peers to read\n");
  EXPECT_FALSE(instance.FindEntry("/ro/x"));
}

// Added writes (a joystick's neutral): after the settings' own at the last loss, and for a console lost
// while another remains, those of the entries it was the last console to write.
TEST_F(ServerConsole, AddedLossWritesUndoALostConsolesOwnWritesEvenWithAnotherConsoleLeft) {
  const auto neutral = quendle::Value::MakeDoubleArray({});
  for (const char* name : {"/j/0", "/j/1", "/j/2"}) instance.GetEntry(name).SetValue(neutral, true);
  quendle::AddConsoleLossWrites(instance, {{"/j/0", neutral}, {"/j/1", neutral}, {"/j/2", neutral}});
  Restart(WithLossAction(PatientSettings()));
  auto first = Console(1);
  auto second = Console(2);
  auto viewer = Peer();
  ASSERT_TRUE(first && second && viewer);
  const auto update = [](const char* name, json value) {
    return json{{"kind", "update"}, {"entries", {Entry(name, "double[]", std::move(value))}}};
  };
  // Every peer gets the update of each write, the writer its ack after it.
  const auto set = [&](WsClient& writer, const char* name, double x, int id) {
    writer.Send(json{{"kind", "set"}, {"name", name}, {"value", {x}}, {"id", id}}.dump());
    for (WsClient* peer : {first.get(), second.get(), viewer.get()}) EXPECT_EQ(peer->ReadJson(), update(name, {x}));
    EXPECT_EQ(writer.ReadJson(), (json{{"kind", "ack"}, {"id", id}}));
  };
  set(*first, "/j/0", 1, 3);
  set(*first, "/j/1", 1, 4);
  set(*second, "/j/1", -1, 5);  // the second console drives /j/1 now
  set(*viewer, "/j/2", 1, 6);   // a viewer's write is no console's

  first->Close();
  EXPECT_EQ(viewer->ReadJson(), update("/j/0", json::array()));
  ExpectNothingBeforeMarker(*viewer, 7);
  EXPECT_EQ(instance.GetEntry("/j/1").GetValue()->GetDoubleArray(), std::vector<double>{-1});
  EXPECT_TRUE(instance.GetEntry(kEnabled).GetValue()->GetBoolean());

  // The last console: the settings' writes, then every added one.
  second->Close();
  ExpectLossUpdates(*viewer);
  for (const char* name : {"/j/0", "/j/1", "/j/2"}) EXPECT_EQ(viewer->ReadJson(), update(name, json::array()));
}

TEST_F(ServerConsole, TheServersLinesGoThroughTheHostsHook) {
  quendle::SetPeerReadOnly(instance, {"/ro/"});
  quendle::ServerSettings settings = PatientSettings();
  settings.onConsoleLoss = {{"/ro/x", quendle::Value::MakeBoolean(true)}};
  std::mutex mutex;
  std::condition_variable logged;
  std::vector<std::string> lines;
  settings.log = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
    logged.notify_all();
  };
  Restart(settings);
  auto console = Console(1);
  ASSERT_TRUE(console);
  ::testing::internal::CaptureStderr();
  console->Close();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(logged.wait_for(lock, kDeadline, [&] { return !lines.empty(); }));
  EXPECT_EQ(lines, std::vector<std::string>{"the write of /ro/x for a lost console was refused: /ro/x is read-only: "
                                            "the host publishes it for peers to read"});
  lock.unlock();
  server->Stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the default hook wrote too";
}

// A peer may fill the table and keep the dispatcher busy; the host's writes for a lost console are made
// all the same, so that no peer can keep the robot enabled once its console is gone.
class ServerConsoleFilled : public ServerConsole {
 protected:
  ServerConsoleFilled() {
    tableSettings.maxQueuedNotifications = 1;
    tableSettings.maxTableBytes = 4096;
  }
};

TEST_F(ServerConsoleFilled, TheLossWritesAreMadeWhenPeersHaveFilledTheTableAndTheQueue) {
  Restart(WithLossAction(PatientSettings()));
  quendle::testing::Gate gate;
  instance.GetEntry("/t/gate").AddListener([&](const quendle::EntryNotification&) { gate.Wait(); }, QX_NOTIFY_NEW);
  auto console = Console(1);
  auto filler = Peer();
  ASSERT_TRUE(console && filler);

  // The dispatcher is held by a listener; a peer fills the queue and the table.
  const auto write = [&](const json& value, const std::string& name, int id) {
    filler->Send(json{{"kind", "set"}, {"name", name}, {"value", value}, {"id", id}}.dump());
    json answer = filler->ReadJson();
    if (answer.value("kind", "") == "update") answer = filler->ReadJson();
    return answer;
  };
  EXPECT_EQ(write(true, "/t/gate", 1), (json{{"kind", "ack"}, {"id", 1}}));
  const bool held = gate.WaitReached();
  EXPECT_EQ(write(true, kEnabled, 2), (json{{"kind", "ack"}, {"id", 2}}));
  const json busy = write(true, kEnabled, 3);
  EXPECT_EQ(write(std::string(3950, 'f'), "/t/fill", 4), (json{{"kind", "ack"}, {"id", 4}}));
  const json full = write(std::string(100, 'f'), "/t/more", 5);

  console->Close();
  ExpectLossUpdates(*filler);
  gate.Open();
  ASSERT_TRUE(held);
  EXPECT_NE(busy.value("message", "").find("retry later"), std::string::npos) << busy;
  EXPECT_NE(full.value("message", "").find("limit of 4096 bytes"), std::string::npos) << full;
  ASSERT_TRUE(recorder.WaitFor(2));  // the filler's write, then the loss write
  EXPECT_FALSE(recorder.Notes()[1].value->GetBoolean());
  EXPECT_FALSE(instance.GetEntry(kEnabled).GetValue()->GetBoolean());
  EXPECT_EQ(instance.GetEntry("/t/note").GetValue()->GetString(), "console lost");
}

// A console that writes faster than it reads, then freezes: the server has stopped reading it, and so
// sees no pong; what shows it gone is that it takes none of its messages for the idle timeout.
TEST_F(ServerConsole, AConsoleThatFreezesWhileItIsReadNoFurtherIsLost) {
  quendle::ServerSettings settings = WithLossAction({});
  settings.peerIdleTimeout = std::chrono::milliseconds(300);
  settings.maxPeers = 1;
  Restart(settings);
  // Made before connecting: from then on, the peer must answer pings until it freezes.
  std::vector<std::string> messages = {R"({"kind":"hello","role":"console"})"};
  for (int i = 0; i < 200; ++i) {
    messages.push_back(json{{"kind", "set"}, {"name", "/t/big"}, {"value", std::string(60000, 'b')}}.dump());
  }
  auto console = FloodingPeer::Connect(port(), 4096);
  ASSERT_TRUE(console);
  // It reads its snapshot, then nothing more until the loss action has run.
  bool lost = false;
  console->Flood(messages, [&](const std::string&) {
    lost = recorder.WaitFor(1);
    return true;
  });
  EXPECT_TRUE(lost) << "a frozen console that was read no further was never lost";
  EXPECT_FALSE(instance.GetEntry(kEnabled).GetValue()->GetBoolean());
  EXPECT_TRUE(Newcomer(port())) << "its slot was not freed";
}

// A Wi-Fi link that naps, a script that blocks: three seconds without a byte drops a console (its
// timeout is one) and keeps a viewer (its own is longer).
TEST_F(ServerConsole, AThreeSecondStallDropsAConsoleButNotAViewer) {
  quendle::ServerSettings settings = WithLossAction({});
  settings.peerIdleTimeout = std::chrono::milliseconds(1000);
  settings.viewerIdleTimeout = std::chrono::milliseconds(6000);
  Restart(settings);
  auto console = Console(1);
  auto viewer = Peer();
  ASSERT_TRUE(console && viewer);
  const auto stalled = std::chrono::steady_clock::now();
  // Neither reads, so neither answers a ping: the console is lost after its second of silence.
  ASSERT_TRUE(recorder.WaitFor(1)) << "a silent console was not dropped";
  // The stall itself is what is tested: three seconds without a read.
  std::this_thread::sleep_until(stalled + std::chrono::seconds(3));
  instance.GetEntry("/t/alive").ForceSetBoolean(true);
  instance.Flush();
  Frame frame;
  do {
    frame = viewer->Read();
  } while (frame.kind == Frame::kText && frame.data.find("/t/alive") == std::string::npos);
  EXPECT_EQ(frame.kind, Frame::kText) << "the viewer was dropped: " << frame.data;
  EXPECT_EQ(console->ReadUntilEnd().kind, Frame::kDropped);
}

// With every slot taken, a newcomer takes the place of the viewer silent the longest, never a console's
// and never that of a viewer heard from lately.
TEST_F(ServerConsole, ANewcomerClosesTheViewerSilentTheLongestWhenEverySlotIsTaken) {
  quendle::ServerSettings settings = WithLossAction(PatientSettings());  // consoles are never dropped
  settings.viewerIdleTimeout = std::chrono::milliseconds(4000);  // room after 2 s of silence
  settings.maxPeers = 2;
  Restart(settings);
  auto console = Console(1);
  auto silent = Peer();
  ASSERT_TRUE(console && silent);
  // Refused until the viewer has been silent for half its timeout; then let in.
  auto newcomer = Newcomer(port());
  ASSERT_TRUE(newcomer) << "no room was made";
  const Frame closed = silent->ReadUntilEnd();
  EXPECT_EQ(closed.kind, Frame::kClosed);
  EXPECT_EQ(closed.closeCode, 1013);
  EXPECT_NE(closed.data.find("making room for a newcomer"), std::string::npos) << closed.data;
  // The newcomer was heard from just now and the other is a console: the next one finds no room.
  auto next = WsClient::Connect(port());
  ASSERT_TRUE(next);
  const Frame refused = next->ReadUntilEnd();
  EXPECT_EQ(refused.closeCode, 1013);
  EXPECT_NE(refused.data.find("too many peers"), std::string::npos) << refused.data;
  EXPECT_TRUE(recorder.Notes().empty()) << "the console was lost";
  ExpectNothingBeforeMarker(*console, 2);
}

TEST(ServerStart, ALossWriteWithoutANameOrAValueIsRefused) {
  const auto instance = quendle::QuendleInstance::Create({.flushPeriod = std::chrono::milliseconds(0)});
  for (const quendle::EntryWrite& write : {quendle::EntryWrite{"", quendle::Value::MakeBoolean(false)}, quendle::EntryWrite{"/t/x", nullptr},
                                      quendle::EntryWrite{"/t/x", std::make_shared<quendle::Value>()}}) {
    quendle::ServerSettings settings;
    settings.onConsoleLoss = {write};
    EXPECT_THROW(quendle::Server::Start(instance, settings), std::invalid_argument) << write.name;
  }
  instance.Stop();
}

}  // namespace
}  // namespace quendle::testing

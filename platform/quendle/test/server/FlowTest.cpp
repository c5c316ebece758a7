// Flow control: a peer that writes faster than it reads is read no further until it catches up, and is
// not taken for silent meanwhile.
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ServerFixture.h"

namespace quendle::testing {
namespace {

using ServerFlow = ServerTest;

// A flood is one deadline for the whole run, not for each read: a sanitizer build on a loaded machine
// takes several times the plain build's seconds while still making progress, so it gets a minute.
constexpr std::chrono::milliseconds kFloodDeadline{60000};

std::vector<std::string> Sets(const std::string& name, int count, std::size_t valueBytes = 0) {
  std::vector<std::string> sets;
  for (int i = 1; i <= count; ++i) {
    std::string value = std::to_string(i);
    value.resize(std::max(valueBytes, value.size()), ' ');
    sets.push_back(json{{"kind", "set"}, {"name", name}, {"value", value}, {"id", i}}.dump());
  }
  return sets;
}

// Checks that a peer gets the writes' updates, each before its ack, in order; counts what it has seen.
struct InOrder {
  int updates = 0;
  int acks = 0;
  bool ok = true;
  bool Take(const std::string& text) {
    const json m = json::parse(text, nullptr, false);
    const std::string kind = m.is_object() ? m.value("kind", "") : "";
    if (kind == "update") {
      ok = ok && std::stoi(m["entries"][0]["value"].get<std::string>()) == updates + 1;
      ++updates;
    } else if (kind == "ack") {
      ok = ok && m["id"] == acks + 1 && acks < updates;
      ++acks;
    } else if (kind != "pong") {
      ok = false;
    }
    return !ok;
  }
};

TEST_F(ServerFlow, APeerThatWritesFasterThanItReadsGetsEveryAnswerInOrderAndOthersEveryUpdate) {
  constexpr int kSets = 20000;
  auto flooder = FloodingPeer::Connect(port());
  auto watcher = Peer();
  ASSERT_TRUE(flooder && watcher);
  InOrder seen;
  std::thread watching([&] {
    while (seen.updates < kSets && seen.ok) {
      const Frame frame = watcher->Read();
      if (frame.kind != Frame::kText) break;
      seen.Take(frame.data);
    }
  });

  // The flooder reads more slowly than it writes: the server would queue far more than its 1 MiB limit
  // for it if it read all the flooder sent at once.
  InOrder answers;
  bool snapshot = false;
  int taken = 0;
  const Frame end = flooder->Flood(Sets("/t/flood", kSets), [&](const std::string& text) {
    if (!std::exchange(snapshot, true)) return false;
    if (++taken % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return answers.Take(text) || answers.acks == kSets;
  }, {}, kFloodDeadline);
  watching.join();
  EXPECT_EQ(end.kind, Frame::kText) << end.closeCode << " " << end.data;
  EXPECT_TRUE(answers.ok) << "an answer was missing or out of order after " << answers.acks << " acks";
  EXPECT_EQ(answers.acks, kSets);
  EXPECT_EQ(answers.updates, kSets);
  EXPECT_TRUE(seen.ok);
  EXPECT_EQ(seen.updates, kSets);
  EXPECT_EQ(instance.GetEntry("/t/flood").GetValue()->GetString(), std::to_string(kSets));
}

// While the server reads nothing of a peer it cannot see its pongs, so Beast's idle timeout must not
// count; the peer's taking of its messages shows it alive. This peer is read no further for longer than
// the idle timeout at a time while it reads steadily, far more often than the idle timeout; it pings
// once its writes are out, as a page does (a ping of the server's own would wait behind what the sockets
// hold for this slow reader). A server slowed down by a sanitizer may never get ahead of this peer; the
// test then shows only that it is not dropped.
TEST_F(ServerFlow, APeerThatIsReadNoFurtherButTakesItsMessagesIsNotDropped) {
  quendle::ServerSettings settings = PatientSettings();
  // A pause lasts well over the idle timeout (4 MiB taken 16 KB every 10 ms is 2.5 s), and the timeout
  // is long enough that a loaded machine under a sanitizer does not make a draining peer look silent.
  settings.peerIdleTimeout = std::chrono::milliseconds(1000);
  settings.viewerIdleTimeout = settings.peerIdleTimeout;  // the peer never says hello
  settings.pauseReadingBytes = 4 << 20;
  settings.resumeReadingBytes = 16 << 10;
  settings.maxQueuedBytes = 64 << 20;
  Restart(settings);
  constexpr int kSets = 400;
  const std::vector<std::string> sets = Sets("/t/slow", kSets, 16000);  // before connecting: a peer must answer pings
  auto peer = FloodingPeer::Connect(port(), 4096);
  ASSERT_TRUE(peer);

  InOrder answers;
  bool snapshot = false;
  const Frame end = peer->Flood(sets, [&](const std::string& text) {
    if (!std::exchange(snapshot, true)) return false;
    if (text.size() > 1000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return answers.Take(text) || answers.acks == kSets;
  }, R"({"kind":"ping"})", kFloodDeadline);
  EXPECT_EQ(end.kind, Frame::kText) << "the peer was dropped: " << end.data;
  EXPECT_TRUE(answers.ok);
  EXPECT_EQ(answers.acks, kSets);
}

}  // namespace
}  // namespace quendle::testing

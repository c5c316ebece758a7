// What one write to a peer carries (one message, or a batch of those queued together), and the order
// every peer sees when many peers write at once on several network threads.
#include <atomic>
#include <barrier>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServerFixture.h"

namespace quendle::testing {
namespace {

using ServerBatch = ServerTest;

constexpr std::size_t kBatchBytes = 65536;  // docs/protocol.md

TEST_F(ServerBatch, AWritersUpdateAndAckTravelInOneMessageTheOthersUpdateAlone) {
  auto writer = Peer();
  auto other = Peer();
  ASSERT_TRUE(writer && other);
  writer->Send(R"({"kind":"set","name":"/t/x","value":true,"id":5})");

  Frame update, ack, seen;
  EXPECT_EQ(writer->ReadJson(kDeadline, &update).value("kind", ""), "update");
  EXPECT_EQ(writer->ReadJson(kDeadline, &ack), (json{{"kind", "ack"}, {"id", 5}}));
  EXPECT_EQ(update.wireMessage, ack.wireMessage) << "the update and its ack came in two WebSocket messages";
  EXPECT_EQ(update.batchOf, 2u);
  EXPECT_EQ(other->ReadJson(kDeadline, &seen).value("kind", ""), "update");
  EXPECT_EQ(seen.batchOf, 0u) << "one message queued alone goes as itself";
}

// Messages that come together are all handled before anything goes back: their answers travel in one
// WebSocket message, in order, and a bad one among them changes nothing for the others.
TEST_F(ServerBatch, MessagesReadTogetherAreAnsweredInOneWrite) {
  auto writer = Peer();
  ASSERT_TRUE(writer);
  constexpr int kSets = 10;
  std::vector<std::string> messages;
  for (int i = 0; i < kSets; ++i) {
    messages.push_back(i == 4 ? R"({"kind":"set","name":"/t/x","id":4})"
                              : json{{"kind", "set"}, {"name", "/t/x"}, {"value", i}, {"id", i}}.dump());
  }
  writer->SendTogether(messages);

  Frame first;
  for (int i = 0; i < kSets; ++i) {
    Frame frame;
    if (i != 4) {
      const json update = writer->ReadJson(kDeadline, &frame);
      EXPECT_EQ(update.value("kind", ""), "update") << i;
      EXPECT_EQ(update["entries"][0].value("value", -1.0), i);
      if (i == 0) first = frame;
      EXPECT_EQ(frame.wireMessage, first.wireMessage) << "the update of set " << i << " came in a write of its own";
    }
    const json answer = writer->ReadJson(kDeadline, &frame);
    EXPECT_EQ(answer.value("kind", ""), i == 4 ? "error" : "ack") << i;
    EXPECT_EQ(answer.value("id", -1), i);
    EXPECT_EQ(frame.wireMessage, first.wireMessage) << "the answer to set " << i << " came in a write of its own";
  }
  EXPECT_EQ(first.batchOf, 2u * kSets - 1);
}

// A peer that reads nothing for a while gets what was queued meanwhile in batches: each within the
// size, every message in order across them, and a message too large for a batch alone.
TEST_F(ServerBatch, WhatQueuesUpComesInBatchesWithinTheSizeInOrder) {
  auto slow = WsClient::Connect(port(), NotReading());
  ASSERT_TRUE(slow);
  ASSERT_EQ(slow->ReadJson().value("kind", ""), "snapshot");

  constexpr int kUpdates = 400;
  constexpr int kLarge = 200;  // this one is larger than a batch
  const quendle::QuendleEntry entry = instance.GetEntry("/t/v");
  for (int i = 0; i < kUpdates; ++i) {
    // Quotes, escapes and brackets inside strings must not cut a batch's messages apart.
    std::string value = std::to_string(i) + ":\"\\\",]}[{,";
    value.resize(i == kLarge ? kBatchBytes + 100 : 1000, 'x');
    entry.ForceSetString(value);
    instance.Flush();
  }

  std::size_t batches = 0;
  uint64_t lastWire = 0;
  for (int i = 0; i < kUpdates; ++i) {
    Frame frame;
    const json update = slow->ReadJson(kDeadline, &frame);
    ASSERT_EQ(update.value("kind", ""), "update") << "at " << i;
    ASSERT_TRUE(update["entries"][0]["value"].get<std::string>().starts_with(std::to_string(i) + ":"))
        << "update " << i << " missing or out of order";
    if (frame.batchOf > 0) {
      EXPECT_LE(frame.wireBytes, kBatchBytes);
      if (frame.wireMessage != lastWire) ++batches;
    }
    if (i == kLarge) {
      EXPECT_EQ(frame.batchOf, 0u) << "a message larger than a batch goes alone";
    }
    lastWire = frame.wireMessage;
  }
  EXPECT_GT(batches, 0u) << "nothing was batched while the peer read nothing";
}

// Peers write from threads of their own, all at once, while the table flushes local changes: the
// server, on several threads, gives every peer the same updates in the same order; each writer sees its
// own writes in the order it sent them, each ack after its update; the table ends as the updates say.
TEST_F(ServerBatch, ManyPeersWritingAtOnceOnSeveralThreadsAllSeeTheSameOrder) {
  quendle::ServerSettings settings = PatientSettings();
  settings.networkThreads = 4;
  Restart(settings);
  constexpr int kPeers = 8;
  constexpr int kWrites = 40;
  std::vector<std::unique_ptr<WsClient>> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(Peer());
    ASSERT_TRUE(peers.back());
  }

  // Every update each peer saw, as "name=value", and the problems each found.
  std::vector<std::vector<std::string>> seen(kPeers);
  std::vector<std::string> problems(kPeers);
  std::barrier start(kPeers + 1);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPeers; ++p) {
    threads.emplace_back([&, p] {
      WsClient& peer = *peers[p];
      start.arrive_and_wait();
      for (int i = 0; i < kWrites; ++i) {
        const std::string name = "/t/" + std::to_string(i % 5);
        peer.Send(json{{"kind", "set"}, {"name", name}, {"value", std::to_string(p) + ":" + std::to_string(i)}, {"id", i}}.dump());
      }
      // Until the end marker, written once every peer has had all its acks.
      int acks = 0;
      std::string lastOwn;
      for (;;) {
        const json message = peer.ReadJson();
        const std::string kind = message.value("kind", "");
        if (kind == "ack") {
          const int id = message.value("id", -1);
          if (id != acks) problems[p] += "ack " + std::to_string(id) + " where " + std::to_string(acks) + " was due; ";
          if (lastOwn != std::to_string(p) + ":" + std::to_string(id)) problems[p] += "ack " + std::to_string(id) + " before its update; ";
          if (++acks == kWrites) ++finished;
          continue;
        }
        if (kind != "update") {
          problems[p] += "unexpected " + message.dump().substr(0, 100) + "; ";
          return;
        }
        for (const json& entry : message["entries"]) {
          const std::string value = entry["value"].is_string() ? entry["value"].get<std::string>() : entry["value"].dump();
          seen[p].push_back(entry["name"].get<std::string>() + "=" + value);
          if (value.starts_with(std::to_string(p) + ":")) lastOwn = value;
          if (entry["name"] == "/t/end") return;
        }
      }
    });
  }
  std::thread local([&] {
    start.arrive_and_wait();
    const quendle::QuendleEntry entry = instance.GetEntry("/t/local");
    for (int i = 0; i < kWrites; ++i) {
      entry.ForceSetDouble(i);
      instance.Flush();
    }
  });
  local.join();
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (finished < kPeers && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(finished, kPeers) << "not every peer got its acks";
  instance.GetEntry("/t/end").ForceSetBoolean(true);
  instance.Flush();
  for (std::thread& thread : threads) thread.join();

  for (int p = 0; p < kPeers; ++p) {
    EXPECT_EQ(problems[p], "") << "peer " << p;
    EXPECT_EQ(seen[p], seen[0]) << "peer " << p << " saw another order than peer 0";
    // Its own writes in the order sent.
    int next = 0;
    for (const std::string& update : seen[p]) {
      const std::string own = "=" + std::to_string(p) + ":";
      if (const auto at = update.find(own); at != std::string::npos) {
        EXPECT_EQ(update.substr(at + own.size()), std::to_string(next)) << "peer " << p;
        ++next;
      }
    }
    EXPECT_EQ(next, kWrites) << "peer " << p;
  }
  // The table holds, for each name, the last value every peer saw.
  std::map<std::string, std::string> last;
  for (const std::string& update : seen[0]) last[update.substr(0, update.find('='))] = update.substr(update.find('=') + 1);
  for (int n = 0; n < 5; ++n) {
    const std::string name = "/t/" + std::to_string(n);
    EXPECT_EQ(instance.GetEntry(name).GetValue()->GetString(), last[name]) << name;
  }
}

TEST(ServerStart, NoNetworkThreadIsRefused) {
  auto instance = quendle::QuendleInstance::Create({.flushPeriod = std::chrono::milliseconds(0)});
  quendle::ServerSettings settings;
  settings.networkThreads = 0;
  EXPECT_THROW(quendle::Server::Start(instance, settings), std::invalid_argument);
  instance.Stop();
}

}  // namespace
}  // namespace quendle::testing

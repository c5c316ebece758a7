// Peers the server must bound: too many of them, ones that do not read, and all of them at Stop.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServerFixture.h"

namespace quendle::testing {
namespace {

using ServerLimits = ServerTest;

TEST_F(ServerLimits, PeerBeyondTheLimitIsClosedWith1013UntilASlotFrees) {
  quendle::ServerSettings settings = PatientSettings();
  settings.maxPeers = 2;
  Restart(settings);
  auto first = Peer();
  auto second = Peer();
  ASSERT_TRUE(first && second);

  int status = 0;
  auto third = WsClient::Connect(port(), {}, &status);
  ASSERT_TRUE(third) << "the upgrade itself is accepted";
  const Frame refused = third->Read();
  EXPECT_EQ(refused.kind, Frame::kClosed);
  EXPECT_EQ(refused.closeCode, 1013);
  EXPECT_NE(refused.data.find("limit is 2"), std::string::npos) << refused.data;

  // The server notices the closed peer on its own time; until then a newcomer may still be refused.
  first->Close();
  EXPECT_TRUE(Newcomer(port()));
}

// Fills peers' queues with flushed updates of `kValueBytes` each, while a reader keeps up.
class ServerSlowPeer : public ServerTest {
 protected:
  static constexpr std::size_t kValueBytes = 4096;
  // Well past what the kernel buffers of a connection hold on loopback (a few MiB) plus the queue limit.
  static constexpr int kUpdates = 3000;

  // Publishes update i only once the reader has seen update i - kWindow, so that the reader's own
  // queue stays well under the limit however slow this machine is.
  void Publish() {
    reader = Peer();
    ASSERT_TRUE(reader);
    std::mutex mutex;
    std::condition_variable seen;
    int received = 0;
    bool inOrder = true;
    std::thread readerThread([&] {
      for (int i = 0; i < kUpdates; ++i) {
        const json update = reader->ReadJson();
        const bool expected = update.value("kind", "") == "update" &&
                              update["entries"][0]["value"].get<std::string>().starts_with(std::to_string(i) + ":");
        std::lock_guard lock(mutex);
        inOrder = inOrder && expected;
        if (!expected) {
          received = kUpdates;  // stop the writer
        } else {
          ++received;
        }
        seen.notify_all();
        if (!expected) return;
      }
    });
    constexpr int kWindow = 4;
    const quendle::QuendleEntry big = instance.GetEntry("/t/big");
    for (int i = 0; i < kUpdates; ++i) {
      {
        std::unique_lock lock(mutex);
        if (!seen.wait_for(lock, kDeadline, [&] { return received >= i - kWindow; })) break;
        if (received >= kUpdates) break;
      }
      std::string value = std::to_string(i) + ":";
      value.resize(kValueBytes, 'x');
      big.ForceSetString(value);
      instance.Flush();
    }
    readerThread.join();
    EXPECT_TRUE(inOrder) << "the reading peer missed or reordered an update";
    EXPECT_EQ(received, kUpdates);
  }

  std::unique_ptr<WsClient> reader;  // stays connected: it holds a peer slot
};

TEST_F(ServerSlowPeer, PeerThatDoesNotReadIsClosedWith1008WhileAnotherGetsEveryUpdate) {
  quendle::ServerSettings settings = PatientSettings();
  settings.maxQueuedBytes = 64 * 1024;
  settings.closeTimeout = std::chrono::seconds(60);  // long enough for the late read below
  Restart(settings);
  auto slow = WsClient::Connect(port(), NotReading());
  ASSERT_TRUE(slow);

  Publish();

  // Reading at last, the slow peer finds what fitted in the buffers, then the close frame.
  int updates = -1;  // the snapshot comes first
  Frame end;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    end = slow->Read();
    if (end.kind != Frame::kText) break;
    ++updates;
  }
  EXPECT_EQ(end.kind, Frame::kClosed);
  EXPECT_EQ(end.closeCode, 1008);
  EXPECT_NE(end.data.find("reads too slowly"), std::string::npos) << end.data;
  EXPECT_LT(updates, kUpdates);
}

TEST_F(ServerSlowPeer, PeerThatReadsNothingAtAllIsDroppedAfterTheCloseTimeout) {
  quendle::ServerSettings settings = PatientSettings();
  settings.maxQueuedBytes = 64 * 1024;
  settings.closeTimeout = std::chrono::milliseconds(200);
  settings.maxPeers = 2;
  Restart(settings);
  auto slow = WsClient::Connect(port(), NotReading());
  ASSERT_TRUE(slow);

  Publish();

  // The slow peer never reads its close frame; once dropped, its slot takes a newcomer.
  EXPECT_TRUE(Newcomer(port())) << "the peer that reads nothing still holds its slot";
}

TEST_F(ServerLimits, StopClosesEveryPeerWith1001EvenWhileBusy) {
  std::vector<std::unique_ptr<WsClient>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(Peer());
    ASSERT_TRUE(peers.back());
  }
  auto stuck = WsClient::Connect(port(), NotReading());  // never reads
  ASSERT_TRUE(stuck);

  std::vector<Frame> ends(peers.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < peers.size(); ++i) readers.emplace_back([&, i] { ends[i] = peers[i]->ReadUntilEnd(); });
  std::atomic<bool> done{false};
  std::atomic<int> flushes{0};
  std::thread writer([&] {
    const quendle::QuendleEntry entry = instance.GetEntry("/t/busy");
    while (!done) {
      entry.ForceSetString(std::to_string(flushes.load()) + std::string(100, 'y'));
      instance.Flush();
      ++flushes;
      // Paced, so that the reading peers keep up however slow this machine is.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (flushes < 50 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  server->Stop();
  server->Stop();
  done = true;
  writer.join();
  for (auto& reader : readers) reader.join();
  for (const Frame& end : ends) {
    EXPECT_EQ(end.kind, Frame::kClosed) << end.data;
    EXPECT_EQ(end.closeCode, 1001);
    EXPECT_EQ(end.data, "server stopping");
  }
  EXPECT_FALSE(Connectable(port()));
}

}  // namespace
}  // namespace quendle::testing

// The hub without sockets: a peer here is a stub that records what it is given and says which thread
// runs it.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../src/server/Hub.h"
#include "../../src/server/Liveness.h"
#include "quendle/Server.h"

namespace quendle::testing {
namespace {

using quendle::detail::Hub;
using quendle::detail::HubPeer;
using quendle::detail::Message;

struct Stub final : HubPeer {
  Stub(std::string name, bool here, std::vector<std::string>& log) : name(std::move(name)), here(here), log(log) {}
  void Deliver(const Message& message, Delivery how) override {
    if (message->find("\"update\"") == std::string::npos) return;  // the snapshot's pieces
    log.push_back(name + (how == Delivery::kOwnAnswer ? " (own)" : ""));
  }
  bool RunsHere() override { return here; }
  void Evict() override {}
  std::string name;
  bool here;
  std::vector<std::string>& log;
};

// A broadcast reaches the first peer of its own thread with nothing before it, then wakes the other
// threads' peers, so that they are written to while this thread writes to the rest of its own.
TEST(Hub, ABroadcastWritesToOneOwnPeerThenWakesTheOtherThreadsThenWritesTheRest) {
  QuendleInstance instance = QuendleInstance::Create({});
  ServerSettings settings;
  quendle::detail::HostStalls stalls;
  Hub hub(instance, settings, stalls);
  std::vector<std::string> log;
  std::vector<std::shared_ptr<Stub>> peers;
  for (const auto& [name, here] : std::vector<std::pair<std::string, bool>>{
           {"writer", true}, {"there 1", false}, {"here 1", true}, {"there 2", false}, {"here 2", true}}) {
    peers.push_back(std::make_shared<Stub>(name, here, log));
    ASSERT_TRUE(hub.Join(peers.back(), "127.0.0.1:1"));
  }

  quendle::detail::PeerMessage set;
  set.name = "/value";
  set.value = Value::MakeDouble(1.5);
  hub.Set(*peers[0], set);
  EXPECT_EQ(log, (std::vector<std::string>{"here 1", "there 1", "there 2", "writer (own)", "here 2"}));

  // With no peer of its own thread but the writer, the others' threads are woken first.
  log.clear();
  for (const auto& peer : peers) peer->here = peer == peers[0];
  hub.Set(*peers[0], set);
  EXPECT_EQ(log, (std::vector<std::string>{"there 1", "here 1", "there 2", "here 2", "writer (own)"}));
  for (const auto& peer : peers) hub.Leave(*peer);
}

}  // namespace
}  // namespace quendle::testing

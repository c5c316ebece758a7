/*
 * Runs each test's server over a fresh instance, stopping the server before the instance it
 * serves, and reads a new peer's snapshot to its end so that the test's next read gets what
 * follows it.
 */
#include "ServerFixture.h"

namespace quendle::testing {

quendle::ServerSettings PatientSettings() {
  quendle::ServerSettings settings;
  settings.peerIdleTimeout = std::chrono::milliseconds(0);
  settings.viewerIdleTimeout = std::chrono::milliseconds(0);
  return settings;
}

void ServerTest::SetUp() {
  instance = quendle::QuendleInstance::Create(tableSettings);
  server = quendle::Server::Start(instance, PatientSettings());
}

void ServerTest::TearDown() {
  if (server) server->Stop();
  instance.Stop();
}

void ServerTest::Restart(const quendle::ServerSettings& settings) {
  // The assignment below destroys the old server only after the new one has started, so it is
  // stopped first.
  server->Stop();
  server = quendle::Server::Start(instance, settings);
}

std::unique_ptr<WsClient> ServerTest::Peer(json* snapshot) {
  auto peer = WsClient::Connect(port());
  if (!peer) return nullptr;
  json whole = peer->ReadJson();
  EXPECT_EQ(whole.value("kind", ""), "snapshot") << whole;
  for (bool more = whole.value("more", false); more;) {
    const json piece = peer->ReadJson();
    EXPECT_EQ(piece.value("kind", ""), "snapshot") << piece;
    // EXPECT_EQ does not leave the loop; without this break, a wrong message lacking "entries"
    // would be indexed.
    if (piece.value("kind", "") != "snapshot") break;
    for (const json& entry : piece["entries"]) whole["entries"].push_back(entry);
    more = piece.value("more", false);
  }
  whole.erase("more");
  if (snapshot) *snapshot = std::move(whole);
  return peer;
}

}  // namespace quendle::testing

#include "ServerFixture.h"

namespace qxtest {

qx::ServerSettings PatientSettings() {
  qx::ServerSettings settings;
  settings.peerIdleTimeout = std::chrono::milliseconds(0);
  return settings;
}

void ServerTest::SetUp() {
  instance = qx::QuendleInstance::Create(tableSettings);
  server = qx::Server::Start(instance, PatientSettings());
}

void ServerTest::TearDown() {
  if (server) server->Stop();
  instance.Stop();
}

void ServerTest::Restart(const qx::ServerSettings& settings) {
  server->Stop();
  server = qx::Server::Start(instance, settings);
}

std::unique_ptr<WsClient> ServerTest::Peer(json* snapshot) {
  auto peer = WsClient::Connect(port());
  if (!peer) return nullptr;
  json whole = peer->ReadJson();
  EXPECT_EQ(whole.value("kind", ""), "snapshot") << whole;
  for (bool more = whole.value("more", false); more;) {
    const json piece = peer->ReadJson();
    EXPECT_EQ(piece.value("kind", ""), "snapshot") << piece;
    if (piece.value("kind", "") != "snapshot") break;
    for (const json& entry : piece["entries"]) whole["entries"].push_back(entry);
    more = piece.value("more", false);
  }
  whole.erase("more");
  if (snapshot) *snapshot = std::move(whole);
  return peer;
}

}  // namespace qxtest

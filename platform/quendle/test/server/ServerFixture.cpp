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
  json first = peer->ReadJson();
  EXPECT_EQ(first.value("kind", ""), "snapshot") << first;
  if (snapshot) *snapshot = std::move(first);
  return peer;
}

}  // namespace qxtest

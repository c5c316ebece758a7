// The server tests' fixture: a server on a port of its own over a fresh instance, and the test peers of
// dsqx/testing/WsClient.h under this namespace's names.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "dsqx/testing/WsClient.h"
#include "quendle/Quendle.h"
#include "quendle/Server.h"

namespace quendle::testing {

using dsqx::testing::Connectable;
using dsqx::testing::ConnectOptions;
using dsqx::testing::Entry;
using dsqx::testing::FloodingPeer;
using dsqx::testing::Frame;
using dsqx::testing::HttpRequest;
using dsqx::testing::HttpResult;
using dsqx::testing::json;
using dsqx::testing::kDeadline;
using dsqx::testing::Newcomer;
using dsqx::testing::NotReading;
using dsqx::testing::RawClient;
using dsqx::testing::RawExchange;
using dsqx::testing::WsClient;

/// Settings for the servers of tests that are not about liveness: a test peer answers pings only while
/// it reads, and a loaded machine may keep it from reading for a while, so no silent peer is dropped.
quendle::ServerSettings PatientSettings();

/// A server (PatientSettings) on a port of its own over a fresh instance without a periodic flush.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  /// Stops the running server and starts one with these settings.
  void Restart(const quendle::ServerSettings& settings);
  uint16_t port() const { return server->port(); }
  /// A connected peer whose snapshot has been read, every piece (into `snapshot`, if given, as one
  /// snapshot message holding every piece's entries).
  std::unique_ptr<WsClient> Peer(json* snapshot = nullptr);

  quendle::QuendleInstance::Settings tableSettings{.flushPeriod = std::chrono::milliseconds(0)};
  quendle::QuendleInstance instance;
  std::unique_ptr<quendle::Server> server;
};

}  // namespace quendle::testing

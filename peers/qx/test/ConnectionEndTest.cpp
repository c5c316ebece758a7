// How qx ends when the connection does: the server's close frames, its silence, and servers that are
// not ours.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeServer.h"
#include "RunQx.h"
#include "ScriptMessages.h"

namespace qxcli::testing {
namespace {

using Session = FakeServer::Session;

TEST(QxConnectionEnd, CloseFramesAreErrorsWithTheirReason) {
  const std::vector<std::pair<int, std::string>> cases = {
      {1013, "the server has 64 peers already"}, {1008, "peer does not read"}, {1001, "server stopping"}};
  for (const auto& [code, reason] : cases) {
    FakeServer atUpgrade([&](Session& s) { s.Close(code, reason); });
    QxResult r = RunQx({"--url", atUpgrade.url(), "list"});
    EXPECT_EQ(r.code, 1) << code;
    EXPECT_TRUE(Contains(r.err, "qx: the server closed the connection (" + std::to_string(code))) << r.err;
    EXPECT_TRUE(Contains(r.err, reason)) << r.err;

    FakeServer duringWatch([&](Session& s) {
      s.Send(kSnapshot);
      s.Close(code, reason);
    });
    r = RunQx({"--url", duringWatch.url(), "watch", "--no-reconnect"});
    EXPECT_EQ(r.code, 1) << code;
    EXPECT_EQ(r.out, "/a/t\\tab\tboolean\ttrue\n/a/x\tstring\tred 1\n/b\tdouble\t50\n");
    EXPECT_TRUE(Contains(r.err, reason)) << r.err;
  }
}

// Each is a failure (exit 1), not a usage error: the command line was right, the server was not there.
TEST(QxConnectionEnd, SilenceDropsAndWrongServersAreConnectionFailures) {
  FakeServer silent([](Session& s) { s.AwaitClose(); });
  QxResult r = RunQx({"--url", silent.url(), "--timeout", "0.3", "get", "/a"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "no reply from " + silent.url() + " within 0.3 s")) << r.err;

  // Updates that never end in our ack do not stretch the timeout.
  FakeServer busy([](Session& s) {
    s.Send(kSnapshot);
    for (;;) s.Send(Update("/b", "1", "double"));
  });
  r = RunQx({"--url", busy.url(), "--timeout", "0.3", "set", "/a", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "no reply")) << r.err;

  FakeServer dropping([](Session& s) { s.Drop(); });
  r = RunQx({"--url", dropping.url(), "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "lost the connection to " + dropping.url())) << r.err;

  FakeServer notFound(404);
  r = RunQx({"--url", notFound.url(), "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "HTTP 404")) << r.err;
  EXPECT_TRUE(Contains(r.err, "check the path in --url")) << r.err;

  std::string gone;
  {
    FakeServer stopped(404);
    gone = "ws://127.0.0.1:" + std::to_string(stopped.port()) + "/ws";
  }
  r = RunQx({"--url", gone, "watch"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qx: cannot connect to " + gone +
                       ": Connection refused; is orvex-sim running? it listens on 127.0.0.1:7373 unless "
                       "started with --listen\n");
}

}  // namespace
}  // namespace qxcli::testing

// How qx ends when the connection does: the server's close frames, its silence, and servers that are
// not ours.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeServer.h"
#include "RunQx.h"
#include "ScriptMessages.h"

namespace qxcli::testing {
namespace {

using Session = FakeServer::Session;

// A TCP listener on 127.0.0.1 that never answers an HTTP request: the kernel completes the
// connection, nobody reads it. With `closeEach`, a thread accepts each connection and closes it at once.
class Unanswering {
 public:
  explicit Unanswering(bool closeEach) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
    if (closeEach) {
      closer_ = std::thread([fd = fd_] {
        for (int peer; (peer = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(peer);
      });
    }
  }
  ~Unanswering() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the closer's accept
    if (closer_.joinable()) closer_.join();
    ::close(fd_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread closer_;
};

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

// orvex-sim answers wrong tokens late, or closes unanswered, once several have failed: with a token
// given, an upgrade that got no answer may be the token's fault, and qx says so; without one it does not.
TEST(QxConnectionEnd, AnUnansweredUpgradeNamesTheTokenOnlyWhenOneWasGiven) {
  for (const bool closeEach : {false, true}) {
    Unanswering server(closeEach);
    const std::vector<std::string> list = {"--url", server.url(), "--timeout", "0.3", "list"};
    QxResult without = RunQx(list);
    EXPECT_EQ(without.code, 1) << closeEach;
    EXPECT_TRUE(Contains(without.err, closeEach ? "the WebSocket upgrade failed" : "no WebSocket upgrade within 0.3 s"))
        << without.err;
    EXPECT_TRUE(Contains(without.err, "check that --url names orvex-sim's port")) << without.err;
    EXPECT_FALSE(Contains(without.err, "--token")) << without.err;

    std::vector<std::string> withToken = list;
    withToken.insert(withToken.begin(), {"--token", "not-the-token"});
    QxResult with = RunQx(withToken);
    EXPECT_EQ(with.code, 1) << closeEach;
    EXPECT_TRUE(Contains(with.err, "and --token or QX_TOKEN")) << with.err;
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

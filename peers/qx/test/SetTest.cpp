// What `qx set` sends to a scripted server, and how it takes the server's ack or refusal.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeServer.h"
#include "RunQx.h"
#include "ScriptMessages.h"

namespace qxcli::testing {
namespace {

using nlohmann::json;
using Session = FakeServer::Session;

TEST(QxSet, SetSendsTheTypedValueAndWaitsForItsOwnAck) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    // An integer and a floating-point number of equal value do compare equal, so 50 matches
    // whether it was sent as 50 or 50.0.
    json value;  // compares unequal to a value of another JSON type
    bool retype = false;
  };
  // The snapshot holds /b (a double) and /a/x (a string); the other names are new entries.
  const std::vector<Case> cases = {
      {{"/sim/DS_CONTROL/mode/auto?", "true"}, "/sim/DS_CONTROL/mode/auto?", true},
      {{"/sim/DS_CONTROL/timing_hz", "--", "-12.5"}, "/sim/DS_CONTROL/timing_hz", -12.5},
      {{"/sim/x", "red 1"}, "/sim/x", "red 1"},
      {{"--type", "string", "/sim/x", "50"}, "/sim/x", "50"},
      {{"/sim/x", "false", "--type", "string"}, "/sim/x", "false"},
      {{"/sim/x", "50", "--type", "double"}, "/sim/x", 50},
      {{"/a/x", "5"}, "/a/x", "5"},
      {{"/a/x", "true"}, "/a/x", "true"},
      {{"/b", "7"}, "/b", 7},
      {{"/b", "fast"}, "/b", "fast"},
      {{"--type", "double", "/a/x", "5"}, "/a/x", 5},
      {{"--retype", "/a/x", "5"}, "/a/x", 5, true},
      {{"/b", "true", "--retype"}, "/b", true, true},
  };
  // The type comes from --type if given, then from the entry in the snapshot, then from the text:
  // "5" for /a/x is sent as a string, but as a number with --type double. "fast" for the double /b
  // is sent as a string all the same, which leaves the refusal to the server.
  for (const Case& c : cases) {
    std::vector<std::string> received;
    FakeServer server([&](Session& s) {
      s.Send(kSnapshot);
      received.push_back(s.Receive());
      // Updates, and acks and errors of other ids, may come before ours.
      s.Send(Update("/b", "51", "double"));
      s.Send(R"({"kind":"ack","id":99})");
      // Taking this error for its own would make qx exit with 1.
      s.Send(R"({"kind":"error","id":98,"message":"not yours"})");
      s.Send(R"({"kind":"ack","id":1})");
      s.AwaitClose();
    });
    std::vector<std::string> args = {"--url", server.url(), "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const QxResult r = RunQx(args);
    // The server is stopped before `received` is read, since its script writes to that vector.
    server.Stop();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(received.size(), 1u);
    const json set = json::parse(received[0]);
    EXPECT_EQ(set["kind"], "set");
    EXPECT_EQ(set["name"], c.name);
    EXPECT_EQ(set["value"], c.value) << received[0];
    EXPECT_EQ(set["id"], 1);
    // A message without the member counts as false, so qx may leave it out when --retype isn't
    // given.
    EXPECT_EQ(set.value("retype", false), c.retype) << received[0];
  }
}

TEST(QxSet, RefusalsAreExitOneWithTheServersMessage) {
  FakeServer refusing([](Session& s) {
    s.Send(kSnapshot);
    s.Receive();
    s.Send(R"({"kind":"error","id":1,"message":"value must be a boolean, a number or a string"})");
    s.AwaitClose();
  });
  QxResult r = RunQx({"--url", refusing.url(), "set", "/a", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qx: server refused the write: value must be a boolean, a number or a string\n");

  // This error carries no id and comes before any snapshot, so it answers no request; list still
  // has to end with 1 and pass the message on.
  FakeServer reporting([](Session& s) {
    s.Send(R"({"kind":"error","message":"table busy\u001b[31m"})");
    s.AwaitClose();
  });
  r = RunQx({"--url", reporting.url(), "list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qx: the server reported an error: table busy\\x1b[31m\n");
}

}  // namespace
}  // namespace qxcli::testing

// How qx reads what a scripted server sends: snapshots whole and in pieces, batches, kinds it does not
// know, and malformed messages, which are errors and never crashes.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeServer.h"
#include "RunQx.h"
#include "ScriptMessages.h"

namespace qxcli::testing {
namespace {

using Session = FakeServer::Session;

TEST(QxRead, ListAndGetPrintTheSnapshotSortedFilteredAndEscaped) {
  std::vector<int> closes;
  FakeServer server([&](Session& s) {
    s.Send(kSnapshot);
    closes.push_back(s.AwaitClose());
  });
  QxResult r = RunQx({"--url", server.url(), "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "/a/t\\tab\tboolean\ttrue\n/a/x\tstring\tred 1\n/b\tdouble\t50\n");
  r = RunQx({"list", "/a/"}, {{"QX_URL", server.url()}});
  EXPECT_EQ(r.out, "/a/t\\tab\tboolean\ttrue\n/a/x\tstring\tred 1\n");
  r = RunQx({"--url", server.url(), "list", "--json", "/b"});
  EXPECT_EQ(r.out, R"({"name":"/b","type":"double","value":50})" "\n");
  r = RunQx({"--url", server.url(), "get", "/a/x"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "red 1\n");
  r = RunQx({"--url", server.url(), "get", "/a"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qx: no entry named \"/a\"; qx list shows what there is\n");
  EXPECT_EQ(r.out, "");
  server.Stop();
  EXPECT_EQ(closes, std::vector<int>(5, 1000)) << "qx closes politely";
}

// A large table's snapshot comes in pieces, and updates may come between them: qx applies all in order.
TEST(QxRead, ASnapshotInPiecesWithUpdatesBetweenThemGivesTheTable) {
  FakeServer server([&](Session& s) {
    s.Send(R"({"kind":"snapshot","entries":[{"name":"/a","type":"double","value":1},)"
           R"({"name":"/b","type":"double","value":2}],"more":true})");
    s.Send(Update("/a", "10", "double"));  // already sent
    s.Send(Update("/aa", "true", "boolean"));  // new, among the names already sent
    s.Send(R"({"kind":"greeting"})");
    s.Send(Update("/c", "30", "double"));  // not yet sent: the next piece has it as it is now
    s.Send(R"({"kind":"snapshot","entries":[{"name":"/c","type":"double","value":31}],"more":true})");
    s.Send(R"({"kind":"snapshot","entries":[],"more":true})");
    s.Send(R"({"kind":"snapshot","entries":[{"name":"/d","type":"string","value":"last"}]})");
    s.Send(Update("/b", "20", "double"));
    s.AwaitClose();
  });
  QxResult r = RunQx({"--url", server.url(), "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "/a\tdouble\t10\n/aa\tboolean\ttrue\n/b\tdouble\t2\n/c\tdouble\t31\n/d\tstring\tlast\n");

  r = FollowUntil({"--url", server.url(), "watch", "/b"}, "20");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "/b\tdouble\t2\n/b\tdouble\t20\n");

  // A snapshot after the last piece is not one qx can apply.
  FakeServer twice([&](Session& s) {
    s.Send(kSnapshot);
    s.Send(kSnapshot);
    s.AwaitClose();
  });
  dsqx::testing::Subprocess again(QxArgs({"--url", twice.url(), "watch"}));
  EXPECT_EQ(again.Wait(), 1);
  EXPECT_TRUE(Contains(again.Stderr(), "a second snapshot")) << again.Stderr();
}

// Each command sees the messages of a batch one after another, as if each had come alone.
TEST(QxRead, BatchesAreReadAsIfTheirMessagesHadComeOneByOne) {
  const std::string first = R"({"kind":"snapshot","entries":[{"name":"/a","type":"double","value":1}],"more":true})";
  const std::string last = R"({"kind":"snapshot","entries":[{"name":"/c","type":"string","value":"last"}]})";
  const std::string history = R"({"kind":"log","lines":[{"time":1,"text":"robot: first"}]})";
  const std::string later = R"({"kind":"log","lines":[{"time":2,"text":"robot: later"}]})";
  FakeServer server([&](Session& s) {
    // The snapshot's pieces across two batches, with updates between them and after the last piece.
    s.Send(Batch({first, Update("/a", "10", "double"), R"({"kind":"pong","id":1})"}));
    s.Send(Batch({Update("/b", "true", "boolean"), last, history, Update("/a", "11", "double")}));
    s.Send(Batch({}));
    s.Send(Batch({Update("/a", "12", "double"), later}));
    // A set is answered in the batch that carries its update.
    if (s.Receive().find("\"set\"") != std::string::npos) {
      s.Send(Batch({Update("/a", "5", "double"), R"({"kind":"ack","id":99})", R"({"kind":"ack","id":1})"}));
    }
    s.AwaitClose();
  });
  QxResult r = RunQx({"--url", server.url(), "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "/a\tdouble\t10\n/b\tboolean\ttrue\n/c\tstring\tlast\n");
  r = RunQx({"--url", server.url(), "set", "/a", "5"});
  EXPECT_EQ(r.code, 0) << r.err;

  // What came in the batch that ended the snapshot is watch's first change.
  r = FollowUntil({"--url", server.url(), "watch", "/a"}, "12");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "/a\tdouble\t10\n/a\tdouble\t11\n/a\tdouble\t12\n");
  r = FollowUntil({"--url", server.url(), "log", "--json"}, "later", SIGINT);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"time":1,"text":"robot: first"})" "\n" R"({"time":2,"text":"robot: later"})" "\n");

  // A refusal inside a batch, after updates, is the write's refusal.
  FakeServer refusing([&](Session& s) {
    s.Send(Batch({R"({"kind":"snapshot","entries":[]})"}));
    s.Receive();
    s.Send(Batch({Update("/z", "1", "double"), R"({"kind":"error","id":1,"message":"/a is read-only"})",
                  R"({"kind":"ack","id":1})"}));
    s.AwaitClose();
  });
  r = RunQx({"--url", refusing.url(), "set", "/a", "5"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qx: server refused the write: /a is read-only\n");
}

TEST(QxRead, MalformedBatchesAreMalformedMessages) {
  const struct {
    std::string batch, says;
  } cases[] = {
      {R"({"kind":"batch","messages":{}})", "batch has no messages array"},
      {R"({"kind":"batch"})", "batch has no messages array"},
      {Batch({kSnapshot, Batch({Update("/b", "1", "double")})}), "a batch inside a batch"},
      {Batch({kSnapshot, R"({"kind":"update","entries":[{"name":"/b","type":"double","value":"x"}]})"}),
       "batch: message 2: update:"},
      {Batch({kSnapshot, kSnapshot}), "a second snapshot"},
  };
  for (const auto& c : cases) {
    FakeServer server([&](Session& s) {
      s.Send(c.batch);
      s.AwaitClose();
    });
    // list ends at the snapshot: a second one in the same batch is watch's to see.
    for (const std::string command : {"list", "watch"}) {
      if (c.says == "a second snapshot" && command == "list") continue;
      const QxResult r = RunQx({"--url", server.url(), command});
      EXPECT_EQ(r.code, 1) << command << " " << c.batch;
      EXPECT_TRUE(Contains(r.err, "qx: the server sent a malformed message: ")) << r.err;
      EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    }
  }
}

TEST(QxRead, MessagesOfKindsItDoesNotKnowAreIgnored) {
  const std::string other = R"({"kind":"greeting","entries":"not ours"})";
  FakeServer server([&](Session& s) {
    s.Send(other);
    s.Send(kSnapshot);
    s.Send(other);
    s.Send(R"({"kind":"log","lines":[{"time":1,"text":"robot: not for watch"}]})");
    s.Send(Update("/b", "51", "double"));
    if (s.Receive().find("\"set\"") != std::string::npos) {
      s.Send(other);
      s.Send(R"({"kind":"ack","id":1})");
    }
    s.AwaitClose();
  });
  QxResult r = RunQx({"--url", server.url(), "list", "/b"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "/b\tdouble\t50\n");
  r = RunQx({"--url", server.url(), "set", "/b", "1"});
  EXPECT_EQ(r.code, 0) << r.err;

  r = FollowUntil({"--url", server.url(), "watch", "/b"}, "51");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "/b\tdouble\t50\n/b\tdouble\t51\n");
}

TEST(QxRead, MalformedMessagesAreErrorsNotCrashes) {
  const std::vector<std::string> firstMessages = {
      "not json",
      "[]",
      Update("/a", "true", "boolean"),
      R"({"kind":"snapshot","entries":[{"name":"/a","type":"boolean","value":"yes"}]})",
      R"({"kind":"snapshot","entries":[{"name":"","type":"string","value":""}]})",
      R"({"kind":"snapshot","entries":[],"more":"yes"})",
      std::string(200000, '['),
  };
  for (const std::string& first : firstMessages) {
    FakeServer server([&](Session& s) {
      s.Send(first);
      s.AwaitClose();
    });
    for (const char* command : {"list", "watch"}) {
      const QxResult r = RunQx({"--url", server.url(), command});
      EXPECT_EQ(r.code, 1) << command << " " << first.substr(0, 80);
      EXPECT_TRUE(Contains(r.err, "qx: the server sent a malformed message: ")) << r.err;
    }
  }
  FakeServer binary([](Session& s) {
    s.SendBinary("\x01\x02");
    s.AwaitClose();
  });
  QxResult r = RunQx({"--url", binary.url(), "get", "/a"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "binary")) << r.err;

  FakeServer badAck([](Session& s) {
    s.Send(kSnapshot);
    s.Receive();
    s.Send(R"({"kind":"ack","id":"1"})");
    s.AwaitClose();
  });
  r = RunQx({"--url", badAck.url(), "set", "/a", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "ack id must be an integer")) << r.err;
}

}  // namespace
}  // namespace qxcli::testing

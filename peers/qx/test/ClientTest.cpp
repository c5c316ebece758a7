// qx as a process against a scripted server: the paths the real server rarely or never takes
// (close frames, malformed messages, silence, refusals), and what qx sends.
#include <atomic>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakeServer.h"
#include "RunQx.h"

namespace qxcli::testing {
namespace {

using nlohmann::json;
using Session = FakeServer::Session;

// Runs the qx program against a FakeServer whose lambda scripts one connection, and checks the
// exit code, stdout and stderr, and in places what the server received. The lambda runs anew for
// each connection, so one server can serve several runs of qx. Commands that end by themselves go
// through RunQx, while watch and log mostly go through FollowUntil, which stops them with a
// signal. Sessions record into local variables of the test, so a test calls Stop on the server
// before it reads those. kSnapshot is the table that many of the scripts start with, deliberately
// not in sorted order.
const std::string kSnapshot =
    R"({"kind":"snapshot","entries":[{"name":"/b","type":"double","value":50},)"
    R"({"name":"/a/x","type":"string","value":"red 1"},{"name":"/a/t\tab","type":"boolean","value":true}]})";

// The value is pasted in as JSON, so a string must bring its own quotes: "\"NaN\"" for NaN. The
// name is not escaped either.
std::string Update(const std::string& name, const std::string& jsonValue, const std::string& type) {
  return R"({"kind":"update","entries":[{"name":")" + name + R"(","type":")" + type + R"(","value":)" + jsonValue + "}]}";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A command that follows the server (watch, log) until its output shows `shown`, then stopped by `signal`.
QxResult FollowUntil(std::vector<std::string> args, const std::string& shown, int signal = SIGTERM,
                     std::map<std::string, std::string> env = {}) {
  dsqx::testing::Subprocess qx(QxArgs(std::move(args)), std::move(env));
  // An EXPECT, so that a command that never shows the text is still signalled and waited for, and
  // the failure carries what it did print.
  EXPECT_TRUE(qx.WaitForOutput([&](const std::string& out, const std::string&) { return Contains(out, shown); }))
      << "no " << shown << " in: " << qx.Stdout() << qx.Stderr();
  qx.Signal(signal);
  QxResult result;
  // Waiting comes before reading, so that the result includes what qx prints while it shuts down.
  result.code = qx.Wait();
  result.out = qx.Stdout();
  result.err = qx.Stderr();
  return result;
}

// Several messages in one, as the server may carry them.
std::string Batch(const std::vector<std::string>& messages) {
  std::string batch;
  // A comma goes before each message but the first, and an empty list gives an empty messages
  // array. The result is a message itself, so a batch can be put into another to test that qx
  // refuses it.
  for (const std::string& m : messages) batch += (batch.empty() ? "" : ",") + m;
  return R"({"kind":"batch","messages":[)" + batch + "]}";
}

TEST(QxClient, ListAndGetPrintTheSnapshotSortedFilteredAndEscaped) {
  std::vector<int> closes;
  FakeServer server([&](Session& s) {
    s.Send(kSnapshot);
    closes.push_back(s.AwaitClose());
  });
  QxResult r = RunQx({"--url", server.url(), "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The order is /a/t, /a/x, /b, although the snapshot starts with /b. The tab inside the first
  // name is printed as a backslash and a t, so the real tabs still separate exactly three columns.
  EXPECT_EQ(r.out, "/a/t\\tab\tboolean\ttrue\n/a/x\tstring\tred 1\n/b\tdouble\t50\n");
  // The address comes from the environment here, and the prefix keeps /b out.
  r = RunQx({"list", "/a/"}, {{"QX_URL", server.url()}});
  EXPECT_EQ(r.out, "/a/t\\tab\tboolean\ttrue\n/a/x\tstring\tred 1\n");
  r = RunQx({"--url", server.url(), "list", "--json", "/b"});
  EXPECT_EQ(r.out, R"({"name":"/b","type":"double","value":50})" "\n");
  r = RunQx({"--url", server.url(), "get", "/a/x"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "red 1\n");
  // /a is only the start of two names; get wants a full name and must not pick one of them.
  r = RunQx({"--url", server.url(), "get", "/a"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qx: no entry named \"/a\"; qx list shows what there is\n");
  EXPECT_EQ(r.out, "");
  server.Stop();
  // Five runs, five close frames with code 1000, the failed get included.
  EXPECT_EQ(closes, std::vector<int>(5, 1000)) << "qx closes politely";
}

TEST(QxClient, CloseFramesAreErrorsWithTheirReason) {
  const std::vector<std::pair<int, std::string>> cases = {
      {1013, "the server has 64 peers already"}, {1008, "peer does not read"}, {1001, "server stopping"}};
  // Each close frame is tried at two moments: before any message, and after a snapshot that watch
  // has to print all the same.
  for (const auto& [code, reason] : cases) {
    FakeServer atUpgrade([&](Session& s) { s.Close(code, reason); });
    QxResult r = RunQx({"--url", atUpgrade.url(), "list"});
    EXPECT_EQ(r.code, 1) << code;
    // The text stops after the number because qx puts the code's meaning behind it, as in "(1001
    // going away)".
    EXPECT_TRUE(Contains(r.err, "qx: the server closed the connection (" + std::to_string(code))) << r.err;
    EXPECT_TRUE(Contains(r.err, reason)) << r.err;

    FakeServer duringWatch([&](Session& s) {
      s.Send(kSnapshot);
      s.Close(code, reason);
    });
    // Without --no-reconnect watch would connect again and never end by itself.
    r = RunQx({"--url", duringWatch.url(), "watch", "--no-reconnect"});
    EXPECT_EQ(r.code, 1) << code;
    EXPECT_EQ(r.out, "/a/t\\tab\tboolean\ttrue\n/a/x\tstring\tred 1\n/b\tdouble\t50\n");
    EXPECT_TRUE(Contains(r.err, reason)) << r.err;
  }
}

TEST(QxClient, MalformedMessagesAreErrorsNotCrashes) {
  // The list goes from text that is not JSON, through JSON of the wrong shape and an update before
  // any snapshot, to entries whose value does not fit their type. The last one opens 200000 arrays
  // and closes none, to show that deep nesting gives an error and not a stack overflow.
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
    // watch runs without --no-reconnect and must still exit: a malformed message ends the command,
    // unlike a lost connection.
    for (const char* command : {"list", "watch"}) {
      const QxResult r = RunQx({"--url", server.url(), command});
      // Cut to 80 characters so that the long message does not flood the report.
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
    // Waits for the set, so that what follows is the answer to it.
    s.Receive();
    // The id is the string "1" and not the number 1, which qx must refuse and not convert.
    s.Send(R"({"kind":"ack","id":"1"})");
    s.AwaitClose();
  });
  r = RunQx({"--url", badAck.url(), "set", "/a", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Contains(r.err, "ack id must be an integer")) << r.err;
}

// A large table's snapshot comes in pieces, and updates may come between them: qx applies all in order.
TEST(QxClient, ASnapshotInPiecesWithUpdatesBetweenThemGivesTheTable) {
  FakeServer server([&](Session& s) {
    // "more" set to true marks a piece that others follow; the piece without it completes the
    // table.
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
  // The table as it stood when the last piece came: /a is 10 by the update, /c is 31 because the
  // later piece replaces the update's 30, and /b is still 2 because its update to 20 comes after
  // the end.
  EXPECT_EQ(r.out, "/a\tdouble\t10\n/aa\tboolean\ttrue\n/b\tdouble\t2\n/c\tdouble\t31\n/d\tstring\tlast\n");

  r = FollowUntil({"--url", server.url(), "watch", "/b"}, "20");
  EXPECT_EQ(r.code, 0) << r.err;
  // watch prints the finished snapshot first and then the change that list did not wait for.
  EXPECT_EQ(r.out, "/b\tdouble\t2\n/b\tdouble\t20\n");

  // A snapshot after the last piece is not one qx can apply.
  FakeServer twice([&](Session& s) {
    s.Send(kSnapshot);
    s.Send(kSnapshot);
    s.AwaitClose();
  });
  // Started directly and not through FollowUntil, because qx has to end by itself here, without a
  // signal.
  dsqx::testing::Subprocess again(QxArgs({"--url", twice.url(), "watch"}));
  EXPECT_EQ(again.Wait(), 1);
  EXPECT_TRUE(Contains(again.Stderr(), "a second snapshot")) << again.Stderr();
}

// Each command sees the messages of a batch one after another, as if each had come alone.
TEST(QxClient, BatchesAreReadAsIfTheirMessagesHadComeOneByOne) {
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
      // The ack with id 99 belongs to nobody here; the one with id 1 completes the write, in the
      // same batch.
      s.Send(Batch({Update("/a", "5", "double"), R"({"kind":"ack","id":99})", R"({"kind":"ack","id":1})"}));
    }
    s.AwaitClose();
  });
  QxResult r = RunQx({"--url", server.url(), "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The table is complete in the middle of the second batch, so /a is 10 and not the 11 that
  // follows in that batch.
  EXPECT_EQ(r.out, "/a\tdouble\t10\n/b\tboolean\ttrue\n/c\tstring\tlast\n");
  r = RunQx({"--url", server.url(), "set", "/a", "5"});
  EXPECT_EQ(r.code, 0) << r.err;

  // What came in the batch that ended the snapshot is watch's first change.
  r = FollowUntil({"--url", server.url(), "watch", "/a"}, "12");
  EXPECT_EQ(r.code, 0) << r.err;
  // The three values come from three places: 10 is the finished snapshot, 11 the rest of the batch
  // that finished it, and 12 a batch of its own. The empty batch between them prints nothing.
  EXPECT_EQ(r.out, "/a\tdouble\t10\n/a\tdouble\t11\n/a\tdouble\t12\n");
  r = FollowUntil({"--url", server.url(), "log", "--json"}, "later", SIGINT);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"time":1,"text":"robot: first"})" "\n" R"({"time":2,"text":"robot: later"})" "\n");

  // A refusal inside a batch, after updates, is the write's refusal.
  FakeServer refusing([&](Session& s) {
    s.Send(Batch({R"({"kind":"snapshot","entries":[]})"}));
    s.Receive();
    // An ack with the same id follows the error in the batch; the first answer decides, so the
    // write still counts as refused.
    s.Send(Batch({Update("/z", "1", "double"), R"({"kind":"error","id":1,"message":"/a is read-only"})",
                  R"({"kind":"ack","id":1})"}));
    s.AwaitClose();
  });
  r = RunQx({"--url", refusing.url(), "set", "/a", "5"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qx: server refused the write: /a is read-only\n");
}

TEST(QxClient, MalformedBatchesAreMalformedMessages) {
  // Each case pairs a batch with a part of the message it must cause. The number in "message 2"
  // counts from 1: the valid snapshot is message 1 and the bad update comes second.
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
  // In the cases that hold a valid snapshot, the fault comes after it in the same batch. list must
  // report a nested batch or a bad update there too, and not just print the table it already has.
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

TEST(QxClient, MessagesOfKindsItDoesNotKnowAreIgnored) {
  // Its "entries" is a string, so qx would fail on this message if it looked at the fields before
  // the kind.
  const std::string other = R"({"kind":"greeting","entries":"not ours"})";
  FakeServer server([&](Session& s) {
    s.Send(other);
    s.Send(kSnapshot);
    s.Send(other);
    // A kind that qx knows but watch has no use for; it must not show up in the output.
    s.Send(R"({"kind":"log","lines":[{"time":1,"text":"robot: not for watch"}]})");
    s.Send(Update("/b", "51", "double"));
    if (s.Receive().find("\"set\"") != std::string::npos) {
      // Stands between the set and its ack, so the wait for an answer has to skip it as well.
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
  // Neither the unknown messages nor the log line left a trace between the two values.
  EXPECT_EQ(r.out, "/b\tdouble\t50\n/b\tdouble\t51\n");
}

TEST(QxClient, LogPrintsTheHistoryThenEachNewLineUntilASignal) {
  const std::string history =
      R"({"kind":"log","lines":[{"time":1766391752123,"text":"robot: teleop disabled, no station"},)"
      R"({"time":1766391752200,"text":"tab\tand \u001b[31m"}]})";
  const std::string later = R"({"kind":"log","lines":[{"time":1766391760000,"text":"robot: test disabled"}]})";
  FakeServer server([&](Session& s) {
    // The log command gets the table's messages too, before, between and after the lines it wants,
    // and has to pass over them.
    s.Send(kSnapshot);
    s.Send(history);
    s.Send(Update("/b", "51", "double"));
    s.Send(R"({"kind":"greeting"})");
    s.Send(later);
    s.AwaitClose();
  });
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"log"},
       "2025-12-22 08:22:32.123 robot: teleop disabled, no station\n"
       "2025-12-22 08:22:32.200 tab\\tand \\x1b[31m\n"
       "2025-12-22 08:22:40.000 robot: test disabled\n"},
      {{"log", "--json"},
       R"({"time":1766391752123,"text":"robot: teleop disabled, no station"})" "\n"
       R"({"time":1766391752200,"text":"tab\tand \u001b[31m"})" "\n"
       R"({"time":1766391760000,"text":"robot: test disabled"})" "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--url", server.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Plain times depend on the time zone, so it is fixed to UTC to make the expected text the
    // same on any machine.
    const QxResult r = FollowUntil(args, "test disabled", SIGINT, {{"TZ", "UTC"}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Stopping by a signal is the normal end of log and leaves no message.
    EXPECT_EQ(r.err, "");
  }
}

// As tail -F: a connection that is lost or closed is made again, stderr says so, and what the new
// connection repeats (the log's history, values that did not change) is not printed twice.
TEST(QxClient, WatchAndLogGoOnAcrossARestartOfTheServer) {
  const std::string lineA = R"({"time":1766391752123,"text":"robot: teleop disabled, no station"})";
  const std::string lineB = R"({"time":1766391752200,"text":"robot: test disabled"})";
  const std::string lineC = R"({"time":1766391760000,"text":"robot: after the restart"})";
  const auto log = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : ",") + line;
    return R"({"kind":"log","lines":[)" + text + "]}";
  };
  // The table after the restart: /b has the value the last update gave it, /a/t is as before, and
  // only /a/x is new with "blue 2".
  const std::string restarted =
      R"({"kind":"snapshot","entries":[{"name":"/b","type":"double","value":51},)"
      R"({"name":"/a/x","type":"string","value":"blue 2"},{"name":"/a/t\tab","type":"boolean","value":true}]})";
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed with 1001" : "dropped");
    // Atomic because the server's script changes it while the test's own code resets it between
    // runs.
    std::atomic<int> sessions = 0;
    FakeServer server([&](Session& s) {
      // The first connection of a run is the one that breaks; any later one finds the restarted
      // server.
      if (++sessions == 1) {
        s.Send(kSnapshot);
        s.Send(log({lineA, lineB}));
        s.Send(Update("/b", "51", "double"));
        if (closed) {
          s.Close(1001, "server stopping");
        } else {
          s.Drop();
        }
        return;
      }
      s.Send(restarted);
      // Repeats the two lines sent before the break and adds one, as a server that kept its
      // history would.
      s.Send(log({lineA, lineB, lineC}));
      s.AwaitClose();
    });
    QxResult r = FollowUntil({"--url", server.url(), "log", "--json"}, "after the restart", SIGINT);
    EXPECT_EQ(r.code, 0) << r.err;
    // Lines A and B came twice over the wire but are printed once; only C is new after the break.
    EXPECT_EQ(r.out, lineA + "\n" + lineB + "\n" + lineC + "\n");
    // A close frame and a dropped connection have different messages: the first quotes the
    // server's code and reason, the second only says that the connection is lost.
    EXPECT_TRUE(Contains(r.err, closed ? "qx: the server closed the connection (1001 going away): server stopping; "
                                         "reconnecting (--no-reconnect exits instead)\n"
                                       : "qx: lost the connection to " + server.url()))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "qx: connected to " + server.url() + " again\n")) << r.err;

    // Starts the count again, so that the next run of qx meets the breaking session first.
    sessions = 0;
    r = FollowUntil({"--url", server.url(), "watch", "/a"}, "blue 2");
    EXPECT_EQ(r.code, 0) << r.err;
    // The second snapshot holds both names under /a, but only the one whose value changed is
    // printed again.
    EXPECT_EQ(r.out, "/a/t\\tab\tboolean\ttrue\n/a/x\tstring\tred 1\n/a/x\tstring\tblue 2\n");
    EXPECT_TRUE(Contains(r.err, "again")) << r.err;

    sessions = 0;
    r = RunQx({"--url", server.url(), "log", "--no-reconnect"});
    EXPECT_EQ(r.code, closed ? 1 : 2) << r.err;
    // With --no-reconnect the end of the first session is the end of the run, so no new attempt
    // may be announced.
    EXPECT_FALSE(Contains(r.err, "reconnecting")) << r.err;
    server.Stop();
  }
}

TEST(QxClient, SetSendsTheTypedValueAndWaitsForItsOwnAck) {
  // One command line after "set", and what the message must hold. Without --type or --retype an
  // existing entry's type is tried first: 5 for the string /a/x stays "5", while fast for the
  // double /b goes out as a string. With --retype the value is typed by its text alone, so the
  // same 5 becomes a number. In the case with "--", that marker keeps -12.5 from being taken for
  // an option.
  struct Case {
    std::vector<std::string> args;
    std::string name;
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
  for (const Case& c : cases) {
    std::vector<std::string> received;
    FakeServer server([&](Session& s) {
      s.Send(kSnapshot);
      // Nothing is answered until the set has arrived, so the messages below reach qx while it
      // waits for its ack.
      received.push_back(s.Receive());
      // Updates, and acks and errors of other ids, may come before ours.
      s.Send(Update("/b", "51", "double"));
      s.Send(R"({"kind":"ack","id":99})");
      // An error of another id must not be taken for a refusal of this write.
      s.Send(R"({"kind":"error","id":98,"message":"not yours"})");
      s.Send(R"({"kind":"ack","id":1})");
      s.AwaitClose();
    });
    std::vector<std::string> args = {"--url", server.url(), "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const QxResult r = RunQx(args);
    // Ends the session before the test reads the vector it filled.
    server.Stop();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // An ASSERT, because the next line needs the element; it also shows that qx sent exactly one
    // message before the ack.
    ASSERT_EQ(received.size(), 1u);
    const json set = json::parse(received[0]);
    EXPECT_EQ(set["kind"], "set");
    EXPECT_EQ(set["name"], c.name);
    EXPECT_EQ(set["value"], c.value) << received[0];
    EXPECT_EQ(set["id"], 1);
    // The field is absent from a plain set, and the default of false stands in for it.
    EXPECT_EQ(set.value("retype", false), c.retype) << received[0];
  }
}

TEST(QxClient, RefusalsAreExitOneWithTheServersMessage) {
  FakeServer refusing([](Session& s) {
    s.Send(kSnapshot);
    s.Receive();
    // Carries the id of the set, which makes it the answer to the write.
    s.Send(R"({"kind":"error","id":1,"message":"value must be a boolean, a number or a string"})");
    s.AwaitClose();
  });
  QxResult r = RunQx({"--url", refusing.url(), "set", "/a", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qx: server refused the write: value must be a boolean, a number or a string\n");

  FakeServer reporting([](Session& s) {
    // Has no id, so it answers no request; it comes instead of the snapshot and must end list with
    // another wording than a refused write.
    s.Send(R"({"kind":"error","message":"table busy\u001b[31m"})");
    s.AwaitClose();
  });
  r = RunQx({"--url", reporting.url(), "list"});
  EXPECT_EQ(r.code, 1);
  // The escape character arrives as a raw byte once the JSON is parsed; qx prints it as the text
  // \x1b.
  EXPECT_EQ(r.err, "qx: the server reported an error: table busy\\x1b[31m\n");
}

TEST(QxClient, SilenceDropsAndWrongServersAreConnectionFailures) {
  // Accepts the connection and then sends nothing, so only the timeout can end the run.
  FakeServer silent([](Session& s) { s.AwaitClose(); });
  QxResult r = RunQx({"--url", silent.url(), "--timeout", "0.3", "get", "/a"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(Contains(r.err, "no reply from " + silent.url() + " within 0.3 s")) << r.err;

  // Updates that never end in our ack do not stretch the timeout.
  FakeServer busy([](Session& s) {
    s.Send(kSnapshot);
    // Messages keep coming without a pause: a timeout that began anew with each of them would
    // never run out.
    for (;;) s.Send(Update("/b", "1", "double"));
  });
  r = RunQx({"--url", busy.url(), "--timeout", "0.3", "set", "/a", "1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(Contains(r.err, "no reply")) << r.err;

  // Ends the connection without a close frame, so there is no code or reason to report.
  FakeServer dropping([](Session& s) { s.Drop(); });
  r = RunQx({"--url", dropping.url(), "list"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(Contains(r.err, "lost the connection to " + dropping.url())) << r.err;

  // Answers the upgrade request with an HTTP status and never becomes a WebSocket. For 404 the
  // message points at the path in the URL.
  FakeServer notFound(404);
  r = RunQx({"--url", notFound.url(), "list"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(Contains(r.err, "HTTP 404")) << r.err;
  EXPECT_TRUE(Contains(r.err, "check the path in --url")) << r.err;

  std::string gone;
  {
    // Borrows a port from a server that is gone again at the end of the block, so that nothing
    // listens there and the connection is refused.
    FakeServer stopped(404);
    gone = "ws://127.0.0.1:" + std::to_string(stopped.port()) + "/ws";
  }
  r = RunQx({"--url", gone, "watch"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "qx: cannot connect to " + gone +
                       ": Connection refused; is orvex-sim running? it listens on 127.0.0.1:7373 unless "
                       "started with --listen\n");
}

TEST(QxClient, WatchPrintsChangesAndClosesPolitelyOnSignal) {
  // The two signals must have the same effect.
  for (const int signal : {SIGTERM, SIGINT}) {
    std::vector<int> closes;
    FakeServer server([&](Session& s) {
      s.Send(kSnapshot);
      // NaN has no JSON number, so it travels as a string in an entry whose type is still double,
      // and is printed by name.
      s.Send(Update("/b", "\"NaN\"", "double"));
      s.Send(Update("/c", "\"teleop\"", "string"));
      closes.push_back(s.AwaitClose());
    });
    dsqx::testing::Subprocess watch(QxArgs({"--url", server.url(), "watch", "/b"}));
    // The signal goes out only after the update was printed, so it meets a watch that is waiting
    // and not one that is still starting.
    ASSERT_TRUE(watch.WaitForOutput([](const std::string& out, const std::string&) { return Contains(out, "NaN"); }))
        << watch.Stderr();
    watch.Signal(signal);
    EXPECT_EQ(watch.Wait(), 0) << watch.Stderr();
    // The change of /c was sent as well, but does not start with /b.
    EXPECT_EQ(watch.Stdout(), "/b\tdouble\t50\n/b\tdouble\tNaN\n");
    EXPECT_EQ(watch.Stderr(), "");
    server.Stop();
    // One close frame with the normal code 1000: the signal ends the command through an orderly
    // close and not by killing it.
    EXPECT_EQ(closes, std::vector<int>{1000});
  }
}

// `qx watch | head -n N`: once the reader is gone, the next write ends qx as done, politely.
TEST(QxClient, AReaderThatIsGoneEndsTheCommandAsDone) {
  // With 0 the reader leaves before it has read a line, with 2 in the middle of the output.
  for (const std::size_t lines : {0, 2}) {
    for (const char* command : {"list", "watch", "log"}) {
      SCOPED_TRACE(std::string(command) + " with " + std::to_string(lines) + " lines read");
      std::vector<int> closes;
      FakeServer server([&](Session& s) {
        s.Send(kSnapshot);
        // qx notices the missing reader only when it writes, so the server keeps sending until
        // something arrives from qx, which here is its close frame. Table updates and log lines
        // alternate to give both watch and log something to write, and the counter makes each
        // update a new value.
        for (int i = 0; !s.HasIncoming(); ++i) {
          s.Send(Update("/b", std::to_string(i), "double"));
          s.Send(R"({"kind":"log","lines":[{"time":)" + std::to_string(i) + R"(,"text":"robot: line"}]})");
        }
        closes.push_back(s.AwaitClose());
      });
      const QxResult r = RunQx({"--url", server.url(), command}, {}, {.stdoutLines = lines});
      server.Stop();
      // A reader that leaves early counts as success, and nothing is said on stderr about it.
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(closes, std::vector<int>{1000});
    }
  }
}

TEST(QxClient, UsageErrorsExitTwoBeforeConnecting) {
  // Missing commands and arguments, one argument too many, values that do not fit --type, a type
  // that does not exist, timeouts out of range or not numeric, a scheme other than ws or wss, and
  // a port above 65535.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"get"},
      {"set", "/a"},
      {"set", "/a", "x", "extra"},
      {"set", "--type", "boolean", "/a", "1"},
      {"set", "--type", "double", "/a", "fifty"},
      {"set", "--type", "integer", "/a", "1"},
      {"--timeout", "0", "list"},
      {"--timeout", "soon", "list"},
      {"--url", "http://127.0.0.1:7373/ws", "list"},
      {"--url", "ws://127.0.0.1:99999/ws", "list"},
  };
  for (const auto& args : cases) {
    // Nothing is meant to listen at this address: a case that got past the checks would try it and
    // fail with "cannot connect", which is ruled out below.
    const QxResult r = RunQx(args, {{"QX_URL", "ws://127.0.0.1:1/unused"}});
    // The command line put together again, to tell the cases apart when one fails.
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.code, 2) << shown;
    EXPECT_TRUE(r.err.starts_with("qx: ")) << shown << r.err;
    EXPECT_FALSE(Contains(r.err, "cannot connect")) << shown << r.err;
  }
  const QxResult help = RunQx({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(Contains(help.out, "watch")) << help.out;

  // The word is reported as an unknown command, although the parser's own error would be the same
  // as for no command at all.
  EXPECT_EQ(RunQx({"--url", "ws://127.0.0.1:1/ws", "frobnicate", "/a"}).err,
            "qx: unknown command \"frobnicate\"; the commands are list, get, set, watch, log; qx --help shows the usage\n");
  EXPECT_EQ(RunQx({}).err, "qx: name a command: list, get, set, watch, log; qx --help shows the usage\n");
  const QxResult badOption = RunQx({"list", "--bogus"});
  EXPECT_EQ(badOption.err, "qx: The following argument was not expected: --bogus; qx --help shows the usage\n");
}

TEST(QxClient, VersionAndEachCommandsHelpWithTheOptionsThatApplyToIt) {
  // The option belongs to the program as a whole but must also work after a command.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"watch", "--version"}}) {
    const QxResult version = RunQx(args);
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "qx " QX_VERSION "\n");
  }
  // The names that each command's help must show, global options included, since they may be given
  // after the command.
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"list", {"PREFIX", "--url", "--timeout", "--json"}},
      {"get", {"NAME", "--url", "--timeout", "--json"}},
      {"set", {"NAME", "VALUE", "--type", "--url", "--timeout"}},
      {"watch", {"PREFIX", "--url", "--timeout", "--json"}},
      {"log", {"--url", "--timeout", "--json"}},
  };
  for (const auto& [command, options] : commands) {
    SCOPED_TRACE(command);
    const QxResult help = RunQx({command, "--help"});
    EXPECT_EQ(help.code, 0);
    for (const std::string& option : options) EXPECT_TRUE(Contains(help.out, option)) << option << "\n" << help.out;
    // Checked in both directions: set prints no entries, so its help must not offer --json, and
    // the other four must.
    EXPECT_EQ(Contains(help.out, "--json"), command != "set") << help.out;
  }
}

}  // namespace
}  // namespace qxcli::testing

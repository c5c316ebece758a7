// The commands that follow the server (watch, log): what they print, how a signal or a reader that is
// gone ends them, and how they go on across a restart of the server.
#include <atomic>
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

TEST(QxFollow, LogPrintsTheHistoryThenEachNewLineUntilASignal) {
  const std::string history =
      R"({"kind":"log","lines":[{"time":1766391752123,"text":"robot: teleop disabled, no station"},)"
      R"({"time":1766391752200,"text":"tab\tand \u001b[31m"}]})";
  const std::string later = R"({"kind":"log","lines":[{"time":1766391760000,"text":"robot: test disabled"}]})";
  FakeServer server([&](Session& s) {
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
    // Plain log times are local, so the child gets TZ=UTC; without it the expected 08:22:32 would
    // hold only where the machine's zone agrees with UTC.
    const QxResult r = FollowUntil(args, "test disabled", SIGINT, {{"TZ", "UTC"}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(QxFollow, WatchPrintsChangesAndClosesPolitelyOnSignal) {
  for (const int signal : {SIGTERM, SIGINT}) {
    std::vector<int> closes;
    FakeServer server([&](Session& s) {
      s.Send(kSnapshot);
      s.Send(Update("/b", "\"NaN\"", "double"));
      // /c lies outside the watched /b, so this change must not show in the output.
      s.Send(Update("/c", "\"teleop\"", "string"));
      closes.push_back(s.AwaitClose());
    });
    dsqx::testing::Subprocess watch(QxArgs({"--url", server.url(), "watch", "/b"}));
    // A signal sent before NaN is printed could end qx with the update still unread, and the
    // output check below would fail at random.
    ASSERT_TRUE(watch.WaitForOutput([](const std::string& out, const std::string&) { return Contains(out, "NaN"); }))
        << watch.Stderr();
    watch.Signal(signal);
    EXPECT_EQ(watch.Wait(), 0) << watch.Stderr();
    EXPECT_EQ(watch.Stdout(), "/b\tdouble\t50\n/b\tdouble\tNaN\n");
    EXPECT_EQ(watch.Stderr(), "");
    // Stop waits for the script, which fills closes on the server's thread; reading the vector
    // earlier would be a data race. 1000 is WebSocket's code for a normal closure.
    server.Stop();
    EXPECT_EQ(closes, std::vector<int>{1000});
  }
}

// As tail -F: a connection that is lost or closed is made again, stderr says so, and what the new
// connection repeats (the log's history, values that did not change) is not printed twice.
TEST(QxFollow, WatchAndLogGoOnAcrossARestartOfTheServer) {
  const std::string lineA = R"({"time":1766391752123,"text":"robot: teleop disabled, no station"})";
  const std::string lineB = R"({"time":1766391752200,"text":"robot: test disabled"})";
  const std::string lineC = R"({"time":1766391760000,"text":"robot: after the restart"})";
  // Puts a comma before each line but the first, which it knows by text still being empty: A and B
  // give "A,B".
  const auto log = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : ",") + line;
    return R"({"kind":"log","lines":[)" + text + "]}";
  };
  // Compared with the first session, /b is already 51, /a/x has gone from red 1 to blue 2 and
  // /a/t\tab is unchanged, so a watch on /a has one new line to print.
  const std::string restarted =
      R"({"kind":"snapshot","entries":[{"name":"/b","type":"double","value":51},)"
      R"({"name":"/a/x","type":"string","value":"blue 2"},{"name":"/a/t\tab","type":"boolean","value":true}]})";
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed with 1001" : "dropped");
    // Counted on the server's thread and reset on the test's, hence atomic.
    std::atomic<int> sessions = 0;
    FakeServer server([&](Session& s) {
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
      // The history repeats A and B and adds C, so output that holds each line once shows that the
      // repeated part was skipped.
      s.Send(log({lineA, lineB, lineC}));
      s.AwaitClose();
    });
    QxResult r = FollowUntil({"--url", server.url(), "log", "--json"}, "after the restart", SIGINT);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, lineA + "\n" + lineB + "\n" + lineC + "\n");
    EXPECT_TRUE(Contains(r.err, closed ? "qx: the server closed the connection (1001 going away): server stopping; "
                                         "reconnecting (--no-reconnect exits instead)\n"
                                       : "qx: lost the connection to " + server.url()))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "qx: connected to " + server.url() + " again\n")) << r.err;

    // Back to zero, so that the next command's first connection is again the one the server ends;
    // otherwise it would see just the restarted state.
    sessions = 0;
    r = FollowUntil({"--url", server.url(), "watch", "/a"}, "blue 2");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "/a/t\\tab\tboolean\ttrue\n/a/x\tstring\tred 1\n/a/x\tstring\tblue 2\n");
    EXPECT_TRUE(Contains(r.err, "again")) << r.err;

    sessions = 0;
    r = RunQx({"--url", server.url(), "log", "--no-reconnect"});
    EXPECT_EQ(r.code, 1) << r.err;  // a failure, whether the server closed or the connection was lost
    EXPECT_FALSE(Contains(r.err, "reconnecting")) << r.err;
    server.Stop();
  }
}

// `qx watch | head -n N`: once the reader is gone, the next write ends qx as done, politely.
TEST(QxFollow, AReaderThatIsGoneEndsTheCommandAsDone) {
  for (const std::size_t lines : {0, 2}) {
    for (const char* command : {"list", "watch", "log"}) {
      SCOPED_TRACE(std::string(command) + " with " + std::to_string(lines) + " lines read");
      std::vector<int> closes;
      FakeServer server([&](Session& s) {
        s.Send(kSnapshot);
        // Sends until something from qx arrives, its close frame here, so that watch and log still
        // have output to write after the reader has left. A fixed number of messages might all be
        // written before that.
        for (int i = 0; !s.HasIncoming(); ++i) {
          s.Send(Update("/b", std::to_string(i), "double"));
          s.Send(R"({"kind":"log","lines":[{"time":)" + std::to_string(i) + R"(,"text":"robot: line"}]})");
        }
        closes.push_back(s.AwaitClose());
      });
      const QxResult r = RunQx({"--url", server.url(), command}, {}, {.stdoutLines = lines});
      server.Stop();
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(closes, std::vector<int>{1000});
    }
  }
}

// Output that cannot be written for another reason (a full disk) is a failure, not the end of the reader.
TEST(QxFollow, OutputThatCannotBeWrittenIsAFailure) {
  FakeServer server([](Session& s) {
    s.Send(kSnapshot);
    s.AwaitClose();
  });
  // Writes to /dev/full fail with ENOSPC. The path and the URL go in as $0 and $1, so the script
  // need not quote their contents, and exec puts qx in the shell's place, so the exit code is qx's
  // own.
  dsqx::testing::Subprocess qx({"/bin/sh", "-c", "exec \"$0\" --url \"$1\" list > /dev/full", QX_PATH, server.url()});
  EXPECT_EQ(qx.Wait(), 1) << qx.Stderr();
  EXPECT_TRUE(Contains(qx.Stderr(), "qx: cannot write the output")) << qx.Stderr();
}

}  // namespace
}  // namespace qxcli::testing

// Each command of qx and its exit code against a real orvex-sim with the driver-station plug-in.
#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RunQx.h"
#include "dsqx/testing/OrvexSim.h"

namespace qxcli::testing {
namespace {

using nlohmann::json;
using dsqx::testing::OrvexSim;
using dsqx::testing::Subprocess;

// Generous: the server may run under a sanitizer on a loaded machine.
constexpr auto kDeadline = std::chrono::seconds(30);
// The end of the message qx prints when its connection is refused.
// AStoppingServerEndsWatchAndThenRefusesConnections compares that message whole, so a change of
// wording in qx has to be made here too.
const std::string kListenHint =
    "is orvex-sim running? it listens on 127.0.0.1:7373 unless started with --listen";

// Splits at newlines, and the newline that ends the text adds no empty element: "a\nb\n" gives two
// lines and "" gives none. The tests rely on this when they take the vector's size as the number
// of lines printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs a fresh orvex-sim for each test, so what one test writes can't reach the next. Within a
// test all commands share that server, and their order matters.
class QxServer : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<OrvexSim>(
        std::vector<std::string>{ORVEX_SIM_PATH, "--extension", DSQX_PATH, "--dashboard", ""},
        std::map<std::string, std::string>{}, simOutput_);
    // The port is read back from the process rather than assumed, and every qx command reaches the
    // server through the URL built from it.
    const auto port = sim_->WaitUntilListening(kDeadline);
    // A failure here ends SetUp with url_ still empty. GoogleTest then skips the test's body but
    // still calls TearDown, which stops the process.
    ASSERT_TRUE(port) << sim_->process().Stderr();
    url_ = "ws://127.0.0.1:" + std::to_string(*port) + "/ws";
  }

  void TearDown() override { StopSim(); }

  void StopSim() {
    // Tests that stop the server themselves call this before TearDown does; the flag turns the
    // second call into nothing. sim_ is null if SetUp never got as far as creating it.
    if (!sim_ || stopped_) return;
    stopped_ = true;
    // This makes a clean exit of orvex-sim part of every test in the fixture, whatever else the
    // test checks.
    EXPECT_EQ(sim_->Stop(), 0) << sim_->process().Stderr();
  }

  std::vector<std::string> Args(std::vector<std::string> args) const {
    // The options go in front of the command, not behind it: `get /x` becomes `--url URL --timeout
    // 30 get /x`. Behind it they could land after a `--` in the test's own arguments and be read
    // as plain operands.
    args.insert(args.begin(), {"--url", url_, "--timeout", "30"});
    return args;
  }
  QxResult Qx(std::vector<std::string> args) const { return RunQx(Args(std::move(args))); }

  /// `qx watch PREFIX`, once it has printed the snapshot's line `ready`.
  std::unique_ptr<Subprocess> Watch(const std::string& prefix, const std::string& ready,
                                    std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"watch", prefix};
    args.insert(args.end(), more.begin(), more.end());
    auto watch = std::make_unique<Subprocess>(QxArgs(Args(std::move(args))));
    // The added newline asks for the complete line, so output that has arrived in part, or a
    // longer value with the same beginning, doesn't count. Once this returns, the starting values
    // are printed and a later write shows up as a change. The check is an EXPECT because ASSERT
    // can't be used in a function that returns a value.
    EXPECT_TRUE(watch->WaitForOutput(
        [&](const std::string& out, const std::string&) { return Contains(out, ready + "\n"); }, kDeadline))
        << watch->Stdout() << watch->Stderr();
    return watch;
  }

  dsqx::testing::OutputLimits simOutput_;  // set before SetUp to read less of orvex-sim's output
  std::unique_ptr<OrvexSim> sim_;
  bool stopped_ = false;
  std::string url_;
};

TEST_F(QxServer, ListPrintsEveryEntrySortedAndJsonSaysTheSame) {
  const QxResult all = Qx({"list"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.err, "");
  const std::vector<std::string> lines = Lines(all.out);
  // Whole lines are compared, not names, yet the order is the same: the tab after a name sorts
  // below any printable character, so "/a" comes before "/a/x" either way.
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  for (const std::string line :
       {"/sim/DS_CONTROL/timing_hz\tdouble\t50", "/sim/DS_CONTROL/mode/teleop?\tboolean\ttrue",
        "/sim/DS_CONTROL/alliance/station\tdouble\t1", "/sim/robot/mode\tstring\tteleop"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << all.out;
  }

  const QxResult robot = Qx({"list", "/sim/robot/"});
  ASSERT_EQ(robot.code, 0) << robot.err;
  const std::vector<std::string> robotLines = Lines(robot.out);
  // Seven of the driver station, the program's heartbeat (two), three arrays for each of six joysticks,
  // and how many are in use.
  EXPECT_EQ(robotLines.size(), 9u + 6 * 3 + 1) << robot.out;
  for (const std::string& line : robotLines) EXPECT_TRUE(line.starts_with("/sim/robot/")) << line;

  const QxResult asJson = Qx({"list", "--json", "/sim/DS_CONTROL/"});
  ASSERT_EQ(asJson.code, 0) << asJson.err;
  const std::vector<std::string> jsonLines = Lines(asJson.out);
  EXPECT_EQ(jsonLines.size(), 8u) << asJson.out;
  for (const std::string& line : jsonLines) {
    const json entry = json::parse(line);
    // Three members, together with the checks for name, type and value below, leave no room for a
    // fourth.
    EXPECT_EQ(entry.size(), 3u) << line;
    EXPECT_TRUE(entry["name"].get<std::string>().starts_with("/sim/DS_CONTROL/")) << line;
    EXPECT_TRUE(entry.contains("type") && entry.contains("value")) << line;
  }
  // Compared as text, which also pins what parsing would hide: the order of the members, the
  // absence of spaces, and 50 without a decimal point.
  EXPECT_NE(std::find(jsonLines.begin(), jsonLines.end(),
                      R"({"name":"/sim/DS_CONTROL/timing_hz","type":"double","value":50})"),
            jsonLines.end())
      << asJson.out;
}

TEST_F(QxServer, GetPrintsJustTheValueOrExitsOneForAMissingName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/sim/DS_CONTROL/timing_hz", "50\n"},
      {"/sim/DS_CONTROL/mode/teleop?", "true\n"},
      {"/sim/DS_CONTROL/mode/auto?", "false\n"},
      {"/sim/robot/mode", "teleop\n"},
  };
  for (const auto& [name, out] : cases) {
    const QxResult r = Qx({"get", name});
    EXPECT_EQ(r.code, 0) << name << r.err;
    EXPECT_EQ(r.out, out) << name;
  }
  const QxResult asJson = Qx({"get", "--json", "/sim/DS_CONTROL/mode/estop?"});
  EXPECT_EQ(asJson.out, R"({"name":"/sim/DS_CONTROL/mode/estop?","type":"boolean","value":false})" "\n");

  // The explanation goes to stderr and stdout stays empty, so a script that captures the value
  // never takes the message for one.
  const QxResult missing = Qx({"get", "/x"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "qx: no entry named \"/x\"; qx list shows what there is\n");
}

TEST_F(QxServer, SetWritesEachTypeAndTheServerKeepsIt) {
  struct Case {
    std::vector<std::string> set;
    std::string name;
    std::string stored;  // qx get --json afterwards
  };
  // The cases run in order against one server and build on each other. /qx/test/s is created as a
  // string by "hello world", stays a string when "5" is written, and becomes the double 5 with
  // --retype. The `--` before -2.5 keeps the minus sign from being read as the start of an option.
  const std::vector<Case> cases = {
      {{"/qx/test/b", "true"}, "/qx/test/b", R"({"name":"/qx/test/b","type":"boolean","value":true})"},
      {{"/qx/test/d", "--", "-2.5"}, "/qx/test/d", R"({"name":"/qx/test/d","type":"double","value":-2.5})"},
      {{"/qx/test/s", "hello world"}, "/qx/test/s",
       R"({"name":"/qx/test/s","type":"string","value":"hello world"})"},
      {{"--type", "string", "/qx/test/n", "50"}, "/qx/test/n",
       R"({"name":"/qx/test/n","type":"string","value":"50"})"},
      // An entry keeps its type: "5" for a string is a string. --retype changes the type.
      {{"/qx/test/s", "5"}, "/qx/test/s", R"({"name":"/qx/test/s","type":"string","value":"5"})"},
      {{"--retype", "--type", "double", "/qx/test/b", "7"}, "/qx/test/b", R"({"name":"/qx/test/b","type":"double","value":7})"},
      {{"--retype", "/qx/test/s", "5"}, "/qx/test/s", R"({"name":"/qx/test/s","type":"double","value":5})"},
      // Arrays: the text's JSON array, of the entry's type where it is one; [] keeps an array's type.
      {{"/qx/test/a", "[0.5, -1]"}, "/qx/test/a", R"({"name":"/qx/test/a","type":"double[]","value":[0.5,-1]})"},
      {{"/qx/test/a", "[]"}, "/qx/test/a", R"({"name":"/qx/test/a","type":"double[]","value":[]})"},
      {{"--type", "boolean[]", "/qx/test/bs", "[true, false]"}, "/qx/test/bs",
       R"({"name":"/qx/test/bs","type":"boolean[]","value":[true,false]})"},
      {{"/qx/test/ss", R"(["x", "y"])"}, "/qx/test/ss", R"({"name":"/qx/test/ss","type":"string[]","value":["x","y"]})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"set"};
    args.insert(args.end(), c.set.begin(), c.set.end());
    const QxResult set = Qx(args);
    EXPECT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(set.out + set.err, "");
    // Read back by a second qx process, so the value comes from the server and not from anything
    // the writing process remembered.
    const QxResult get = Qx({"get", "--json", c.name});
    EXPECT_EQ(get.out, c.stored + "\n") << get.err;
  }
  // The plain form puts a space after each comma in an array, where --json prints the compact
  // [true,false] expected above.
  EXPECT_EQ(Qx({"get", "/qx/test/bs"}).out, "[true, false]\n");
  const QxResult list = Qx({"list", "/qx/test/ss"});
  EXPECT_EQ(list.out, "/qx/test/ss\tstring[]\t[\"x\", \"y\"]\n") << list.err;
  // An array of another type than the entry's is refused by the server.
  const QxResult refused = Qx({"set", "/qx/test/a", "[true]"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(Contains(refused.err, "/qx/test/a is a double[]; send an array of numbers")) << refused.err;
}

TEST_F(QxServer, RefusedWritesExitOneAndUsageErrorsTwoAndNeitherChangesAnything) {
  const QxResult empty = Qx({"set", "", "x"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_TRUE(empty.err.starts_with("qx: server refused the write: ")) << empty.err;
  // The slash and 255 letters make a name of 256 characters.
  const QxResult tooLong = Qx({"set", "/" + std::string(255, 'n'), "x"});
  EXPECT_EQ(tooLong.code, 1);
  EXPECT_TRUE(tooLong.err.starts_with("qx: server refused the write: ")) << tooLong.err;

  const QxResult notBoolean = Qx({"set", "--type", "boolean", "/qx/test/maybe", "maybe"});
  EXPECT_EQ(notBoolean.code, 2);
  EXPECT_TRUE(Contains(notBoolean.err, "a boolean is true or false")) << notBoolean.err;
  // Exit code 1 from get means there is no such entry, so the rejected write didn't create one.
  EXPECT_EQ(Qx({"get", "/qx/test/maybe"}).code, 1);
}

TEST_F(QxServer, AValueThatDoesNotFitTheEntryOrARobotEntryExitsOneAndChangesNothing) {
  // An option doesn't get round either rule: --type string still can't store "true" in a boolean
  // entry, and --retype, which changes the type of an ordinary entry, is refused for one the host
  // publishes.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/sim/DS_CONTROL/mode/enabled?", "yes"}, "/sim/DS_CONTROL/mode/enabled? is a boolean; send true or false"},
      {{"--type", "string", "/sim/DS_CONTROL/mode/enabled?", "true"},
       "/sim/DS_CONTROL/mode/enabled? is a boolean; send true or false"},
      {{"/sim/DS_CONTROL/timing_hz", "fast"}, "/sim/DS_CONTROL/timing_hz is a double; send a number"},
      {{"/sim/robot/enabled?", "true"}, "/sim/robot/enabled? is read-only: the host publishes it for peers to read"},
      {{"--retype", "/sim/robot/mode", "5"}, "/sim/robot/mode is read-only: the host publishes it for peers to read"},
  };
  // Taken before the refused writes and compared as text with the same listing afterwards, so a
  // change to any entry under this prefix shows, not just to the ones written.
  const QxResult before = Qx({"list", "--json", "/sim/DS_CONTROL/"});
  for (const auto& [args, message] : cases) {
    std::vector<std::string> set = {"set"};
    set.insert(set.end(), args.begin(), args.end());
    const QxResult r = Qx(set);
    EXPECT_EQ(r.code, 1) << message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qx: server refused the write: " + message + "\n");
  }
  const QxResult after = Qx({"list", "--json", "/sim/DS_CONTROL/"});
  EXPECT_EQ(after.out, before.out) << "the panel changed";
  EXPECT_EQ(Qx({"get", "/sim/DS_CONTROL/mode/enabled?"}).out, "false\n");
}

TEST_F(QxServer, TheAutoButtonPutsTheRobotInAutoAndWatchSeesIt) {
  // The watch has to be past its first line before the write. Started later, it could print auto
  // as its starting value and the test would show nothing about changes.
  auto watch = Watch("/sim/robot/mode", "/sim/robot/mode\tstring\tteleop");
  const QxResult set = Qx({"set", "/sim/DS_CONTROL/mode/auto?", "true"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_TRUE(watch->WaitForOutput(
      [](const std::string& out, const std::string&) { return Contains(out, "/sim/robot/mode\tstring\tauto\n"); },
      kDeadline))
      << watch->Stdout() << watch->Stderr();
  // No polling is needed here: the watch has already shown that the server holds the new mode.
  const QxResult get = Qx({"get", "/sim/robot/mode"});
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(get.out, "auto\n");

  watch->Signal(SIGTERM);
  EXPECT_EQ(watch->Wait(), 0) << watch->Stderr();
  EXPECT_EQ(watch->Stderr(), "");
  // The tab in the prefix ties each line to this exact entry, so one whose name merely begins with
  // /sim/robot/mode would fail.
  for (const std::string& line : Lines(watch->Stdout())) EXPECT_TRUE(line.starts_with("/sim/robot/mode\t")) << line;
}

TEST_F(QxServer, LogPrintsTheRobotsLinesSoFarThenEachNewOne) {
  Subprocess log(QxArgs(Args({"log"})));
  // Waiting for the existing line first keeps the two apart: the next one is then printed because
  // of the write below.
  ASSERT_TRUE(log.WaitForOutput(
      [](const std::string& out, const std::string&) { return Contains(out, " robot: teleop disabled, no station\n"); },
      kDeadline))
      << log.Stdout() << log.Stderr();
  EXPECT_EQ(Qx({"set", "/sim/DS_CONTROL/mode/test?", "true"}).code, 0);
  ASSERT_TRUE(log.WaitForOutput(
      [](const std::string& out, const std::string&) { return Contains(out, " robot: test disabled, no station, ds attached\n"); },
      kDeadline))
      << log.Stdout() << log.Stderr();
  log.Signal(SIGTERM);
  EXPECT_EQ(log.Wait(), 0) << log.Stderr();
  const std::vector<std::string> lines = Lines(log.Stdout());
  // Two lines in all: one write that changes the mode gives one new line, and the first isn't
  // repeated.
  ASSERT_EQ(lines.size(), 2u) << log.Stdout();
  // "YYYY-MM-DD HH:MM:SS.mmm robot: ..."
  for (const std::string& line : lines) EXPECT_EQ(line.find(" robot: "), 23u) << line;
}

TEST_F(QxServer, WatchJsonPrintsTheServersEntries) {
  auto watch = std::make_unique<Subprocess>(QxArgs(Args({"watch", "--json", "/sim/DS_CONTROL/timing_hz"})));
  // Any complete line will do, since the content of the first one is checked at the end of the
  // test.
  ASSERT_TRUE(watch->WaitForOutput([](const std::string& out, const std::string&) { return Contains(out, "\n"); },
                                   kDeadline))
      << watch->Stderr();
  EXPECT_EQ(Qx({"set", "/sim/DS_CONTROL/timing_hz", "20"}).code, 0);
  const std::string changed = R"({"name":"/sim/DS_CONTROL/timing_hz","type":"double","value":20})" "\n";
  EXPECT_TRUE(watch->WaitForOutput(
      [&](const std::string& out, const std::string&) { return Contains(out, changed); }, kDeadline))
      << watch->Stdout();
  // Ctrl-C's signal has to end the watch with 0, just as SIGTERM does in the other tests.
  watch->Signal(SIGINT);
  EXPECT_EQ(watch->Wait(), 0) << watch->Stderr();
  EXPECT_TRUE(watch->Stdout().starts_with(R"({"name":"/sim/DS_CONTROL/timing_hz","type":"double","value":50})" "\n"))
      << watch->Stdout();
}

TEST_F(QxServer, AStoppingServerEndsWatchAndThenRefusesConnections) {
  auto watch = Watch("/sim/DS_CONTROL/mode/", "/sim/DS_CONTROL/mode/teleop?\tboolean\ttrue", {"--no-reconnect"});
  // Stopped here rather than in TearDown, because the loss of the connection is what the test is
  // about.
  StopSim();
  EXPECT_EQ(watch->Wait(), 1);
  EXPECT_TRUE(Contains(watch->Stderr(), "qx: the server closed the connection (1001 going away)")) << watch->Stderr();

  // url_ still names the old port, where nothing listens any more.
  const QxResult refused = Qx({"list"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "qx: cannot connect to " + url_ + ": Connection refused; " + kListenHint + "\n");
}

TEST_F(QxServer, LogGoesOnAcrossARestartOfOrvexSim) {
  Subprocess log(QxArgs(Args({"log"})));
  // Searches stdout and stderr together, because log lines go to the first and notices about the
  // connection to the second. It looks at everything printed so far, so a text that has already
  // appeared matches at once; each wait below needs one that is new at that point.
  const auto shows = [&](const std::string& text) {
    return log.WaitForOutput([&](const std::string& out, const std::string& err) { return Contains(out + err, text); },
                             kDeadline);
  };
  ASSERT_TRUE(shows(" robot: teleop disabled, no station\n")) << log.Stdout() << log.Stderr();
  const std::string port = url_.substr(url_.rfind(':') + 1, url_.find("/ws") - url_.rfind(':') - 1);
  StopSim();
  ASSERT_TRUE(shows("; reconnecting (--no-reconnect exits instead)\n")) << log.Stderr();

  // The same port, which the old process may hold for a moment after it exits.
  std::unique_ptr<OrvexSim> again;
  // Ends once `again` holds a server that listens. A failed attempt is reset to null, which makes
  // the loop try again until the deadline has passed.
  for (const auto until = std::chrono::steady_clock::now() + kDeadline; !again;) {
    again = std::make_unique<OrvexSim>(std::vector<std::string>{ORVEX_SIM_PATH, "--extension", DSQX_PATH, "--dashboard",
                                                                "", "--listen", "127.0.0.1:" + port});
    if (!again->WaitUntilListening(kDeadline)) {
      again.reset();
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no orvex-sim could listen on port " << port;
    }
  }
  // The new server's first robot line has the same text as the old one's, so waiting for that
  // would prove nothing; this notice can come only after the restart.
  ASSERT_TRUE(shows("qx: connected to " + url_ + " again\n")) << log.Stderr();
  EXPECT_EQ(Qx({"set", "/sim/DS_CONTROL/mode/test?", "true"}).code, 0);
  ASSERT_TRUE(shows(" robot: test disabled, no station, ds attached\n")) << log.Stdout();
  log.Signal(SIGTERM);
  EXPECT_EQ(log.Wait(), 0) << log.Stderr();
  std::vector<std::string> texts;
  // Drops the 23 characters of the timestamp and the space after it, leaving text that doesn't
  // vary between runs.
  for (const std::string& line : Lines(log.Stdout())) texts.push_back(line.substr(24));
  // The exact list shows that nothing is lost or printed twice across the restart. The new server
  // begins in teleop again with its own first line.
  EXPECT_EQ(texts, (std::vector<std::string>{"robot: teleop disabled, no station", "orvex-sim: stopping",
                                             "robot: teleop disabled, no station",
                                             "robot: test disabled, no station, ds attached"}))
      << log.Stdout();
  // TearDown looks after sim_ only, so this second server is stopped and checked here.
  EXPECT_EQ(again->Stop(), 0) << again->process().Stderr();
}

// `orvex-sim 2>&1 | head -n 2`: its robot lines then go nowhere, and the robot goes on regardless.
class QxServerUnread : public QxServer {
 protected:
  // Done in the constructor because SetUp hands the limits to the process it starts; a later
  // change would not be there in time.
  QxServerUnread() { simOutput_.stderrLines = 3; }  // "recording: ...", "dashboard: ..." and the robot's first
};

TEST_F(QxServerUnread, OrvexSimKeepsDrivingTheRobotWhenNobodyReadsItsLines) {
  // The robot's first line is the last of the three that are read, so the lines caused by the
  // writes below find no reader.
  ASSERT_TRUE(sim_->process().WaitForStderr("robot: ")) << sim_->process().Stderr();
  for (const auto& [write, entry, shown] :
       {std::tuple{"/sim/DS_CONTROL/mode/auto?", "/sim/robot/mode", "auto\n"},
        std::tuple{"/sim/DS_CONTROL/mode/enabled?", "/sim/robot/enabled?", "true\n"}}) {
    ASSERT_EQ(Qx({"set", write, "true"}).code, 0);
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    QxResult get;
    // The robot's entry may follow the write with a delay, so it is read until it shows the new
    // value or time runs out. The last reading is kept for the failure message.
    do {
      get = Qx({"get", entry});
    } while (get.out != shown && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(get.out, shown) << get.err;
  }
}

}  // namespace
}  // namespace qxcli::testing

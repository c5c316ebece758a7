/*
 * Checks what the plug-in does between being loaded and a peer's first write. The fixture tests
 * call the entry point in this process and compare the log lines, the flushed batches, the table
 * and the host's call log with one shared list of defaults. The last two tests leave the fixture
 * aside: one lists the library's exported symbols with nm, the other runs a real orvex-sim and
 * reads its output.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <set>
#include <sstream>

#include "PluginFixture.h"
#include "dsqx/testing/OrvexSim.h"

namespace dsqx::testing {
namespace {

// Runs `body` with this process's stdout going into a pipe, and returns what was written.
template <typename Body>
std::string CaptureStdout(Body body) {
  // Text still buffered from before the call would otherwise be flushed into the pipe and counted
  // as the body's output.
  std::fflush(stdout);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const int saved = dup(1);
  dup2(fds[1], 1);
  close(fds[1]);
  // Nothing reads the pipe until the body returns, so its output has to fit in the pipe's buffer
  // or the write blocks.
  body();
  std::fflush(stdout);
  // This also closes the last write end of the pipe; without it the read loop below would never
  // see end of file.
  dup2(saved, 1);
  close(saved);
  std::string out;
  char buffer[1024];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  close(fds[0]);
  return out;
}

const char* const kLogLines = "DriverStationQX Initializing.\nDriverStationQX Initialized!\n";

using Defaults = std::vector<Change>;

// The control table after setup, in the order setup writes it.
Defaults SetupDefaults() {
  return {{kTiming, *Num(50)},      {kTeleop, *Bool(true)}, {kAuto, *Bool(false)},
          {kTest, *Bool(false)},    {kEnabled, *Bool(false)}, {kEstop, *Bool(false)},
          {kStation, *Num(1)},      {kRed, *Bool(true)}};
}

Defaults AsDefaults(const std::vector<quendle::EntryInfo>& entries) {
  Defaults out;
  for (const quendle::EntryInfo& e : entries) out.push_back({e.name, *e.value});
  return out;
}

TEST_F(PluginTest, EntryPointLogsTwoLinesAndReturnsZero) {
  // Starts at a value other than the expected 0, so the check passes only if the call sets it.
  int32_t result = -1;
  const std::string out = CaptureStdout([&] { result = CallEntryPoint(); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, kLogLines);
}

TEST_F(PluginTest, SetupPublishesTheDefaultsInOneFlushAndCallsNoSetter) {
  Start();
  // Leaves the loop a few ticks in which a second flush or a setter call would show up.
  WaitForTicks(3);

  const auto batches = flushes_.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], SetupDefaults());

  Defaults table = AsDefaults(instance_.GetEntryInfo("/sim/DS_CONTROL/"));
  Defaults expected = SetupDefaults();
  // The flushed batch is compared in write order, but the table listing in name order.
  std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(table, expected);

  // Until a peer acts, the host hears only the loop's new-data notifications.
  for (const HostCall& call : dsqx::testing::Calls()) {
    EXPECT_EQ(call.function, "NotifyDriverStationNewData");
  }
}

TEST_F(PluginTest, SetupReplacesWhatPeersLeftInTheTable) {
  // The rate gets a string and the emergency stop a number, so setup has to replace types as well
  // as values.
  Write(kTiming, Str("fast"));
  Write(kEnabled, Bool(true));
  Write(kEstop, Num(1));
  Write(kStation, Num(3));
  Write(kRed, Bool(false));
  Settle();
  Start();
  for (const auto& [name, value] : SetupDefaults()) EXPECT_EQ(*Get(name), value) << name;
}

TEST_F(PluginTest, SecondEntryPointCallChangesNothing) {
  const std::string out = CaptureStdout([&] {
    EXPECT_EQ(CallEntryPoint(), 0);
    EXPECT_EQ(CallEntryPoint(), 0);
  });
  EXPECT_EQ(out, kLogLines);
  WaitForTicks(1);

  // One set of listeners: one host update per write.
  WriteAndSettle(kEnabled, Bool(true));
  EXPECT_EQ(HandlerCalls(), ModeUpdate(false, false, true, false));

  // One loop: every tick comes from the same thread.
  WaitForTicks(10);
  std::set<std::thread::id> loopThreads;
  for (const HostCall& call : LoopCalls()) loopThreads.insert(call.thread);
  EXPECT_EQ(loopThreads.size(), 1u);
}

TEST(PluginLibrary, ExportsOnlyTheEntryPoint) {
  const std::string command = std::string("nm -D --defined-only ") + DSQX_PLUGIN_PATH;
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::vector<std::string> symbols;
  std::array<char, 512> line;
  while (fgets(line.data(), line.size(), nm)) {
    std::istringstream fields(line.data());
    std::string address, kind, name;
    // A line such as "1139 T name" has three fields; a line with fewer is skipped.
    if (fields >> address >> kind >> name) symbols.push_back(name);
  }
  ASSERT_EQ(pclose(nm), 0) << command;
  EXPECT_EQ(symbols, std::vector<std::string>{"ORVEX_InitExtension"});
}

TEST(PluginInHost, OrvexSimPrintsExactlyTheTwoLinesAndStopsCleanly) {
  dsqx::testing::OrvexSim sim({ORVEX_SIM_PATH, "--extension", DSQX_PLUGIN_PATH, "--dashboard", ""});
  // The plug-in is set up before the server listens.
  ASSERT_TRUE(sim.WaitUntilListening()) << sim.process().Stderr();
  ASSERT_TRUE(sim.process().WaitForOutput(
      [](const std::string& out, const std::string&) { return out == kLogLines; }))
      << "stdout: " << sim.process().Stdout() << "\nstderr: " << sim.process().Stderr();
  EXPECT_EQ(sim.Stop(), 0) << sim.process().Stderr();
  // Compared again after the stop, so that a line printed during shutdown fails the test.
  EXPECT_EQ(sim.process().Stdout(), kLogLines);
}

}  // namespace
}  // namespace dsqx::testing

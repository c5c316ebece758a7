// orvex-sim as a process: its arguments, its extension loading, its robot line and its shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dsqx/testing/OrvexSim.h"
#include "dsqx/testing/WsClient.h"

namespace {

using dsqx::testing::OrvexSim;
using dsqx::testing::OutputLimits;
using dsqx::testing::Subprocess;
namespace fs = std::filesystem;

const std::string kSim = ORVEX_SIM_PATH;
const std::string kGood = ORVEX_TEST_GOOD_PATH;
const std::string kFailing = ORVEX_TEST_FAILING_PATH;
const std::string kNoEntry = ORVEX_TEST_NO_ENTRY_PATH;
// Ends in a newline so that a whole line has to match. Counting it in stderr tells how often the
// good extension was initialized.
const std::string kGoodInitialized = "test extension: initialized\n";

// Counts matches that don't overlap, going on after the end of each one. The part must not be
// empty: the search would then find the same position forever.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Runs orvex-sim with these arguments on a port of its own; ORVEX_EXTENSIONS is empty unless `env`
// gives it, whatever the test's own environment holds.
std::unique_ptr<OrvexSim> StartSim(std::vector<std::string> args,
                                   std::map<std::string, std::string> env = {}, OutputLimits limits = {}) {
  // The program's own path goes first, ahead of its arguments.
  args.insert(args.begin(), kSim);
  // Leaves a value the caller gave untouched and adds the empty one just when the key is absent.
  env.try_emplace("ORVEX_EXTENSIONS", "");
  return std::make_unique<OrvexSim>(std::move(args), std::move(env), limits);
}

// The child starts in the folder the test process is in.
class InFolder {
 public:
  // The current folder belongs to the whole process, so it is remembered before the change and put
  // back by the destructor, also when a failed ASSERT leaves the test early. While an object of
  // this class lives, relative paths in the test resolve against the new folder too.
  explicit InFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

TEST(OrvexSim, PrintsVersionAndHelpOnStdout) {
  auto version = StartSim({"--version"});
  EXPECT_EQ(version->process().Wait(), 0);
  // The version is joined by literal concatenation, so ORVEX_VERSION has to be a string literal.
  EXPECT_EQ(version->process().Stdout(), "orvex-sim " ORVEX_VERSION "\n");

  auto help = StartSim({"--help"});
  EXPECT_EQ(help->process().Wait(), 0);
  EXPECT_NE(help->process().Stdout().find("--extension"), std::string::npos) << help->process().Stdout();
  EXPECT_NE(help->process().Stdout().find("ORVEX_EXTENSIONS"), std::string::npos) << help->process().Stdout();
  EXPECT_NE(help->process().Stdout().find("--port-file"), std::string::npos) << help->process().Stdout();
}

TEST(OrvexSim, UsageErrorsExitTwoWithOneLineThatNamesTheOption) {
  // Each row pairs the arguments with the text the error has to name, be it an unknown option, a
  // bad value, a missing value or a stray argument.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "--bogus"},
      {{"--listen", "nope"}, "--listen"},
      {{"--max-peers", "0"}, "--max-peers"},
      {{"--network-threads", "0"}, "--network-threads"},
      {{"--request-timeout", "5"}, "--request-timeout"},
      {{"--max-table-bytes", "many"}, "--max-table-bytes"},
      {{"--extension"}, "--extension"},
      {{"stray"}, "stray"},
  };
  for (const auto& [args, named] : cases) {
    SCOPED_TRACE(named);
    auto sim = StartSim(args);
    EXPECT_EQ(sim->process().Wait(), 2);
    const std::string err = sim->process().Stderr();
    EXPECT_TRUE(err.starts_with("orvex-sim: ")) << err;
    EXPECT_NE(err.find(named), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("; orvex-sim --help shows the usage\n")) << err;
    // Together with the checks of the start and the end, a single newline proves that the message
    // is the whole of stderr.
    EXPECT_EQ(Count(err, "\n"), 1u) << err;
    EXPECT_EQ(sim->process().Stdout(), "");
  }
}

TEST(OrvexSim, StartsWithTheHostsStartingValuesAndKeepsStdoutEmpty) {
  auto sim = StartSim({});
  // The signal is sent after this line has appeared, since the test needs the robot program's
  // first line in the output before the process stops.
  ASSERT_TRUE(sim->process().WaitForStderr("robot: ")) << sim->process().Stderr();
  sim->process().Signal(SIGTERM);
  EXPECT_EQ(sim->process().Wait(), 0);
  const std::string err = sim->process().Stderr();
  const size_t robot = err.find("robot: ");
  // Cuts out the robot's first line with its newline. If it starts at 100 and the newline is at
  // 134, the length is 134 + 1 - 100 = 35, exactly the expected text.
  EXPECT_EQ(err.substr(robot, err.find('\n', robot) + 1 - robot), "robot: teleop disabled, no station\n") << err;
  EXPECT_EQ(sim->process().Stdout(), "");
}

TEST(OrvexSim, RefusesToStartWithAnExtensionThatCannotStart) {
  const fs::path goodFolder = fs::path(kGood).parent_path();
  const std::string goodName = fs::path(kGood).filename();
  // The folder exists, so the file itself is what is missing.
  const std::string missing = (goodFolder / "liborvex_test_missing.so").string();
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> message;  ///< parts of the error, in order
    // How often the good extension was initialized before the start failed. The last two rows show
    // the order: libraries from the environment come before those from the arguments, and the
    // first failure ends the start. Good then failing gives 1, failing then good gives 0.
    size_t goodInitialized;
  } cases[] = {
      {"missing file", {"--extension", missing}, {}, {"\"" + missing + "\"", "No such file"}, 0},
      // A bare name is a file in the current folder, never found through the library path.
      {"bare name not in the current folder",
       {"--extension", goodName},
       {{"LD_LIBRARY_PATH", goodFolder.string()}},
       {"\"./" + goodName + "\"", "No such file"},
       0},
      {"no entry point", {"--extension", kNoEntry}, {}, {"\"" + kNoEntry + "\"", "ORVEX_InitExtension"}, 0},
      {"entry point returns 1", {"--extension", kFailing}, {}, {"\"" + kFailing + "\"", "returned 1"}, 0},
      {"good from the environment first, then a failing one",
       {"--extension", kFailing},
       {{"ORVEX_EXTENSIONS", kGood}},
       {"\"" + kFailing + "\"", "returned 1"},
       1},
      {"a failing one from the environment first", {"--extension", kGood}, {{"ORVEX_EXTENSIONS", kFailing}},
       {"\"" + kFailing + "\"", "returned 1"}, 0},
  };
  // Moves away from the folder of the test extensions, so that the bare name, opened as a file in
  // the current folder, isn't found there. The paths to the program and the extensions must be
  // absolute for the same reason.
  const InFolder elsewhere(fs::temp_directory_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = StartSim(c.args, c.env);
    EXPECT_EQ(sim->process().Wait(), 1);
    const std::string err = sim->process().Stderr();
    size_t at = 0;
    for (const std::string& part : c.message) {
      // Each search starts where the previous part was found, which enforces the order. Once a
      // part is missing, at stays npos and the parts after it are reported as well.
      at = err.find(part, at);
      EXPECT_NE(at, std::string::npos) << "no " << part << " in:\n" << err;
    }
    EXPECT_EQ(Count(err, kGoodInitialized), c.goodInitialized) << err;
    EXPECT_EQ(err.find("robot: "), std::string::npos) << "the robot program started:\n" << err;
    EXPECT_EQ(sim->process().Stdout(), "");
  }
}

TEST(OrvexSim, InitializesALibraryOnceHoweverOftenItIsNamed) {
  const fs::path folder = fs::path(kGood).parent_path();
  const std::string name = fs::path(kGood).filename();
  // The bare name below resolves against the current folder, so the child has to start in the
  // folder that holds the library.
  const InFolder here(folder);
  // Names one file four times in three spellings: the bare name, the full path twice, and the path
  // with an extra "." in it. Comparing the strings alone would not show that they are the same
  // library.
  auto sim = StartSim({"--extension", name, "--extension", kGood},
                      {{"ORVEX_EXTENSIONS", kGood + ":" + (folder / "." / name).string()}});
  // The extension set the station before the robot program started; the robot's first line shows it.
  ASSERT_TRUE(sim->process().WaitForStderr("robot: teleop disabled, blue 2\n")) << sim->process().Stderr();
  sim->process().Signal(SIGTERM);
  EXPECT_EQ(sim->process().Wait(), 0);
  const std::string err = sim->process().Stderr();
  EXPECT_EQ(Count(err, kGoodInitialized), 1u) << err;
  EXPECT_LT(err.find(kGoodInitialized), err.find("robot: ")) << err;
  EXPECT_EQ(sim->process().Stdout(), "");
}

// The good extension's thread keeps calling the host while the process ends.
TEST(OrvexSim, StopsWithExitCodeZeroOnSigintAndSigterm) {
  // The name is needed beside the number because the stop message spells out which signal arrived.
  for (const auto& [signal, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
    SCOPED_TRACE(name);
    auto sim = StartSim({"--extension", kGood});
    ASSERT_TRUE(sim->process().WaitForStderr("robot: ")) << sim->process().Stderr();
    sim->process().Signal(signal);
    EXPECT_EQ(sim->process().Wait(), 0) << sim->process().Stderr();
    const std::string stopping = std::string("orvex-sim: ") + name + " received, stopping\n";
    EXPECT_NE(sim->process().Stderr().find(stopping), std::string::npos) << sim->process().Stderr();
    EXPECT_EQ(sim->process().Stdout(), "");
  }
}

// A script learns the port from the port file, without the log; the human line says the same.
TEST(OrvexSim, WritesItsPortToThePortFileOnceItListensAndRemovesItWhenItStops) {
  auto sim = StartSim({"--extension", kGood});
  const auto port = sim->WaitUntilListening();
  // Stops the test here on failure, as the port is dereferenced from the next line on.
  ASSERT_TRUE(port) << sim->process().Stderr();
  // Port 0 is a request for any free port, so the file has to hold the number the system actually
  // assigned.
  EXPECT_NE(*port, 0);
  auto peer = dsqx::testing::WsClient::Connect(*port);
  ASSERT_TRUE(peer);
  // A real connection proves that the port in the file accepts peers, and the first message a new
  // peer gets is a snapshot.
  EXPECT_EQ(peer->ReadJson().value("kind", ""), "snapshot");
  EXPECT_TRUE(sim->process().WaitForStderr("dashboard: http")) << sim->process().Stderr();  // may come after the file
  EXPECT_NE(sim->process().Stderr().find("dashboard: http://127.0.0.1:" + std::to_string(*port) + "/\n"), std::string::npos)
      << sim->process().Stderr();
  peer.reset();
  EXPECT_EQ(sim->Stop(), 0) << sim->process().Stderr();
  EXPECT_FALSE(fs::exists(sim->portFile()));
  // A directory iterator equals the default-constructed one when nothing is left to list, so this
  // holds just for an empty folder. It relies on the port file having a folder to itself.
  EXPECT_EQ(fs::directory_iterator(fs::path(sim->portFile()).parent_path()), fs::directory_iterator())
      << "a temporary file was left beside it";
}

TEST(OrvexSim, APortFileThatCannotBeWrittenStopsTheStart) {
  // The parent folder doesn't exist, so no file can be created at this path.
  const std::string path = (fs::temp_directory_path() / "orvex-sim-no-such-folder" / "port").string();
  auto sim = StartSim({"--extension", kGood, "--port-file", path});
  EXPECT_EQ(sim->process().Wait(), 1);
  const std::string err = sim->process().Stderr();
  // The match ends at the colon, which leaves the reason that follows it open.
  EXPECT_NE(err.find("cannot write the port file " + path + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("--port-file"), std::string::npos) << err;
  EXPECT_EQ(err.find("robot: "), std::string::npos) << "the robot program started:\n" << err;
}

// `orvex-sim 2>&1 | head -n 3`: once the reader is gone every write to stderr fails, and orvex-sim
// carries on regardless (here: to its stop message, then a clean exit, not death by SIGPIPE).
TEST(OrvexSim, KeepsRunningWhenTheReaderOfItsOutputIsGone) {
  // "recording: ...", the extension's line, "dashboard: ..." and the robot's first line.
  auto sim = StartSim({"--extension", kGood}, {}, OutputLimits{.stdoutLines = 0, .stderrLines = 4});
  // The robot's line is the fourth and last one read, so the stop message after the signal is
  // written with no reader left. A further line printed before it at startup would use up the
  // limit, and the limit would have to grow with it.
  ASSERT_TRUE(sim->process().WaitForStderr("robot: ")) << sim->process().Stderr();
  sim->process().Signal(SIGTERM);
  EXPECT_EQ(sim->process().Wait(), 0) << sim->process().Stderr();
}

}  // namespace

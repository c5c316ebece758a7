// orvex-sim as a process: its arguments, its extension loading, its robot line and its shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "orvex/testing/Subprocess.h"

namespace {

using orvex::testing::OutputLimits;
using orvex::testing::Subprocess;
namespace fs = std::filesystem;

const std::string kSim = ORVEX_SIM_PATH;
const std::string kGood = ORVEX_TEST_GOOD_PATH;
const std::string kFailing = ORVEX_TEST_FAILING_PATH;
const std::string kNoEntry = ORVEX_TEST_NO_ENTRY_PATH;
const std::string kGoodInitialized = "test extension: initialized\n";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Runs orvex-sim with these arguments; ORVEX_EXTENSIONS is `extensions` (empty unless given), whatever
// the test's own environment holds.
std::unique_ptr<Subprocess> StartSim(std::vector<std::string> args,
                                     std::map<std::string, std::string> env = {}, OutputLimits limits = {}) {
  // A port of its own: tests run side by side, and a real orvex-sim may hold the default one.
  args.insert(args.begin(), {kSim, "--listen", "127.0.0.1:0"});
  env.try_emplace("ORVEX_EXTENSIONS", "");
  return std::make_unique<Subprocess>(std::move(args), std::move(env), limits);
}

// The child starts in the folder the test process is in.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

TEST(OrvexSim, PrintsVersionAndHelpOnStdout) {
  auto version = StartSim({"--version"});
  EXPECT_EQ(version->Wait(), 0);
  EXPECT_EQ(version->Stdout(), "orvex-sim " ORVEX_VERSION "\n");

  auto help = StartSim({"--help"});
  EXPECT_EQ(help->Wait(), 0);
  EXPECT_NE(help->Stdout().find("--extension"), std::string::npos) << help->Stdout();
  EXPECT_NE(help->Stdout().find("ORVEX_EXTENSIONS"), std::string::npos) << help->Stdout();
}

TEST(OrvexSim, UsageErrorsExitTwoWithOneLineThatNamesTheOption) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "--bogus"},
      {{"--listen", "nope"}, "--listen"},
      {{"--max-peers", "0"}, "--max-peers"},
      {{"--request-timeout", "5"}, "--request-timeout"},
      {{"--max-table-bytes", "many"}, "--max-table-bytes"},
      {{"--extension"}, "--extension"},
      {{"stray"}, "stray"},
  };
  for (const auto& [args, named] : cases) {
    SCOPED_TRACE(named);
    auto sim = StartSim(args);
    EXPECT_EQ(sim->Wait(), 2);
    const std::string err = sim->Stderr();
    EXPECT_TRUE(err.starts_with("orvex-sim: ")) << err;
    EXPECT_NE(err.find(named), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("; orvex-sim --help shows the usage\n")) << err;
    EXPECT_EQ(Count(err, "\n"), 1u) << err;
    EXPECT_EQ(sim->Stdout(), "");
  }
}

TEST(OrvexSim, StartsWithTheHostsStartingValuesAndKeepsStdoutEmpty) {
  auto sim = StartSim({});
  ASSERT_TRUE(sim->WaitForStderr("robot: ")) << sim->Stderr();
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);
  const std::string err = sim->Stderr();
  const size_t robot = err.find("robot: ");
  EXPECT_EQ(err.substr(robot, err.find('\n', robot) + 1 - robot), "robot: teleop disabled, no station\n") << err;
  EXPECT_EQ(sim->Stdout(), "");
}

TEST(OrvexSim, RefusesToStartWithAnExtensionThatCannotStart) {
  const fs::path goodFolder = fs::path(kGood).parent_path();
  const std::string goodName = fs::path(kGood).filename();
  const std::string missing = (goodFolder / "liborvex_test_missing.so").string();
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> message;  ///< parts of the error, in order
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
  const InFolder elsewhere(fs::temp_directory_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = StartSim(c.args, c.env);
    EXPECT_EQ(sim->Wait(), 1);
    const std::string err = sim->Stderr();
    size_t at = 0;
    for (const std::string& part : c.message) {
      at = err.find(part, at);
      EXPECT_NE(at, std::string::npos) << "no " << part << " in:\n" << err;
    }
    EXPECT_EQ(Count(err, kGoodInitialized), c.goodInitialized) << err;
    EXPECT_EQ(err.find("robot: "), std::string::npos) << "the robot program started:\n" << err;
    EXPECT_EQ(sim->Stdout(), "");
  }
}

TEST(OrvexSim, InitializesALibraryOnceHoweverOftenItIsNamed) {
  const fs::path folder = fs::path(kGood).parent_path();
  const std::string name = fs::path(kGood).filename();
  const InFolder here(folder);
  auto sim = StartSim({"--extension", name, "--extension", kGood},
                      {{"ORVEX_EXTENSIONS", kGood + ":" + (folder / "." / name).string()}});
  // The extension set the station before the robot program started; the robot's first line shows it.
  ASSERT_TRUE(sim->WaitForStderr("robot: teleop disabled, blue 2\n")) << sim->Stderr();
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);
  const std::string err = sim->Stderr();
  EXPECT_EQ(Count(err, kGoodInitialized), 1u) << err;
  EXPECT_LT(err.find(kGoodInitialized), err.find("robot: ")) << err;
  EXPECT_EQ(sim->Stdout(), "");
}

// The good extension's thread keeps calling the host while the process ends.
TEST(OrvexSim, StopsWithExitCodeZeroOnSigintAndSigterm) {
  for (const auto& [signal, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
    SCOPED_TRACE(name);
    auto sim = StartSim({"--extension", kGood});
    ASSERT_TRUE(sim->WaitForStderr("robot: ")) << sim->Stderr();
    sim->Signal(signal);
    EXPECT_EQ(sim->Wait(), 0) << sim->Stderr();
    const std::string stopping = std::string("orvex-sim: ") + name + " received, stopping\n";
    EXPECT_NE(sim->Stderr().find(stopping), std::string::npos) << sim->Stderr();
    EXPECT_EQ(sim->Stdout(), "");
  }
}

// `orvex-sim 2>&1 | head -n 3`: once the reader is gone every write to stderr fails, and orvex-sim
// carries on regardless (here: to its stop message, then a clean exit, not death by SIGPIPE).
TEST(OrvexSim, KeepsRunningWhenTheReaderOfItsOutputIsGone) {
  auto sim = StartSim({"--extension", kGood}, {}, OutputLimits{.stdoutLines = 0, .stderrLines = 3});
  ASSERT_TRUE(sim->WaitForStderr("robot: ")) << sim->Stderr();
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0) << sim->Stderr();
}

}  // namespace

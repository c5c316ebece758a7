#include <signal.h>

#include "PluginFixture.h"
#include "dsqx/testing/Subprocess.h"

namespace dsqx::testing {
namespace {

struct WrongTypeCase {
  const char* name;
  std::string entry;
  std::shared_ptr<quendle::Value> wrong;
  std::shared_ptr<quendle::Value> valid;  // a write the handler acts on, to show it still works
  friend void PrintTo(const WrongTypeCase& c, std::ostream* os) { PrintCase(c, os); }
};

const WrongTypeCase kWrongTypeCases[] = {
    {"StringToEnabled", kEnabled, Str("yes"), Bool(true)},
    {"DoubleToEnabled", kEnabled, Num(1), Bool(true)},
    {"DoubleToModeButton", kAuto, Num(1), Bool(true)},
    {"StringToEstop", kEstop, Str("stop"), Bool(true)},
    {"BooleanToRate", kTiming, Bool(true), Num(500)},
    {"StringToRate", kTiming, Str("fast"), Num(500)},
    {"BooleanToStation", kStation, Bool(true), Num(2)},
    {"StringToStation", kStation, Str("2"), Num(2)},
    {"DoubleToRed", kRed, Num(0), Bool(false)},
};

class WrongType : public PluginTest, public ::testing::WithParamInterface<WrongTypeCase> {};

// The table refuses such writes from peers unless they ask to retype the entry; the plug-in must cope
// with those that do.
TEST_P(WrongType, IsIgnoredAndTheHandlerKeepsWorking) {
  const WrongTypeCase& c = GetParam();
  Start();
  ::testing::internal::CaptureStderr();
  const size_t flushesBefore = flushes_.Count();
  WriteAndSettle(c.entry, c.wrong, {.retype = true});
  EXPECT_TRUE(HandlerCalls().empty());
  EXPECT_EQ(flushes_.Count(), flushesBefore);
  EXPECT_EQ(*Get(c.entry), *c.wrong) << "the peer's value stays until a valid one arrives";

  WriteAndSettle(c.entry, c.valid, {.retype = true});
  EXPECT_TRUE(!HandlerCalls().empty() || flushes_.Count() > flushesBefore);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a listener threw";
}

INSTANTIATE_TEST_SUITE_P(Plugin, WrongType, ::testing::ValuesIn(kWrongTypeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A process that ends while the loop ticks at 100 Hz and peers write as fast as they can: the
// object's destructor runs under the loop and the listener callbacks.
struct ExitCase {
  const char* name;
  const char* stopTableFirst;  // "1": as orvex-sim does; "0": the dispatcher keeps running into exit
  friend void PrintTo(const ExitCase& c, std::ostream* os) { PrintCase(c, os); }
};

class ExitUnderLoad : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitUnderLoad, NeverCrashesHangsOrReports) {
  for (int run = 0; run < 20; ++run) {
    const std::string runMs = std::to_string(run % 7 * 7);
    dsqx::testing::Subprocess host(
        {DSQX_STRESS_HOST_PATH, "exit-under-load", DSQX_PLUGIN_PATH, runMs, GetParam().stopTableFirst});
    const std::optional<int> code = host.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value()) << "run " << run << " hung\n" << host.Stderr();
    ASSERT_EQ(*code, 0) << "run " << run << "\n" << host.Stderr();
    ASSERT_EQ(host.Stderr(), "") << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(Plugin, ExitUnderLoad,
                         ::testing::Values(ExitCase{"TableStoppedFirst", "1"},
                                           ExitCase{"TableStillRunning", "0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PluginEntryPoint, ReportsALoopThatCannotStart) {
  dsqx::testing::Subprocess host({DSQX_STRESS_HOST_PATH, "no-threads", DSQX_PLUGIN_PATH});
  const std::optional<int> code = host.Wait();
  ASSERT_TRUE(code.has_value());
  if (*code == 77) GTEST_SKIP() << host.Stderr();
  EXPECT_EQ(*code, 1) << "the entry point's result is the exit code\n" << host.Stderr();
  EXPECT_NE(host.Stderr().find("DriverStationQX: setup failed: "), std::string::npos) << host.Stderr();
  EXPECT_EQ(host.Stdout(), "DriverStationQX Initializing.\n");
}

}  // namespace
}  // namespace dsqx::testing

#include <cmath>
#include <limits>
#include <optional>

#include "PluginFixture.h"

namespace dsqx::testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct RateCase {
  const char* name;
  double written;
  std::optional<double> writtenBack;  // what the plug-in rewrites the entry to, if it does
  double rate;                        // the rate the loop then runs at
  bool checkTicks;                    // measure the match-time step (slow for low rates)
  friend void PrintTo(const RateCase& c, std::ostream* os) { PrintCase(c, os); }
};

const RateCase kRateCases[] = {
    {"Zero", 0, 1, 1, true},
    {"Negative", -5, 1, 1, false},
    {"MinusInfinity", -kInf, 1, 1, false},
    {"AboveRange", 250, 100, 100, true},
    {"PlusInfinity", kInf, 100, 100, false},
    {"LowerBound", 1, std::nullopt, 1, false},
    {"UpperBound", 100, std::nullopt, 100, true},
    {"Thirty", 30, std::nullopt, 30, true},
    {"Sixty", 60, std::nullopt, 60, true},
    {"Fractional", 2.5, std::nullopt, 2.5, false},
    {"NotANumberKeepsTheRate", kNaN, 50, 50, true},
};

class RateClamp : public PluginTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateClamp, ClampsWritesBackOnlyWhenClampedAndTicksAtTheRate) {
  const RateCase& c = GetParam();
  Start();
  const size_t flushesBefore = flushes_.Count();
  WriteAndSettle(kTiming, Num(c.written));

  std::vector<double> writtenBack;
  for (const auto& batch : flushes_.Batches(flushesBefore)) {
    for (const Change& e : batch) {
      if (e.name == kTiming) writtenBack.push_back(e.value.GetDouble());
    }
  }
  if (c.writtenBack) {
    EXPECT_EQ(writtenBack, std::vector<double>{*c.writtenBack});
    EXPECT_EQ(*Get(kTiming), *Num(*c.writtenBack));
  } else {
    EXPECT_TRUE(writtenBack.empty());
    EXPECT_EQ(*Get(kTiming), *Num(c.written));
  }
  // The rate handler calls nothing in the host.
  EXPECT_TRUE(HandlerCalls().empty());

  if (!c.checkTicks) return;
  WaitForTicks(2);  // the tick under way may still use the old period
  WriteAndSettle(kEnabled, Bool(true));
  const size_t enabledAt = AfterLastHandlerCall();
  const double dt = 1000.0 / c.rate;
  const std::vector<double> times = WaitForMatchTimes(enabledAt, 3);
  ASSERT_GE(times.size(), 3u);
  EXPECT_EQ(times[0], dt);
  EXPECT_EQ(times[1], dt + dt);
  EXPECT_EQ(times[2], dt + dt + dt);
}

INSTANTIATE_TEST_SUITE_P(Plugin, RateClamp, ::testing::ValuesIn(kRateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PluginTest, RateChangeTakesEffectWhileEnabled) {
  Start();
  WriteAndSettle(kEnabled, Bool(true));
  WriteAndSettle(kTiming, Num(30));
  WaitForTicks(2);
  const size_t mark = dsqx::testing::Calls().size();
  const std::vector<double> times = WaitForMatchTimes(mark, 3);
  ASSERT_GE(times.size(), 3u);
  EXPECT_EQ(times[1], times[0] + 1000.0 / 30);
  EXPECT_EQ(times[2], times[1] + 1000.0 / 30);
}

// Alternating out-of-range and in-range rates, all in the table before the plug-in handles the first:
// a write-back of a clamped rate must not land over a later write. Once handled, the table shows the
// rate the loop runs at.
TEST_F(PluginTest, BurstOfRateWritesSettlesWithTheTableShowingTheLoopsRate) {
  Start();
  WriteAndSettle(kEnabled, Bool(true));
  const struct {
    double first, second, settled;
  } bursts[] = {{250, 50, 50}, {0, 100, 100}, {30, 250, 100}, {-1, 60, 60}};
  for (const auto& b : bursts) {
    SCOPED_TRACE(b.settled);
    WriteBurst(kTiming, b.first, b.second);
    EXPECT_EQ(*Get(kTiming), *Num(b.settled));
    WaitForTicks(2);  // the tick under way may still use the old period
    const std::vector<double> times = WaitForMatchTimes(dsqx::testing::Calls().size(), 2);
    ASSERT_GE(times.size(), 2u);
    EXPECT_DOUBLE_EQ(times[1] - times[0], 1000.0 / b.settled);
  }
}

}  // namespace
}  // namespace dsqx::testing

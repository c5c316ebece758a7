/*
 * Checks which alliance station id reaches the host when peers write the "station" and "red?"
 * entries, and when the table is corrected. Each case starts the plug-in, makes its writes, waits
 * until the dispatcher has handled them, and then compares the host calls, the final entry and the
 * flushed rewrites. The last test queues two writes before either is handled, to show that a stale
 * correction does not overwrite a newer value.
 */
#include <limits>
#include <optional>

#include "PluginFixture.h"

namespace dsqx::testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct AllianceWrite {
  std::string entry;
  std::shared_ptr<quendle::Value> value;
};

struct AllianceCase {
  const char* name;
  std::vector<AllianceWrite> writes;
  // The id is the station cut to a whole number, minus 1, plus 3 for blue: 2.7 on blue gives 2 - 1
  // + 3 = 4.
  std::vector<double> stationIds;       // what the host receives, one per write
  double stationEntry;                  // "station" in the table afterwards
  std::vector<double> writtenBack;      // every rewrite of "station" that was flushed
  friend void PrintTo(const AllianceCase& c, std::ostream* os) { PrintCase(c, os); }
};

// Writes build on the defaults, red and station 1. BlueThreeThenRed sends 1 - 1 + 3 = 3, then 3 -
// 1 + 3 = 5, then 3 - 1 + 0 = 2.
const AllianceCase kAllianceCases[] = {
    {"BlueOne", {{kRed, Bool(false)}}, {3}, 1, {}},
    {"RedTwo", {{kStation, Num(2)}}, {1}, 2, {}},
    {"RedAgainStillSends", {{kRed, Bool(true)}}, {0}, 1, {}},
    {"ZeroIsOne", {{kStation, Num(0)}}, {0}, 1, {1}},
    {"NegativeIsOneForBlue", {{kRed, Bool(false)}, {kStation, Num(-5)}}, {3, 3}, 1, {1}},
    {"MinusInfinityIsOne", {{kStation, Num(-kInf)}}, {0}, 1, {1}},
    {"AboveRangeIsThree", {{kStation, Num(7.5)}}, {2}, 3, {3}},
    {"PlusInfinityIsThreeForBlue", {{kRed, Bool(false)}, {kStation, Num(kInf)}}, {3, 5}, 3, {3}},
    {"BoundsAreNotRewritten", {{kStation, Num(1)}, {kStation, Num(3)}}, {0, 2}, 3, {}},
    {"FractionIsTruncatedForTheHostOnly", {{kStation, Num(2.7)}}, {1}, 2.7, {}},
    {"FractionForBlue", {{kRed, Bool(false)}, {kStation, Num(2.7)}}, {3, 4}, 2.7, {}},
    {"SameNumberSentAgain", {{kStation, Num(2)}, {kStation, Num(2.5)}}, {1, 1}, 2.5, {}},
    {"BlueThreeThenRed", {{kRed, Bool(false)}, {kStation, Num(3)}, {kRed, Bool(true)}}, {3, 5, 2}, 3, {}},
    {"NotANumberKeepsTheStation", {{kStation, Num(2)}, {kStation, Num(kNaN)}}, {1, 1}, 2, {2}},
};

class AllianceMapping : public PluginTest, public ::testing::WithParamInterface<AllianceCase> {};

TEST_P(AllianceMapping, SendsTheStationNumberAndClampsTheEntry) {
  const AllianceCase& c = GetParam();
  Start();
  // Counted after Start, so the flush of the published defaults is not taken for a rewrite.
  const size_t flushesBefore = flushes_.Count();
  for (const AllianceWrite& w : c.writes) Write(w.entry, w.value);
  Settle();

  std::vector<double> ids;
  for (const HostCall& call : HandlerCalls()) {
    EXPECT_EQ(call.function, "SetDriverStationAllianceStationId");  // and no new-data notification
    ids.push_back(call.arg);
  }
  EXPECT_EQ(ids, c.stationIds);
  EXPECT_EQ(*Get(kStation), *Num(c.stationEntry));

  std::vector<double> rewrites;
  for (const auto& batch : flushes_.Batches(flushesBefore)) {
    for (const Change& e : batch) {
      EXPECT_EQ(e.name, kStation) << "only a clamped station is written back";
      rewrites.push_back(e.value.GetDouble());
    }
  }
  EXPECT_EQ(rewrites, c.writtenBack);
}

INSTANTIATE_TEST_SUITE_P(Plugin, AllianceMapping, ::testing::ValuesIn(kAllianceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// As for the rate: a burst of stations, out of range and in range in turn, all in the table before the
// first is handled, settles with the table showing the station the host was sent last.
TEST_F(PluginTest, BurstOfStationWritesSettlesWithTheTableShowingTheHostsStation) {
  Start();
  // For {7, 2} the entry already holds 2 when 7 is handled, so the compare-and-set against 7 fails
  // and 2 stays. For {2, 7} it still holds 7, so 3 replaces it and the host gets id 2.
  const struct {
    double first, second, settled, stationId;
  } bursts[] = {{7, 2, 2, 1}, {0, 3, 3, 2}, {2, 7, 3, 2}, {3, -4, 1, 0}};
  for (const auto& b : bursts) {
    SCOPED_TRACE(b.settled);
    WriteBurst(kStation, b.first, b.second);
    EXPECT_EQ(*Get(kStation), *Num(b.settled));
    const std::vector<HostCall> calls = HandlerCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (HostCall{"SetDriverStationAllianceStationId", b.stationId}));
  }
}

}  // namespace
}  // namespace dsqx::testing

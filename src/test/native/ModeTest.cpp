/*
 * Checks the mode panel's state machine and the match time that depends on it. A table-driven test
 * brings the plug-in into a starting state, sends one event, and compares the host calls and the
 * single flushed panel refresh that follow. Two further tests let the real loop run and read match
 * times from the call log, using positions in that log to separate ticks before an event from
 * those after it.
 */
#include "PluginFixture.h"

namespace dsqx::testing {
namespace {

struct Write_ {
  std::string entry;
  bool value;
};

struct ModeCase {
  const char* name;
  std::vector<Write_> before;  // brings the plug-in into the starting state
  Write_ event;
  // Empty when the event leaves the mode as it was: a button press then refreshes the panel
  // without a host update. Writes to "enabled?" and "estop?" send the full update even if nothing
  // changes.
  std::vector<HostCall> host;  // what the event sends to the host
  bool teleop, autonomous, testMode, enabled;  // the panel the event's refresh flushes
  bool estopEntry;                             // "estop?" is never written back
  friend void PrintTo(const ModeCase& c, std::ostream* os) { PrintCase(c, os); }
};

const std::vector<HostCall> kNoCall;

// In EnableDuringEstopIsRefused the handler turns the written true into false, so the host still
// gets a full update, with enabled 0 and e-stop 1, and the panel shows "enabled?" as false again.
const ModeCase kModeCases[] = {
    {"AutoFromTeleop", {}, {kAuto, true}, ModeUpdate(true, false, false, false),
     false, true, false, false, false},
    {"TestDisablesAnEnabledAuto", {{kAuto, true}, {kEnabled, true}}, {kTest, true},
     ModeUpdate(false, true, false, false), false, false, true, false, false},
    {"SelectedButtonTrueChangesNothing", {{kAuto, true}}, {kAuto, true}, kNoCall,
     false, true, false, false, false},
    {"SelectedButtonFalseIsAnsweredWithTrue", {}, {kTeleop, false}, kNoCall,
     true, false, false, false, false},
    {"OtherButtonFalseChangesNothing", {{kTest, true}, {kEnabled, true}}, {kAuto, false}, kNoCall,
     false, false, true, true, false},
    {"Enable", {}, {kEnabled, true}, ModeUpdate(false, false, true, false),
     true, false, false, true, false},
    {"EnableKeepsTheMode", {{kAuto, true}}, {kEnabled, true}, ModeUpdate(true, false, true, false),
     false, true, false, true, false},
    {"DisableWhileDisabledStillUpdatesTheHost", {}, {kEnabled, false},
     ModeUpdate(false, false, false, false), true, false, false, false, false},
    {"EnableDuringEstopIsRefused", {{kEstop, true}}, {kEnabled, true},
     ModeUpdate(false, false, false, true), true, false, false, false, true},
    {"EstopDisables", {{kEnabled, true}}, {kEstop, true}, ModeUpdate(false, false, false, true),
     true, false, false, false, true},
    {"EstopKeepsTheMode", {{kTest, true}}, {kEstop, true}, ModeUpdate(false, true, false, true),
     false, false, true, false, true},
    {"ClearingTheEstopDoesNotEnable", {{kEnabled, true}, {kEstop, true}}, {kEstop, false},
     ModeUpdate(false, false, false, false), true, false, false, false, false},
    {"EnableAfterClearingTheEstop", {{kEstop, true}, {kEnabled, true}, {kEstop, false}},
     {kEnabled, true}, ModeUpdate(false, false, true, false), true, false, false, true, false},
};

class ModeTransition : public PluginTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTransition, SendsTheHostUpdateAndRefreshesThePanel) {
  const ModeCase& c = GetParam();
  Start();
  for (const Write_& w : c.before) Write(w.entry, Bool(w.value));
  // The setup writes must be fully handled before the two counts are taken, or their calls and
  // flushes would be credited to the event.
  Settle();
  const size_t callsBefore = HandlerCalls().size();
  const size_t flushesBefore = flushes_.Count();

  WriteAndSettle(c.event.entry, Bool(c.event.value));

  const std::vector<HostCall> calls = HandlerCalls();
  // The log is append-only within the test, so skipping the first callsBefore entries leaves just
  // what the event caused.
  EXPECT_EQ(std::vector<HostCall>(calls.begin() + std::ptrdiff_t(callsBefore), calls.end()), c.host);

  // The refresh writes the four panel entries in order, then flushes them together.
  const auto batches = flushes_.Batches(flushesBefore);
  ASSERT_EQ(batches.size(), 1u);
  // Kept as an ordered list, because the comparison covers the order of the writes as well as
  // their values. All four entries are expected, including those whose value did not change.
  std::vector<std::pair<std::string, bool>> panel;
  for (const Change& e : batches[0]) panel.emplace_back(e.name, e.value.GetBoolean());
  const std::vector<std::pair<std::string, bool>> expected = {
      {kTeleop, c.teleop}, {kAuto, c.autonomous}, {kTest, c.testMode}, {kEnabled, c.enabled}};
  EXPECT_EQ(panel, expected);
  EXPECT_EQ(*Get(kEstop), *Bool(c.estopEntry));
}

INSTANTIATE_TEST_SUITE_P(Plugin, ModeTransition, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PluginTest, MatchTimeGrowsByOnePeriodPerTickFromEnabling) {
  Start();
  WriteAndSettle(kEnabled, Bool(true));
  // The mark is the end of the enabling update, not the current log size: the loop may already
  // have sent 20 by now, and a later mark would miss it.
  const size_t enabledAt = AfterLastHandlerCall();
  const std::vector<double> times = WaitForMatchTimes(enabledAt, 3);
  ASSERT_GE(times.size(), 3u);
  // At the default 50 Hz a period is 1000 / 50 = 20 ms. The loop adds this computed period rather
  // than measured time, so the values can be compared exactly, however late a tick runs.
  EXPECT_EQ(std::vector<double>(times.begin(), times.begin() + 3), (std::vector<double>{20, 40, 60}));

  // Each enabled tick sends the match time, then the notification (the log may end between the two).
  const std::vector<HostCall> loop = LoopCalls();
  for (size_t i = 0; i + 1 < loop.size(); ++i) {
    if (loop[i].function == "SetDriverStationMatchTime") {
      EXPECT_EQ(loop[i + 1].function, "NotifyDriverStationNewData");
    }
  }
}

TEST_F(PluginTest, MatchTimeResetsOnlyOnTheRisingEdgeOfEnabling) {
  Start();
  WriteAndSettle(kEnabled, Bool(true));
  size_t mark = dsqx::testing::Calls().size();
  ASSERT_GE(WaitForMatchTimes(mark, 2).size(), 2u);

  // Enabling while enabled is no rising edge: the time keeps growing.
  const double beforeSecondEnable = MatchTimesSince(mark).back();
  WriteAndSettle(kEnabled, Bool(true));
  mark = dsqx::testing::Calls().size();
  const std::vector<double> after = WaitForMatchTimes(mark, 1);
  ASSERT_FALSE(after.empty());
  // At least two enabled ticks came before, so the earlier time is 40 or more. A reset would
  // restart the count at 20.
  EXPECT_GT(after.front(), beforeSecondEnable);

  // Disabled: the loop sends no match time (after the tick that may have been under way).
  WriteAndSettle(kEnabled, Bool(false));
  WaitForTicks(1);
  mark = dsqx::testing::Calls().size();
  // Waiting for three more ticks shows that the loop is still running, so an empty list means it
  // skipped the match time, not that it stood still.
  WaitForTicks(3);
  EXPECT_TRUE(MatchTimesSince(mark).empty());

  // A mode change disables, so enabling again is a rising edge and starts from zero.
  WriteAndSettle(kEnabled, Bool(true));
  WriteAndSettle(kAuto, Bool(true));
  WriteAndSettle(kEnabled, Bool(true));
  // Starts after the last enabling update, which has already reset the time to zero, so the first
  // tick found must be 20.
  mark = AfterLastHandlerCall();
  const std::vector<double> times = WaitForMatchTimes(mark, 2);
  ASSERT_GE(times.size(), 2u);
  EXPECT_EQ(times[0], 20);
  EXPECT_EQ(times[1], 40);
}

}  // namespace
}  // namespace dsqx::testing

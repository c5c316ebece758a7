/*
 * Runs the real plug-in against a table instance and a log of host calls, and gives tests the
 * means to wait instead of guessing at timing. SetUp loads the plug-in and learns the dispatcher's
 * thread, and Start runs its entry point. Peer writes then travel through the dispatcher to the
 * listeners, while the loop ticks on its own thread. The thread recorded with each call tells the
 * two sources apart. A listener on a test entry can park the dispatcher, so that several writes
 * pile up unhandled.
 */
#include "PluginFixture.h"

#include "ExtensionLoader.h"

namespace dsqx::testing {
namespace {

const std::string kHold = "/test/hold";
using dsqx::testing::kDeadline;

}  // namespace

// Lists the calls in the order DoModeUpdate makes them, with flags as 0 or 1. The notification
// comes last, once all the state is set.
std::vector<HostCall> ModeUpdate(bool autonomous, bool test, bool enabled, bool estop) {
  return {
      {"SetDriverStationAutonomous", double(autonomous)},
      {"SetDriverStationTest", double(test)},
      {"SetDriverStationEnabled", double(enabled)},
      {"SetDriverStationEStop", double(estop)},
      {"SetDriverStationFmsAttached", 0},
      {"SetDriverStationDsAttached", 1},
      {"NotifyDriverStationNewData", 0},
  };
}

void PluginTest::SetUp() {
  // Listens for creation as well as update, since the first hold may create the entry and later
  // ones rewrite it.
  instance_.GetEntry(kHold).AddListener(
      [this](const quendle::EntryNotification&) {
        std::unique_lock lock(holdMutex_);
        held_ = true;
        holdChanged_.notify_all();
        // The wait gives up holdMutex_ while the dispatcher is parked, which lets
        // ReleaseDispatcher take it and clear holding_.
        holdChanged_.wait(lock, [&] { return !holding_; });
        held_ = false;
      },
      QX_NOTIFY_NEW | QX_NOTIFY_UPDATE);
  const orvex::sim::OpenedExtension plugin = orvex::sim::OpenExtension(DSQX_PLUGIN_PATH);
  ASSERT_EQ(plugin.error, "");
  init_ = plugin.init;
  // Learn the dispatcher's thread before the plug-in runs anything on it.
  ASSERT_TRUE(dsqx::testing::Drain(instance_, &dispatcher_));
}

void PluginTest::TearDown() {
  // A test that stopped early may have left the dispatcher parked in the callback, so it is let go
  // before the instance stops.
  ReleaseDispatcher();
  // The plug-in stays loaded, as in the host; the instance stops so no callback outlives the test.
  instance_.Stop();
}

// Without a loaded entry point the result is -1, distinct from the plug-in's own 0 and 1.
int32_t PluginTest::CallEntryPoint() { return init_ ? init_() : -1; }

void PluginTest::Start() {
  ASSERT_EQ(CallEntryPoint(), 0);
  WaitForTicks(1);
}

void PluginTest::Write(const std::string& name, std::shared_ptr<quendle::Value> value, quendle::PeerWriteOptions options) {
  quendle::PeerWriteResult result = quendle::PeerWrite(instance_, name, std::move(value), options);
  ASSERT_TRUE(result.ok()) << name << ": " << result.message;
}

void PluginTest::Settle() { ASSERT_TRUE(dsqx::testing::Drain(instance_)); }

void PluginTest::WriteAndSettle(const std::string& name, std::shared_ptr<quendle::Value> value,
                                quendle::PeerWriteOptions options) {
  Write(name, std::move(value), options);
  Settle();
}

void PluginTest::HoldDispatcher() {
  {
    std::lock_guard lock(holdMutex_);
    // Set before the write below. Otherwise the callback could find holding_ false and return
    // without parking.
    holding_ = true;
  }
  Write(kHold, Bool(true));
  std::unique_lock lock(holdMutex_);
  ASSERT_TRUE(holdChanged_.wait_for(lock, kDeadline, [&] { return held_; })) << "the dispatcher did not reach our hold";
}

void PluginTest::ReleaseDispatcher() {
  std::lock_guard lock(holdMutex_);
  holding_ = false;
  holdChanged_.notify_all();
}

void PluginTest::WriteBurst(const std::string& name, double first, double second, int count) {
  HoldDispatcher();
  // While the dispatcher is parked, each write reaches the table but no listener runs, so the
  // entry holds `second` by the time the first notification is handled.
  for (int i = 0; i < count; ++i) {
    Write(name, Num(first));
    Write(name, Num(second));
  }
  ReleaseDispatcher();
  // Also lets the hold callback return and clear held_, so a following HoldDispatcher cannot
  // mistake the old hold for its own.
  Settle();
}

std::vector<HostCall> PluginTest::HandlerCalls() const {
  std::vector<HostCall> calls;
  for (const HostCall& call : dsqx::testing::Calls()) {
    if (call.thread == dispatcher_) calls.push_back(call);
  }
  return calls;
}

std::vector<HostCall> PluginTest::LoopCalls() const {
  std::vector<HostCall> calls;
  for (const HostCall& call : dsqx::testing::Calls()) {
    if (call.thread != dispatcher_) calls.push_back(call);
  }
  return calls;
}

size_t PluginTest::AfterLastHandlerCall() const {
  const std::vector<HostCall> calls = dsqx::testing::Calls();
  // Returns the index just past the last dispatcher call: if those are at 4 and 7, the result is
  // 8. With none it is 0, the whole log.
  for (size_t i = calls.size(); i > 0; --i) {
    if (calls[i - 1].thread == dispatcher_) return i;
  }
  return 0;
}

std::vector<double> PluginTest::MatchTimesSince(size_t from) const {
  return MatchTimes(dsqx::testing::Calls(), from);
}

std::vector<double> PluginTest::WaitForMatchTimes(size_t from, size_t count,
                                                  std::chrono::milliseconds timeout) {
  std::vector<double> times;
  EXPECT_TRUE(dsqx::testing::WaitForCalls(
      [&](const std::vector<HostCall>& calls) {
        // Rebuilt at each check, so the returned list is the one that met the count, or what had
        // arrived when the time ran out.
        times = MatchTimes(calls, from);
        return times.size() >= count;
      },
      timeout))
      << "the loop sent " << times.size() << " match times, not " << count;
  return times;
}

std::vector<double> PluginTest::MatchTimes(const std::vector<HostCall>& calls, size_t from) {
  std::vector<double> times;
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i].function == "SetDriverStationMatchTime") times.push_back(calls[i].arg);
  }
  return times;
}

void PluginTest::WaitForTicks(int count) {
  auto ticks = [this](const std::vector<HostCall>& calls) {
    int n = 0;
    for (const HostCall& call : calls) {
      // The thread check matters because mode updates send the same notification from the
      // dispatcher, and those are not ticks.
      n += call.thread != dispatcher_ && call.function == "NotifyDriverStationNewData";
    }
    return n;
  };
  // The target is relative to the ticks already logged: with 5 there and a count of 3, it waits
  // for 8.
  const int target = ticks(dsqx::testing::Calls()) + count;
  ASSERT_TRUE(dsqx::testing::WaitForCalls(
      [&](const std::vector<HostCall>& calls) { return ticks(calls) >= target; }, kDeadline))
      << "the loop did not tick";
}

std::shared_ptr<quendle::Value> PluginTest::Get(const std::string& name) const {
  return instance_.GetEntry(name).GetValue();
}

}  // namespace dsqx::testing

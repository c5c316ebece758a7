#include "PluginFixture.h"

#include <dlfcn.h>

#include <ostream>

#include "orvex/Extension.h"

namespace qx {
void PrintTo(const Value& value, std::ostream* os) {
  *os << TypeName(value.type()) << ' ';
  if (value.IsBoolean()) *os << (value.GetBoolean() ? "true" : "false");
  if (value.IsDouble()) *os << value.GetDouble();
  if (value.IsString()) *os << '"' << value.GetString() << '"';
}
}  // namespace qx

namespace dsqx_test {
namespace {

const std::string kMarker = "/test/marker";
const std::string kHold = "/test/hold";
constexpr auto kDeadline = std::chrono::seconds(10);

}  // namespace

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

void FlushLog::OnFlush(const std::vector<qx::EntryInfo>& changes) {
  std::lock_guard lock(mutex_);
  batches_.push_back(changes);
}

std::vector<std::vector<qx::EntryInfo>> FlushLog::Batches() const { return BatchesSince(0); }

std::vector<std::vector<qx::EntryInfo>> FlushLog::BatchesSince(size_t from) const {
  std::lock_guard lock(mutex_);
  if (from >= batches_.size()) return {};
  return {batches_.begin() + static_cast<std::ptrdiff_t>(from), batches_.end()};
}

size_t FlushLog::Count() const {
  std::lock_guard lock(mutex_);
  return batches_.size();
}

void PluginTest::SetUp() {
  instance_ = qx::QuendleInstance::GetDefault();
  qx::AddFlushReceiver(instance_, &flushes_);
  instance_.GetEntry(kMarker).AddListener(
      [this](const qx::EntryNotification&) {
        {
          std::lock_guard lock(markerMutex_);
          ++markersSeen_;
          markerThread_ = std::this_thread::get_id();
        }
        markerSeen_.notify_all();
      },
      QX_NOTIFY_NEW | QX_NOTIFY_UPDATE);
  instance_.GetEntry(kHold).AddListener(
      [this](const qx::EntryNotification&) {
        std::unique_lock lock(holdMutex_);
        held_ = true;
        holdChanged_.notify_all();
        holdChanged_.wait(lock, [&] { return !holding_; });
        held_ = false;
      },
      QX_NOTIFY_NEW | QX_NOTIFY_UPDATE);
  plugin_ = dlopen(DSQX_PLUGIN_PATH, RTLD_NOW);
  ASSERT_NE(plugin_, nullptr) << dlerror();
  // Learn the dispatcher's thread before the plug-in runs anything on it.
  Settle();
  std::lock_guard lock(markerMutex_);
  dispatcher_ = markerThread_;
}

void PluginTest::TearDown() {
  ReleaseDispatcher();
  // The plug-in stays loaded, as in the host; the instance stops so no callback outlives the test.
  instance_.Stop();
  qx::RemoveFlushReceiver(instance_, &flushes_);
}

int32_t PluginTest::CallEntryPoint() {
  auto init = reinterpret_cast<ORVEX_InitExtensionFn>(dlsym(plugin_, ORVEX_INIT_EXTENSION_SYMBOL));
  EXPECT_NE(init, nullptr) << dlerror();
  return init ? init() : -1;
}

void PluginTest::Start() {
  ASSERT_EQ(CallEntryPoint(), 0);
  WaitForTicks(1);
}

void PluginTest::Write(const std::string& name, std::shared_ptr<qx::Value> value, qx::PeerWriteOptions options) {
  qx::PeerWriteResult result = qx::PeerWrite(instance_, name, std::move(value), options);
  ASSERT_TRUE(result.ok()) << name << ": " << result.message;
}

void PluginTest::Settle() {
  const int target = ++markersSent_;
  Write(kMarker, Num(target));
  std::unique_lock lock(markerMutex_);
  ASSERT_TRUE(markerSeen_.wait_for(lock, kDeadline, [&] { return markersSeen_ >= target; }))
      << "the dispatcher did not reach our marker";
}

void PluginTest::WriteAndSettle(const std::string& name, std::shared_ptr<qx::Value> value,
                                qx::PeerWriteOptions options) {
  Write(name, std::move(value), options);
  Settle();
}

void PluginTest::HoldDispatcher() {
  {
    std::lock_guard lock(holdMutex_);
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
  for (int i = 0; i < count; ++i) {
    Write(name, Num(first));
    Write(name, Num(second));
  }
  ReleaseDispatcher();
  Settle();
}

std::vector<HostCall> PluginTest::HandlerCalls() const {
  std::vector<HostCall> calls;
  for (const HostCall& call : orvex::testing::Calls()) {
    if (call.thread == dispatcher_) calls.push_back(call);
  }
  return calls;
}

std::vector<HostCall> PluginTest::LoopCalls() const {
  std::vector<HostCall> calls;
  for (const HostCall& call : orvex::testing::Calls()) {
    if (call.thread != dispatcher_) calls.push_back(call);
  }
  return calls;
}

size_t PluginTest::AfterLastHandlerCall() const {
  const std::vector<HostCall> calls = orvex::testing::Calls();
  for (size_t i = calls.size(); i > 0; --i) {
    if (calls[i - 1].thread == dispatcher_) return i;
  }
  return 0;
}

std::vector<double> PluginTest::MatchTimesSince(size_t from) const {
  return MatchTimes(orvex::testing::Calls(), from);
}

std::vector<double> PluginTest::WaitForMatchTimes(size_t from, size_t count,
                                                  std::chrono::milliseconds timeout) {
  std::vector<double> times;
  EXPECT_TRUE(orvex::testing::WaitForCalls(
      [&](const std::vector<HostCall>& calls) {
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
      n += call.thread != dispatcher_ && call.function == "NotifyDriverStationNewData";
    }
    return n;
  };
  const int target = ticks(orvex::testing::Calls()) + count;
  ASSERT_TRUE(orvex::testing::WaitForCalls(
      [&](const std::vector<HostCall>& calls) { return ticks(calls) >= target; }, kDeadline))
      << "the loop did not tick";
}

std::shared_ptr<qx::Value> PluginTest::Get(const std::string& name) const {
  return instance_.GetEntry(name).GetValue();
}

}  // namespace dsqx_test

// The test host for libdsqx.so: loads the real plug-in with dlopen, as orvex-sim does, into a process
// with the real table library and a recording stand-in for the host's driver-station functions.
// Tests act as peers through qx::PeerWrite and read the host's call log, the table and every flush.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvex/testing/CallLog.h"
#include "quendle/Peer.h"
#include "quendle/Quendle.h"

namespace qx {
void PrintTo(const Value& value, std::ostream* os);
}  // namespace qx

namespace dsqx_test {

using orvex::testing::HostCall;

inline const std::string kTiming = "/sim/DS_CONTROL/timing_hz";
inline const std::string kTeleop = "/sim/DS_CONTROL/mode/teleop?";
inline const std::string kAuto = "/sim/DS_CONTROL/mode/auto?";
inline const std::string kTest = "/sim/DS_CONTROL/mode/test?";
inline const std::string kEnabled = "/sim/DS_CONTROL/mode/enabled?";
inline const std::string kEstop = "/sim/DS_CONTROL/mode/estop?";
inline const std::string kStation = "/sim/DS_CONTROL/alliance/station";
inline const std::string kRed = "/sim/DS_CONTROL/alliance/red?";

inline std::shared_ptr<qx::Value> Bool(bool v) { return qx::Value::MakeBoolean(v); }
inline std::shared_ptr<qx::Value> Num(double v) { return qx::Value::MakeDouble(v); }
inline std::shared_ptr<qx::Value> Str(std::string v) { return qx::Value::MakeString(std::move(v)); }

/// Parameterized cases print as their name.
template <typename Case>
void PrintCase(const Case& c, std::ostream* os) {
  *os << c.name;
}

/// The host calls DoModeUpdate makes, in order, for the given flags.
std::vector<HostCall> ModeUpdate(bool autonomous, bool test, bool enabled, bool estop);

/// Every batch that a flush delivered, in order.
class FlushLog : public qx::FlushReceiver {
 public:
  void OnFlush(const std::vector<qx::EntryInfo>& changes) override;
  std::vector<std::vector<qx::EntryInfo>> Batches() const;
  /// The batches delivered after the first `from`.
  std::vector<std::vector<qx::EntryInfo>> BatchesSince(size_t from) const;
  size_t Count() const;

 private:
  mutable std::mutex mutex_;  // guards batches_
  std::vector<std::vector<qx::EntryInfo>> batches_;
};

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Calls the plug-in's entry point and returns its result.
  int32_t CallEntryPoint();
  /// Calls the entry point, expects 0, and waits until the loop has ticked once.
  void Start();

  /// A peer's write; fails the test if the library refuses it. A value of another type than the
  /// entry's needs `{.retype = true}`.
  void Write(const std::string& name, std::shared_ptr<qx::Value> value, qx::PeerWriteOptions options = {});
  /// Waits until every notification queued so far has been handled: the dispatcher runs callbacks
  /// in order, so once our own marker's callback has run, so have the plug-in's before it.
  void Settle();
  /// Writes, then settles.
  void WriteAndSettle(const std::string& name, std::shared_ptr<qx::Value> value, qx::PeerWriteOptions options = {});
  /// Writes `first` and `second` to `name` in turn, `count` times each, with the dispatcher held so
  /// that all of them land in the table before the plug-in handles the first; then settles.
  void WriteBurst(const std::string& name, double first, double second, int count = 100);

  /// Calls made by the plug-in's handlers (on the dispatcher thread), and by anyone else.
  std::vector<HostCall> HandlerCalls() const;
  std::vector<HostCall> LoopCalls() const;
  /// The position in the call log just after the handlers' last call.
  size_t AfterLastHandlerCall() const;
  /// The values of the match-time calls in `calls` after its first `from`.
  static std::vector<double> MatchTimes(const std::vector<HostCall>& calls, size_t from);
  std::vector<double> MatchTimesSince(size_t from) const;
  /// Waits until the log holds `count` match-time calls after its first `from`, and returns them.
  std::vector<double> WaitForMatchTimes(size_t from, size_t count,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Waits until the loop has made `count` more new-data notifications.
  void WaitForTicks(int count);

  std::shared_ptr<qx::Value> Get(const std::string& name) const;

  qx::QuendleInstance instance_;
  FlushLog flushes_;
  void* plugin_ = nullptr;

 private:
  std::thread::id dispatcher_;  // set in SetUp, before the plug-in is started; read-only afterwards
  std::mutex markerMutex_;      // guards markersSeen_, markerThread_
  std::condition_variable markerSeen_;
  int markersSeen_ = 0;
  std::thread::id markerThread_;
  int markersSent_ = 0;
  // Park the dispatcher in a callback of ours until released (or the test's end).
  void HoldDispatcher();
  void ReleaseDispatcher();
  std::mutex holdMutex_;  // guards held_, holding_
  std::condition_variable holdChanged_;
  bool held_ = false;     // our callback waits on the dispatcher
  bool holding_ = false;  // it is to keep waiting
};

}  // namespace dsqx_test

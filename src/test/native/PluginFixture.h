// The test host for libdsqx.so: loads the real plug-in as orvex-sim does (orvex::sim::OpenExtension)
// into a process with the real table library and the recording host (dsqx/testing/RecordingHost.h).
// Tests act as peers through quendle::PeerWrite and read the host's call log, the table and every flush.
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

#include "dsqx/testing/RecordingHost.h"
#include "dsqx/testing/TableWatch.h"
#include "orvex/Extension.h"
#include "quendle/Peer.h"
#include "quendle/Quendle.h"

namespace dsqx::testing {

using dsqx::testing::Change;
using dsqx::testing::HostCall;

inline const std::string kTiming = "/sim/DS_CONTROL/timing_hz";
inline const std::string kTeleop = "/sim/DS_CONTROL/mode/teleop?";
inline const std::string kAuto = "/sim/DS_CONTROL/mode/auto?";
inline const std::string kTest = "/sim/DS_CONTROL/mode/test?";
inline const std::string kEnabled = "/sim/DS_CONTROL/mode/enabled?";
inline const std::string kEstop = "/sim/DS_CONTROL/mode/estop?";
inline const std::string kStation = "/sim/DS_CONTROL/alliance/station";
inline const std::string kRed = "/sim/DS_CONTROL/alliance/red?";

inline std::shared_ptr<quendle::Value> Bool(bool v) { return quendle::Value::MakeBoolean(v); }
inline std::shared_ptr<quendle::Value> Num(double v) { return quendle::Value::MakeDouble(v); }
inline std::shared_ptr<quendle::Value> Str(std::string v) { return quendle::Value::MakeString(std::move(v)); }

/// Parameterized cases print as their name.
template <typename Case>
void PrintCase(const Case& c, std::ostream* os) {
  *os << c.name;
}

/// The host calls DoModeUpdate makes, in order, for the given flags.
std::vector<HostCall> ModeUpdate(bool autonomous, bool test, bool enabled, bool estop);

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
  void Write(const std::string& name, std::shared_ptr<quendle::Value> value, quendle::PeerWriteOptions options = {});
  /// Waits until every notification queued so far has been handled (dsqx::testing::Drain).
  void Settle();
  /// Writes, then settles.
  void WriteAndSettle(const std::string& name, std::shared_ptr<quendle::Value> value, quendle::PeerWriteOptions options = {});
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

  std::shared_ptr<quendle::Value> Get(const std::string& name) const;

  quendle::QuendleInstance instance_ = quendle::QuendleInstance::GetDefault();
  dsqx::testing::FlushRecorder flushes_{instance_};

 private:
  ORVEX_InitExtensionFn init_ = nullptr;
  std::thread::id dispatcher_;  // set in SetUp, before the plug-in is started; read-only afterwards
  // Park the dispatcher in a callback of ours until released (or the test's end).
  void HoldDispatcher();
  void ReleaseDispatcher();
  std::mutex holdMutex_;  // guards held_, holding_
  std::condition_variable holdChanged_;
  bool held_ = false;     // our callback waits on the dispatcher
  bool holding_ = false;  // it is to keep waiting
};

}  // namespace dsqx::testing

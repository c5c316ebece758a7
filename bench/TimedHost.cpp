/*
 * Stands in for the driver-station side of the host: a plug-in is opened and initialised here, and
 * its calls to two of the setters leave a time, a value and a count in atomics that a benchmark
 * can poll from another thread. The other setters exist so that the plug-in's symbols resolve.
 */
#include "TimedHost.h"

#include <chrono>
#include <limits>

#include "ExtensionLoader.h"
#include "orvex/DriverStation.h"

namespace bench_host {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<int64_t> enabledAt{0};
std::atomic<int> enabledValue{-1};
std::atomic<uint64_t> enabledCalls{0};
std::atomic<int64_t> axesAt{0};
// NaN compares unequal to every number, so a wait for a given axis value cannot end before the
// first call.
std::atomic<float> axesFirst{std::numeric_limits<float>::quiet_NaN()};
std::atomic<uint64_t> axesCalls{0};

std::string StartPlugin(const char* path) {
  const orvex::sim::OpenedExtension plugin = orvex::sim::OpenExtension(path);
  if (!plugin.error.empty()) return plugin.error;
  return plugin.init() == 0 ? std::string() : std::string(path) + ": " ORVEX_INIT_EXTENSION_SYMBOL " failed";
}

}  // namespace bench_host

extern "C" {
ORVEX_API void ORVEX_SetDriverStationAutonomous(ORVEX_Bool) {}
ORVEX_API void ORVEX_SetDriverStationTest(ORVEX_Bool) {}
ORVEX_API void ORVEX_SetDriverStationEnabled(ORVEX_Bool enabled) {
  // The count goes up last, so a thread that sees it rise finds a time and value at least as new
  // as that call's.
  bench_host::enabledAt.store(bench_host::NowNs());
  bench_host::enabledValue.store(enabled);
  bench_host::enabledCalls.fetch_add(1);
}
ORVEX_API void ORVEX_SetDriverStationEStop(ORVEX_Bool) {}
ORVEX_API void ORVEX_SetDriverStationFmsAttached(ORVEX_Bool) {}
ORVEX_API void ORVEX_SetDriverStationDsAttached(ORVEX_Bool) {}
ORVEX_API void ORVEX_SetDriverStationAllianceStationId(HAL_AllianceStationID) {}
ORVEX_API void ORVEX_SetDriverStationMatchTime(double) {}
ORVEX_API void ORVEX_SetJoystickAxes(int32_t joystick, const float* axes, int32_t count) {
  if (joystick != 0) return;
  bench_host::axesAt.store(bench_host::NowNs());
  // A null or empty array is recorded as 0, which still differs from the initial NaN.
  bench_host::axesFirst.store(axes && count > 0 ? axes[0] : 0.0f);
  bench_host::axesCalls.fetch_add(1);
}
ORVEX_API void ORVEX_SetJoystickButtons(int32_t, uint32_t, int32_t) {}
ORVEX_API void ORVEX_SetJoystickPOVs(int32_t, const int16_t*, int32_t) {}
ORVEX_API void ORVEX_NotifyDriverStationNewData(void) {}
}

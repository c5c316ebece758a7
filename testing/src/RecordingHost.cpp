/*
 * Defines driver-station functions that only record: each logs its name, arguments and calling
 * thread. The log is one process-wide object behind a mutex, so calls may arrive on several
 * threads. A test can clear it, run the code under test, block in WaitForCalls until a condition
 * over the log holds, then take a copy with Calls.
 */
#include "dsqx/testing/RecordingHost.h"

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <sstream>

#include "orvex/DriverStation.h"

namespace dsqx::testing {
namespace {

// Never destroyed: an extension's detached thread may still call in while the process exits.
struct Log {
  std::mutex mutex;  // guards calls
  std::condition_variable changed;
  std::vector<HostCall> calls;
};

Log& TheLog() {
  static Log* log = new Log;
  return *log;
}

// Arguments are widened to double, so compare a recorded axis with a float: 0.1f is stored as
// about 0.1000000015, not 0.1.
void Record(const char* function, double arg, std::vector<double> values = {}) {
  Log& log = TheLog();
  {
    std::lock_guard lock(log.mutex);
    log.calls.push_back(HostCall{function, arg, std::move(values), std::this_thread::get_id()});
  }
  log.changed.notify_all();
}

}  // namespace

std::vector<HostCall> Calls() {
  Log& log = TheLog();
  std::lock_guard lock(log.mutex);
  return log.calls;
}

void ClearCalls() {
  Log& log = TheLog();
  std::lock_guard lock(log.mutex);
  log.calls.clear();
}

// The predicate runs once before waiting and again after each wake-up, with the mutex held. It
// must look only at the vector it is given: calling Calls or ClearCalls from it would lock the
// same mutex twice. False means the timeout passed with the predicate still unmet.
bool WaitForCalls(const std::function<bool(const std::vector<HostCall>&)>& ready,
                  std::chrono::milliseconds timeout) {
  Log& log = TheLog();
  std::unique_lock lock(log.mutex);
  return log.changed.wait_for(lock, timeout, [&] { return ready(log.calls); });
}

std::string ToString(const HostCall& call) {
  std::ostringstream out;
  out << call.function << '(';
  if (call.function != "NotifyDriverStationNewData") out << call.arg;
  if (call.function.starts_with("SetJoystick")) {
    out << ", [";
    for (std::size_t i = 0; i < call.values.size(); ++i) out << (i ? ", " : "") << call.values[i];
    out << ']';
  }
  out << ')';
  return out.str();
}

void PrintTo(const HostCall& call, std::ostream* os) { *os << ToString(call); }

}  // namespace dsqx::testing

using dsqx::testing::Record;


extern "C" {
ORVEX_API void ORVEX_SetDriverStationAutonomous(ORVEX_Bool v) { Record("SetDriverStationAutonomous", v); }
ORVEX_API void ORVEX_SetDriverStationTest(ORVEX_Bool v) { Record("SetDriverStationTest", v); }
ORVEX_API void ORVEX_SetDriverStationEnabled(ORVEX_Bool v) { Record("SetDriverStationEnabled", v); }
ORVEX_API void ORVEX_SetDriverStationEStop(ORVEX_Bool v) { Record("SetDriverStationEStop", v); }
ORVEX_API void ORVEX_SetDriverStationFmsAttached(ORVEX_Bool v) { Record("SetDriverStationFmsAttached", v); }
ORVEX_API void ORVEX_SetDriverStationDsAttached(ORVEX_Bool v) { Record("SetDriverStationDsAttached", v); }
ORVEX_API void ORVEX_SetDriverStationAllianceStationId(HAL_AllianceStationID v) {
  Record("SetDriverStationAllianceStationId", v);
}
ORVEX_API void ORVEX_SetDriverStationMatchTime(double v) { Record("SetDriverStationMatchTime", v); }
ORVEX_API void ORVEX_SetJoystickAxes(int32_t joystick, const float* axes, int32_t count) {
  // A null pointer or a count of zero or less is recorded as an empty list.
  Record("SetJoystickAxes", joystick, axes && count > 0 ? std::vector<double>(axes, axes + count) : std::vector<double>{});
}
ORVEX_API void ORVEX_SetJoystickButtons(int32_t joystick, uint32_t buttons, int32_t count) {
  std::vector<double> pressed;
  // Lowest bit first: buttons 5 with count 4 records 1, 0, 1, 0. The loop stops at 32 because
  // shifting a 32-bit value further is undefined.
  for (int32_t i = 0; i < count && i < 32; ++i) pressed.push_back((buttons >> i) & 1u);
  Record("SetJoystickButtons", joystick, std::move(pressed));
}
ORVEX_API void ORVEX_SetJoystickPOVs(int32_t joystick, const int16_t* povs, int32_t count) {
  Record("SetJoystickPOVs", joystick, povs && count > 0 ? std::vector<double>(povs, povs + count) : std::vector<double>{});
}
ORVEX_API void ORVEX_NotifyDriverStationNewData(void) { Record("NotifyDriverStationNewData", 0); }
}

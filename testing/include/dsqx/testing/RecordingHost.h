// A recording stand-in for the host's driver-station functions, for tests of extensions.
//
// A test executable that links dsqx_testing::recording_host (and not liborvex) and exports its symbols
// (ENABLE_EXPORTS) defines the twelve ORVEX_ functions itself; an extension loaded with dlopen binds to
// them. Every call is appended to one process-wide log, in the order the calls were made, from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace dsqx::testing {

/// One call: the function's name without the "ORVEX_" prefix ("SetDriverStationEnabled",
/// "NotifyDriverStationNewData", ...) and its argument (booleans and station ids as numbers; 0 for
/// NotifyDriverStationNewData, which has none). A joystick setter's argument is the joystick, and
/// `values` what it was given: the `count` axes or POVs, or for the buttons each of the `count` buttons
/// as 1 or 0 (pressed or not), button 1 first.
struct HostCall {
  HostCall() = default;
  HostCall(std::string function, double arg, std::vector<double> values = {}, std::thread::id thread = {})
      : function(std::move(function)), arg(arg), values(std::move(values)), thread(thread) {}

  std::string function;
  double arg = 0;
  std::vector<double> values;
  std::thread::id thread;  ///< the calling thread; not compared
  bool operator==(const HostCall& other) const {
    return function == other.function && arg == other.arg && values == other.values;
  }
};

std::vector<HostCall> Calls();
void ClearCalls();

/// Waits until `ready(calls)` holds for the log, or `timeout` passes; returns whether it held.
bool WaitForCalls(const std::function<bool(const std::vector<HostCall>&)>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Readable form for failure messages: "SetDriverStationEnabled(1)".
std::string ToString(const HostCall& call);
void PrintTo(const HostCall& call, std::ostream* os);

}  // namespace dsqx::testing

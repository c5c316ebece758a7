// The host for benchmarks: the twelve driver-station functions, doing nothing but stamping each call of
// the enabled setter and of joystick 0's axes setter. A benchmark executable that links bench_host (with ENABLE_EXPORTS) is the host
// that a dlopen'ed plug-in binds to. The stamps are written on whichever thread calls the setter.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace bench_host {

/// steady_clock, in nanoseconds.
int64_t NowNs();

extern std::atomic<int64_t> enabledAt;      ///< when the enabled setter last ran
extern std::atomic<int> enabledValue;       ///< what it was last given; -1 before the first call
extern std::atomic<uint64_t> enabledCalls;  ///< how often it ran

extern std::atomic<int64_t> axesAt;        ///< when joystick 0's axes setter last ran
extern std::atomic<float> axesFirst;       ///< the first axis it was last given; NaN before the first call
extern std::atomic<uint64_t> axesCalls;    ///< how often it ran for joystick 0

/// Loads the plug-in (or another extension) as orvex-sim does (orvex::sim::OpenExtension) and calls its
/// entry point; says what failed, or returns empty. Call it once for each.
std::string StartPlugin(const char* path);

}  // namespace bench_host

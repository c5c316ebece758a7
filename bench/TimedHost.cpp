#include "TimedHost.h"

#include <dlfcn.h>

#include <chrono>

#include "orvex/DriverStation.h"
#include "orvex/Extension.h"

namespace bench_host {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<int64_t> enabledAt{0};
std::atomic<int> enabledValue{-1};
std::atomic<uint64_t> enabledCalls{0};

std::string StartPlugin(const char* path) {
  void* lib = dlopen(path, RTLD_NOW);
  auto init = lib ? reinterpret_cast<ORVEX_InitExtensionFn>(dlsym(lib, ORVEX_INIT_EXTENSION_SYMBOL)) : nullptr;
  if (!init) {
    const char* why = dlerror();
    return std::string("cannot load the plug-in's " ORVEX_INIT_EXTENSION_SYMBOL ": ") + (why ? why : path);
  }
  return init() == 0 ? std::string() : std::string(path) + ": " ORVEX_INIT_EXTENSION_SYMBOL " failed";
}

}  // namespace bench_host

extern "C" {
ORVEX_API void ORVEX_SetDriverStationAutonomous(ORVEX_Bool) {}
ORVEX_API void ORVEX_SetDriverStationTest(ORVEX_Bool) {}
ORVEX_API void ORVEX_SetDriverStationEnabled(ORVEX_Bool enabled) {
  bench_host::enabledAt.store(bench_host::NowNs());
  bench_host::enabledValue.store(enabled);
  bench_host::enabledCalls.fetch_add(1);
}
ORVEX_API void ORVEX_SetDriverStationEStop(ORVEX_Bool) {}
ORVEX_API void ORVEX_SetDriverStationFmsAttached(ORVEX_Bool) {}
ORVEX_API void ORVEX_SetDriverStationDsAttached(ORVEX_Bool) {}
ORVEX_API void ORVEX_SetDriverStationAllianceStationId(HAL_AllianceStationID) {}
ORVEX_API void ORVEX_SetDriverStationMatchTime(double) {}
ORVEX_API void ORVEX_NotifyDriverStationNewData(void) {}
}

// A test extension that starts: it announces itself on stderr (tests count these lines), sets the
// alliance station in the host (so that tests see extension and host share one record), and starts a
// detached thread that keeps calling the host until the process has ended, also during exit.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "orvex/DriverStation.h"
#include "orvex/Extension.h"

extern "C" {

ORVEX_EXTENSION_EXPORT int32_t ORVEX_InitExtension(void) {
  std::fputs("test extension: initialized\n", stderr);
  ORVEX_SetDriverStationAllianceStationId(HAL_AllianceStationID_kBlue2);
  ORVEX_NotifyDriverStationNewData();
  std::thread([] {
    for (double matchTime = 0;; matchTime += 1) {
      ORVEX_SetDriverStationMatchTime(matchTime);
      ORVEX_NotifyDriverStationNewData();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }).detach();
  return 0;
}

}  // extern "C"

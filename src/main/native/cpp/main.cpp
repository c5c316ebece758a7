#include <cstdint>
#include <exception>
#include <iostream>
#include <mutex>

#include "OrvexDsQx.h"
#include "orvex/Extension.h"

// <iostream> above initializes the standard streams before this object is constructed.
static OrvexDSQX dsqx;

namespace {

int32_t InitializeOnce() {
  std::cout << "DriverStationQX Initializing." << std::endl;
  // No exception may cross into the host's C code: report it and fail the load instead.
  try {
    dsqx.Initialize();
  } catch (const std::exception& e) {
    std::cerr << "DriverStationQX: setup failed: " << e.what() << std::endl;
    return 1;
  } catch (...) {
    std::cerr << "DriverStationQX: setup failed with an unknown error" << std::endl;
    return 1;
  }
  std::cout << "DriverStationQX Initialized!" << std::endl;
  return 0;
}

}  // namespace

extern "C" ORVEX_EXTENSION_EXPORT int32_t ORVEX_InitExtension(void) {
  // A second setup would register a second set of listeners and start a second loop: every peer
  // write would be handled twice and the match time would run at double speed.
  static std::once_flag once;
  static int32_t result = 0;
  bool first = false;
  std::call_once(once, [&] {
    first = true;
    result = InitializeOnce();
  });
  if (!first) {
    std::cerr << "DriverStationQX: ORVEX_InitExtension called again; the extension is set up once, "
                 "so this call does nothing"
              << std::endl;
  }
  return result;
}

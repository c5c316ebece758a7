// A test extension without the host's entry point: its only export has a near-miss name.
#include <cstdint>

#include "orvex/Extension.h"

extern "C" {

ORVEX_EXTENSION_EXPORT int32_t ORVEX_InitExtensions(void) { return 0; }

}  // extern "C"

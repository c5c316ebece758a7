// A test extension whose entry point reports a failure.
#include <cstdint>

#include "orvex/Extension.h"

extern "C" {

ORVEX_EXTENSION_EXPORT int32_t ORVEX_InitExtension(void) { return 1; }

}  // extern "C"

// Loads an extension library into a test or benchmark host as orvex-sim does (dlopen with RTLD_NOW),
// without calling its entry point: the host chooses when, and how often.
#pragma once

#include <string>

#include "orvex/Extension.h"

namespace dsqx::testing {

/// The library's ORVEX_InitExtension; the library stays loaded for the life of the process. Throws
/// std::runtime_error naming the path and what dlopen or dlsym said.
ORVEX_InitExtensionFn LoadExtension(const std::string& path);

}  // namespace dsqx::testing

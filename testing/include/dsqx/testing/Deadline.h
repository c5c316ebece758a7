// How long the test helpers wait for something asynchronous before they call it missing.
#pragma once

#include <chrono>

namespace dsqx::testing {

/// Long enough for a loaded machine under a sanitizer; only a broken program takes this long.
inline constexpr std::chrono::milliseconds kDeadline{10000};

}  // namespace dsqx::testing

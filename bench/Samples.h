// What every benchmark here shares: the idle gap before a sample, a wait with a deadline, and the
// percentiles reported. Each runs on the calling thread.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "TimedHost.h"

namespace bench_host {

/// An answer that has not come within this long is missing: the code measured is broken, not slow.
inline constexpr int64_t kDeadlineNs = 10'000'000'000;

/// Every sample starts with the receiving threads asleep (the dispatcher in its wait, the server's network
/// thread in its poll, the peers in their reads), as they are between a dashboard's clicks: without this
/// 200 µs gap a sample can catch a thread before it sleeps, which measures a hand-off between running
/// threads instead of a wake-up.
void IdleGap();

/// Waits until `done()` holds, checking it again after each `pause` (zero: a yield, for the waits that a
/// sample measures); false if `deadlineNs` passed first.
template <typename Done>
bool WaitUntil(Done done, int64_t deadlineNs = kDeadlineNs, std::chrono::nanoseconds pause = {}) {
  const int64_t until = NowNs() + deadlineNs;
  while (!done()) {
    if (NowNs() > until) return false;
    if (pause.count() == 0) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  return true;
}

/// Sorts the samples and reports their p50 and p99 as the counters PREFIXp50_us and PREFIXp99_us.
void ReportPercentiles(benchmark::State& state, std::vector<double>& samplesUs, const std::string& prefix = "");

}  // namespace bench_host

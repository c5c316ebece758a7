/*
 * Spins out the gap before a sample and turns a run's times into two percentile counters.
 */
#include "Samples.h"

#include <algorithm>

namespace bench_host {

void IdleGap() {
  const int64_t until = NowNs() + 200'000;
  while (NowNs() < until) {
  }
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& samplesUs, const std::string& prefix) {
  if (samplesUs.empty()) return;
  std::sort(samplesUs.begin(), samplesUs.end());
  // Truncates to an index: of 10 samples, 0.99 gives 9, the largest.
  auto at = [&](double q) { return samplesUs[std::min(samplesUs.size() - 1, std::size_t(q * double(samplesUs.size())))]; };
  state.counters[prefix + "p50_us"] = at(0.50);
  state.counters[prefix + "p99_us"] = at(0.99);
}

}  // namespace bench_host

/*
 * Compares how fast each side gets writes acknowledged. Connections are opened once and reused,
 * while every round runs the sides one after another, so a drift in the machine's load touches
 * them all. A negative rate marks a failed run and ends the figure without a row.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Figures.h"
#include "Floor.h"

namespace bench_mosquitto {

// Writes acknowledged per second from `writers` writers; p50 is the median round, "p90" the round that 90%
// of the rounds reach (the slow end of the rates).
bool ThroughputFigure(Host& host, Broker* broker, std::size_t writers, const Options& o) {
  OurWriters ours(host, writers);
  RelayWriters floor(writers);
#ifdef DSQX_HAVE_MOSQUITTO
  std::unique_ptr<MqttWriters> mosquitto, hearing;
  if (broker) mosquitto = std::make_unique<MqttWriters>(broker->port(), writers, false);
  if (broker && writers > 1) hearing = std::make_unique<MqttWriters>(broker->port(), writers, true);
#else
  (void)broker;
#endif
  // The constructors report errors through Fail, so one check covers them all.
  if (Failed()) return false;
  // 16000 writes among 8 writers make 2000 each; the lower bound lets every writer fill its window
  // at least once.
  const int perWriter = std::max(o.window, o.perWriter / int(writers));
  std::vector<double> rate[3], heard;
  for (int r = 0; r < o.rounds; ++r) {
    rate[0].push_back(ours.Run(o.window, perWriter));
#ifdef DSQX_HAVE_MOSQUITTO
    if (mosquitto) rate[1].push_back(mosquitto->Run(o.window, perWriter));
    if (hearing) heard.push_back(hearing->Run(o.window, perWriter));
    if (!heard.empty() && heard.back() < 0) return Fail("a writer failed"), false;
#endif
    rate[2].push_back(floor.Run(o.window, perWriter));
    for (auto& side : rate) {
      if (!side.empty() && side.back() < 0) return Fail("a writer failed"), false;
    }
  }
  auto slowEnd = [](std::vector<double> v) {
    Percentiles p = Of(v);
    if (!v.empty()) {
      std::sort(v.begin(), v.end());
      // Rates sort slowest first, so the slow end is near the front: with 7 rounds the index is 0,
      // the slowest round.
      p.p90 = v[std::size_t(0.1 * double(v.size()))];
    }
    return p;
  };
  rows.push_back({"sets/s, " + std::to_string(writers) + " writer(s), window " + std::to_string(o.window),
                  slowEnd(rate[0]), slowEnd(rate[1]), slowEnd(rate[2]), writers == 1 ? 2.0 : 0.0, true});
  Print(rows.back(), "writes/s");
  // Empty without a broker or with a single writer.
  if (!heard.empty()) {
    rows.push_back({"sets/s, " + std::to_string(writers) + " writers, mosq. writers hear all", slowEnd(rate[0]),
                    slowEnd(heard), slowEnd(rate[2]), 10.0, true});
    Print(rows.back(), "writes/s");
  }
  return true;
}

}  // namespace bench_mosquitto

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Figures.h"
#include "Floor.h"

namespace bench_mosquitto {

// The fan-out figure with `count` subscribers: the first and the last subscriber's time.
bool FanOutFigure(Host& host, Broker* broker, std::size_t count, const Options& o) {
  // Mosquitto's clients first: libmosquitto's loop select(2)s, which takes no descriptor past 1023.
  std::unique_ptr<FanOut> mosquitto;
#ifdef DSQX_HAVE_MOSQUITTO
  if (broker) mosquitto = std::make_unique<MqttFanOut>(broker->port(), count);
#else
  (void)broker;
#endif
  OurFanOut ours(host, count, false);
  RelayFanOut floor(count);
  if (Failed()) return false;
  std::vector<double> first[3], last[3];
  FanOut* sides[3] = {&ours, mosquitto.get(), &floor};
  static uint64_t n = 0;
  for (int s = 0; s < o.samples; ++s) {
    for (int side = 0; side < 3; ++side) {
      if (!sides[side]) continue;
      IdleGap();
      int64_t f = 0, l = 0;
      if (!sides[side]->Sample(++n, f, l)) return false;
      first[side].push_back(double(f) / 1000.0);
      last[side].push_back(double(l) / 1000.0);
    }
  }
  const std::string peers = std::to_string(count);
  rows.push_back({"first subscriber, " + peers + " subscribers", Of(first[0]), Of(first[1]), Of(first[2]),
                  count <= 100 ? 1.1 : 0.0});
  Print(rows.back(), "us");
  if (count > 1) {
    rows.push_back({"last subscriber, " + peers + " subscribers", Of(last[0]), Of(last[1]), Of(last[2]),
                    count >= 100 ? 0.4 : count >= 8 ? 1.0 : 0.0});
    Print(rows.back(), "us");
  }
  return true;
}

// Ours: an "enabled?" write by one of `peers` peers, which the plug-in writes back: the refreshed panel
// back at the writer, against mosquitto's and the floor's last subscriber of `peers`; the first of the
// other peers to have the write, and the first to have the plug-in's write-back (the toggle as another
// console sees it), against their first subscriber.
bool PanelFigure(Host& host, Broker* broker, std::size_t peers, const Options& o) {
  std::unique_ptr<FanOut> mosquitto;
#ifdef DSQX_HAVE_MOSQUITTO
  if (broker) mosquitto = std::make_unique<MqttFanOut>(broker->port(), peers);
#else
  (void)broker;
#endif
  OurFanOut ours(host, peers - 1, true);
  RelayFanOut floor(peers);
  if (Failed()) return false;
  std::vector<double> panel, wrote, other, first[2], last[2];
  static uint64_t n = 1'000'000;
  for (int s = 0; s < o.samples; ++s) {
    IdleGap();
    int64_t at = 0, w = 0, f = 0, l = 0;
    if (!ours.PanelSample(++n, at, w, f)) return false;
    panel.push_back(double(at) / 1000.0);
    wrote.push_back(double(w) / 1000.0);
    other.push_back(double(f) / 1000.0);
    if (mosquitto) {
      IdleGap();
      if (!mosquitto->Sample(++n, f, l)) return false;
      first[0].push_back(double(f) / 1000.0);
      last[0].push_back(double(l) / 1000.0);
    }
    IdleGap();
    if (!floor.Sample(++n, f, l)) return false;
    first[1].push_back(double(f) / 1000.0);
    last[1].push_back(double(l) / 1000.0);
  }
  const std::string count = std::to_string(peers);
  rows.push_back({"panel at writer, " + count + " peers (vs last sub.)", Of(panel), Of(last[0]), Of(last[1]),
                  peers >= 100 ? 0.5 : 0.0});
  Print(rows.back(), "us");
  rows.push_back({"toggle, first other's write, " + count + " peers", Of(wrote), Of(first[0]), Of(first[1]),
                  peers >= 16 ? 1.1 : 0.0});
  Print(rows.back(), "us");
  // Reported beside it, with no target: the write-back reaches the others only after the write has
  // gone through the plug-in and the host, so it cannot come as soon as a broker's relay of the write.
  rows.push_back({"toggle, first other's write-back, " + count, Of(other), Of(first[0]), Of(first[1])});
  Print(rows.back(), "us");
  return true;
}

}  // namespace bench_mosquitto

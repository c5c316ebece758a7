// The figures of dsqx_mosquitto_bench: each takes its samples in rounds, one of each side in turn (ours,
// mosquitto, the floor), and prints a row of p50s, p90s and ratios.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Mosquitto.h"
#include "Ours.h"

namespace bench_mosquitto {

struct Percentiles {
  double p50 = 0, p90 = 0;
};
Percentiles Of(std::vector<double> v);

// One line of a figure: ours, mosquitto's and the floor's p50 and p90 (0: not measured), and the ratios.
struct Row {
  std::string figure;
  Percentiles ours, mosquitto, floor;
  double targetVsMosquitto = 0;  // ours / mosquitto at p50 must be at most this (0: no target)
  bool higherIsBetter = false;   // for rates: ours / mosquitto must be at least the target
};

// Every row printed so far, for the targets at the end; the benchmark's thread only.
extern std::vector<Row> rows;
void Print(const Row& r, const char* unit);
void Header(const char* title);

struct Options {
  int samples = 1000;        // samples of each side per fan-out figure
  int rounds = 7;            // rounds of the throughput figure
  int window = 16;           // writes in flight per writer
  int perWriter = 16000;     // writes of a round, shared among the writers
  std::string mosquitto = "/usr/sbin/mosquitto";
  bool noMosquitto = false;
};

// `broker` is null when mosquitto is not measured. Each returns false on a failure (see Failure()).
bool FanOutFigure(Host& host, Broker* broker, std::size_t count, const Options& o);
// The panel and the toggle, with `peers` peers on each side (ours: the writer and peers - 1 others).
bool PanelFigure(Host& host, Broker* broker, std::size_t peers, const Options& o);
bool ThroughputFigure(Host& host, Broker* broker, std::size_t writers, const Options& o);

}  // namespace bench_mosquitto

// Our table server and Debian's mosquitto side by side, in one run, against the raw TCP relay floor
// (a publisher -> one relay thread -> N sockets). Every figure takes its samples in rounds, one sample of
// each side in turn (ours, mosquitto, the floor), so that a slow moment of the machine falls on all three.
//
// Ours: the real quendle::Server in this process, with the plug-in loaded (this executable is the host it
// binds to, as in NetworkLatency.cpp). Mosquitto: started here as a child process on a free loopback port
// with a minimal configuration written to a temporary file; QoS 0 unless said. The client shape is the
// same on every side: a thread per subscriber blocked in its read (Beast sync WebSocket clients for ours,
// libmosquitto clients each in mosquitto_loop_forever on a thread of its own, plain blocking sockets for
// the floor), each stamping the time as soon as the message is read, and the same bytes on the wire: the
// update our subscribers get is the payload of mosquitto's publish and the floor's message.
//
// The sides are in mosquitto/: Ours.h, Floor.h, Mosquitto.h; the figures in FanOutFigures.cpp (the
// fan-out, the panel and the toggle) and WritesFigure.cpp (writes per second).
//
// Our peers read a batch ({"kind":"batch","messages":[...]}) as the messages it holds, in order.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "mosquitto/Figures.h"

using namespace bench_mosquitto;

namespace {

void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::size_t> fanOuts{1, 8, 16, 100, 256};
  std::vector<std::size_t> panels{16, 100};
  CLI::App app("Our table server and mosquitto side by side, against the raw TCP relay floor");
  app.add_option("--samples", o.samples, "samples of each side per latency figure")->check(CLI::PositiveNumber);
  app.add_option("--rounds", o.rounds, "rounds of each throughput figure")->check(CLI::PositiveNumber);
  app.add_option("--window", o.window, "writes in flight per writer")->check(CLI::Range(1, 1000));
  app.add_option("--writes", o.perWriter, "writes per round, shared among the writers")->check(CLI::PositiveNumber);
  app.add_option("--subscribers", fanOuts, "subscriber counts of the fan-out figures")->check(CLI::Range(1, 600));
  app.add_option("--panel-peers", panels, "peer counts of the panel and toggle figures")->check(CLI::Range(2, 600));
  app.add_option("--mosquitto", o.mosquitto, "the mosquitto executable");
  app.add_flag("--no-mosquitto", o.noMosquitto, "measure ours and the floor only");
  std::vector<std::string> figures{"fan-out", "panel", "writes"};
  app.add_option("--figures", figures, "the figures to measure (default all)")
      ->check(CLI::IsMember({"fan-out", "panel", "writes"}));
  CLI11_PARSE(app, argc, argv);

  RaiseFileLimit();
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, StopBrokerAndExit);
  ::signal(SIGTERM, StopBrokerAndExit);
  std::unique_ptr<Broker> broker;
#ifdef DSQX_HAVE_MOSQUITTO
  if (!o.noMosquitto) {
    if (::access(o.mosquitto.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "dsqx_mosquitto_bench: %s is not there (install Debian's mosquitto, or give --mosquitto); "
                   "measuring ours and the floor only\n", o.mosquitto.c_str());
    } else {
      broker = std::make_unique<Broker>(o.mosquitto);
      if (!broker->error().empty()) {
        std::fprintf(stderr, "dsqx_mosquitto_bench: %s\n", broker->error().c_str());
        return 1;
      }
      mosquitto_lib_init();
    }
  }
#else
  std::fprintf(stderr, "dsqx_mosquitto_bench: built without libmosquitto (install libmosquitto-dev and configure "
               "again); measuring ours and the floor only\n");
#endif
  auto host = std::make_unique<Host>();
  if (!host->error.empty()) {
    std::fprintf(stderr, "dsqx_mosquitto_bench: the host cannot start: %s\n", host->error.c_str());
    return 1;
  }
  std::printf("%d samples of each side per latency figure, interleaved; %d rounds per throughput figure; load %.2f\n",
              o.samples, o.rounds, LoadAverage());
  bool ok = true;
  auto wanted = [&](const char* figure) { return std::find(figures.begin(), figures.end(), figure) != figures.end(); };
  if (wanted("fan-out")) {
    Header("Fan-out: a write until the first and the last subscriber has it, us");
    for (std::size_t count : fanOuts) ok = ok && FanOutFigure(*host, broker.get(), count, o);
  }
  if (ok && wanted("panel")) {
    Header("An \"enabled?\" write: the refreshed panel back at the writer, the first other peer's write-back, us");
    for (std::size_t peers : panels) ok = ok && PanelFigure(*host, broker.get(), peers, o);
  }
  if (ok && wanted("writes")) {
    Header("Writes acknowledged per second (p90 column: the slow end, 10th percentile of the rounds)");
    ok = ThroughputFigure(*host, broker.get(), 1, o) && ThroughputFigure(*host, broker.get(), 16, o);
  }
  if (!ok) {
    std::fprintf(stderr, "dsqx_mosquitto_bench: %s\n", Failure().c_str());
    return 1;
  }
  std::printf("\nTargets (ours / mosquitto at p50), load %.2f:\n", LoadAverage());
  for (const Row& r : rows) {
    if (r.targetVsMosquitto == 0) continue;
    if (r.mosquitto.p50 <= 0) {
      std::printf("  %-44s not measured (no mosquitto)\n", r.figure.c_str());
      continue;
    }
    const double ratio = r.ours.p50 / r.mosquitto.p50;
    const bool met = r.higherIsBetter ? ratio >= r.targetVsMosquitto : ratio <= r.targetVsMosquitto;
    std::printf("  %-44s %.3f, target %s %.1f: %s\n", r.figure.c_str(), ratio, r.higherIsBetter ? ">=" : "<=",
                r.targetVsMosquitto, met ? "met" : "NOT met");
  }
  host.reset();
#ifdef DSQX_HAVE_MOSQUITTO
  if (broker) mosquitto_lib_cleanup();
#endif
  return 0;
}

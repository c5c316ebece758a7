// Latency of a peer's write through the real table server, over loopback. A WebSocket peer sets
// "enabled?", and we time (a) until the host's enabled setter runs, (b) until the refreshed panel is back
// at the writer, (c) until the last of the other peers has the write; against the floors of any such
// exchange on this machine: a raw TCP echo of a message of the same size, and a raw TCP fan-out to as
// many readers.
//
// This executable is the host: it defines the driver-station functions (the plug-in binds to them),
// stamps the time in the enabled setter, and runs the table server on 127.0.0.1 on the default instance.
// Every peer is a blocking Beast WebSocket client (WsPeer.h): the writer on the benchmark's thread, each other peer
// on a thread of its own, which stamps the time as soon as its read returns a message. What each reads is
// checked in PanelStages.cpp; the TCP floors are in NetworkFloors.cpp.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "NetworkLatency.h"
#include "Samples.h"
#include "ServedPlugin.h"
#include "TimedHost.h"
#include "WsPeer.h"
#include "quendle/Server.h"

namespace {

namespace net = boost::asio;

using bench_host::IdleGap;
using bench_host::kDeadlineNs;
using bench_host::NowNs;
using bench_host::ReportPercentiles;
using bench_host::WaitUntil;
using bench_host::WsPeer;
using bench_host::enabledAt;
using bench_host::enabledCalls;
using bench_host::enabledValue;
using net_bench::AdvanceAll;
using net_bench::Connect;
using net_bench::SetMessage;
using net_bench::Stage;

// Room for the largest run (the writer and 100 others) while the previous run's peers are still closing.
constexpr std::size_t kMaxPeers = 512;
constexpr int kIterations = 3000;

struct Host : bench_host::ServedPlugin {
  Host() : ServedPlugin(kMaxPeers) {}
};

// Started by the first benchmark that needs it (benchmarks run on the main thread); stopped by main.
Host* host = nullptr;

Host& TheHost() {
  if (!host) host = new Host;
  return *host;
}

// Every write of the process flips "enabled?", so that every sample changes the robot's state.
uint64_t lastWriteId = 0;

struct Times {
  int64_t setterNs = 0;     // (a) until the host's enabled setter ran
  int64_t panelNs = 0;      // (b) until the refreshed panel was back at the writer
  int64_t firstPeerNs = 0;  // until the first of the other peers had the write
  int64_t lastPeerNs = 0;   // (c) until the last of them had it
  int64_t lastPanelNs = 0;  // until the last of them had the refreshed panel
};

// The fixture of one run: `count` connected peers, peer 0 the writer; it takes the samples.
class Peers {
 public:
  Peers(uint16_t port, std::size_t count);
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  std::string error();
  // The benchmark's thread: one write of "enabled?" and everything it brings back; false (see error())
  // if anything was wrong or missing.
  bool Sample(Times& times);

 private:
  // What one of the other peers has read, written by its thread, read by the benchmark's.
  struct alignas(64) Slot {
    std::atomic<int64_t> wroteAt{0};  // when it read the write of the sample it has last settled
    std::atomic<uint64_t> settled{0};  // the last sample whose refreshed panel it has read
    std::atomic<int64_t> settledAt{0};
  };

  void Listen(std::size_t index);
  bool Fail(std::string why);

  net::io_context ioc_;  // never run: every operation here is a blocking one
  std::vector<std::unique_ptr<WsPeer>> clients_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<uint64_t> sample_{0};  // the id of the write being measured
  std::atomic<int64_t> deadline_{0};  // when the sample's answers are missing; 0 between samples
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};

  std::mutex errorMutex_;
  std::string error_;  // the first failure; guarded by errorMutex_

  // Cuts every connection once a deadline passes, so that a missing answer ends the writer's read.
  std::mutex watchMutex_;  // guards nothing but the wait of the watchdog
  std::condition_variable watchWake_;
  std::thread watchdog_;
  std::vector<std::thread> listeners_;
};

Peers::Peers(uint16_t port, std::size_t count) : slots_(new Slot[count]) {
  for (std::size_t i = 0; i < count; ++i) {
    clients_.push_back(std::make_unique<WsPeer>(ioc_));
    if (std::string why = Connect(*clients_.back(), port); !why.empty()) {
      Fail(why);
      return;
    }
  }
  for (std::size_t i = 1; i < count; ++i) listeners_.emplace_back([this, i] { Listen(i); });
  watchdog_ = std::thread([this] {
    std::unique_lock lock(watchMutex_);
    // Checks four times a second, not once per sample: a wake-up per sample would be measured.
    while (!watchWake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_.load(); })) {
      const int64_t deadline = deadline_.load();
      if (deadline != 0 && NowNs() > deadline) {
        Fail("an answer of the server is missing after " + std::to_string(kDeadlineNs / 1'000'000'000) + " s");
        for (auto& client : clients_) client->Cut();
        return;
      }
    }
  });
}

Peers::~Peers() {
  {
    std::lock_guard lock(watchMutex_);
    stopping_ = true;
  }
  watchWake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  for (auto& client : clients_) client->Cut();
  for (auto& listener : listeners_) listener.join();
}

std::string Peers::error() {
  std::lock_guard lock(errorMutex_);
  return error_;
}

bool Peers::Fail(std::string why) {
  std::lock_guard lock(errorMutex_);
  if (error_.empty()) error_ = std::move(why);
  failed_ = true;
  return false;
}

void Peers::Listen(std::size_t index) {
  WsPeer& client = *clients_[index];
  Slot& slot = slots_[index];
  uint64_t current = 0;
  Stage stage = Stage::kDone;
  for (;;) {
    std::string text;
    int64_t at = 0;
    if (std::string why = client.Read(text, &at); !why.empty()) {
      if (!stopping_) Fail("peer " + std::to_string(index) + " " + why);
      return;
    }
    const uint64_t id = sample_.load();
    if (id != current) {
      current = id;
      stage = Stage::kWrite;
    }
    const Stage before = stage;
    if (std::string why = AdvanceAll(text, id & 1, id, false, stage); !why.empty()) {
      Fail("peer " + std::to_string(index) + ": " + why);
      continue;
    }
    if (before == Stage::kWrite) slot.wroteAt.store(at);
    if (stage == Stage::kDone) {
      slot.settledAt.store(at);
      slot.settled.store(id);
    }
  }
}

bool Peers::Sample(Times& times) {
  if (failed_) return false;
  IdleGap();
  const uint64_t id = ++lastWriteId;
  const bool value = id & 1;
  const std::string message = SetMessage(value, id);
  sample_.store(id);
  const uint64_t calls = enabledCalls.load();
  WsPeer& writer = *clients_[0];
  deadline_.store(NowNs() + kDeadlineNs);
  const int64_t t0 = NowNs();
  if (std::string why = writer.Write(message); !why.empty()) return Fail("the writer " + why);
  Stage stage = Stage::kWrite;
  int64_t panelAt = 0;
  while (stage != Stage::kDone) {
    std::string text;
    int64_t at = 0;
    if (std::string why = writer.Read(text, &at); !why.empty()) return Fail("the writer " + why);
    if (std::string why = AdvanceAll(text, value, id, true, stage); !why.empty()) return Fail("the writer: " + why);
    panelAt = at;
  }
  if (!WaitUntil([&] { return enabledCalls.load() != calls; })) return Fail("the host's enabled setter never ran");
  if (enabledValue.load() != int(value)) {
    return Fail("the host's enabled setter got " + std::to_string(enabledValue.load()) + ", not " + std::to_string(value));
  }
  int64_t first = INT64_MAX, last = t0, lastPanel = t0;
  for (std::size_t i = 1; i < clients_.size(); ++i) {
    if (!WaitUntil([&] { return slots_[i].settled.load() == id || failed_; }) || failed_) {
      return Fail("peer " + std::to_string(i) + " did not get the write and its refreshed panel");
    }
    first = std::min(first, slots_[i].wroteAt.load());
    last = std::max(last, slots_[i].wroteAt.load());
    lastPanel = std::max(lastPanel, slots_[i].settledAt.load());
  }
  deadline_.store(0);
  if (failed_) return false;
  times.setterNs = enabledAt.load() - t0;
  times.panelNs = panelAt - t0;
  times.firstPeerNs = clients_.size() > 1 ? first - t0 : 0;
  times.lastPeerNs = last - t0;
  times.lastPanelNs = lastPanel - t0;
  return true;
}

enum class Measure { kSetter, kPanel, kLastPeer };

void RunPeers(benchmark::State& state, std::size_t peers, Measure measure) {
  Host& h = TheHost();
  if (!h.error.empty()) return state.SkipWithError(h.error.c_str());
  Peers fixture(h.server->port(), peers);
  if (std::string why = fixture.error(); !why.empty()) return state.SkipWithError(why.c_str());
  std::vector<double> samples, spreads, panels;
  for (auto _ : state) {
    Times times;
    if (!fixture.Sample(times)) {
      state.SkipWithError(fixture.error().c_str());
      break;
    }
    const int64_t ns = measure == Measure::kSetter  ? times.setterNs
                       : measure == Measure::kPanel ? times.panelNs
                                                    : times.lastPeerNs;
    const double us = double(ns) / 1000.0;
    samples.push_back(us);
    spreads.push_back(double(times.lastPeerNs - times.firstPeerNs) / 1000.0);
    panels.push_back(double(times.lastPanelNs) / 1000.0);
    state.SetIterationTime(us / 1e6);
  }
  ReportPercentiles(state, samples);
  // How long the server takes to reach every other peer once it has reached the first, and until every
  // other peer has the refreshed panel too.
  if (measure == Measure::kLastPeer) {
    ReportPercentiles(state, spreads, "spread_");
    ReportPercentiles(state, panels, "panel_");
  }
}

// (a) With `peers` peers connected, the writer included.
void BM_SetToEnabledSetter(benchmark::State& state) { RunPeers(state, state.range(0), Measure::kSetter); }
// (b) With `peers` peers connected, the writer included.
void BM_SetToPanelAtWriter(benchmark::State& state) { RunPeers(state, state.range(0), Measure::kPanel); }
// (c) With the writer and `others` more peers connected: the last of the others.
void BM_SetToLastOtherPeer(benchmark::State& state) { RunPeers(state, state.range(0) + 1, Measure::kLastPeer); }

BENCHMARK(BM_SetToEnabledSetter)
    ->ArgName("peers")->Arg(1)->Arg(16)->Arg(100)
    ->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetToPanelAtWriter)
    ->ArgName("peers")->Arg(1)->Arg(16)->Arg(100)
    ->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetToLastOtherPeer)
    ->ArgName("others")->Arg(1)->Arg(16)->Arg(100)
    ->UseManualTime()->Iterations(kIterations)->Unit(benchmark::kMicrosecond);

}  // namespace


// As the host does on shutdown: the table server first, then the instance's threads.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete host;
  return 0;
}

// Latency of the plug-in's dispatch, in-process: a peer's write of "enabled?" until the host's enabled
// setter runs, and a full mode press until its panel refresh is flushed; against the floor of any
// dispatch, a bare condition-variable wake-up between two threads.
//
// This executable is the host: it defines the driver-station functions (the plug-in binds to them)
// and stamps the time in the enabled setter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "Samples.h"
#include "TimedHost.h"
#include "quendle/Peer.h"
#include "quendle/Quendle.h"

namespace {

using bench_host::IdleGap;
using bench_host::NowNs;
using bench_host::ReportPercentiles;
using bench_host::WaitUntil;
using bench_host::enabledAt;
using bench_host::enabledCalls;

const char* const kEnabled = "/sim/DS_CONTROL/mode/enabled?";
const char* const kTeleop = "/sim/DS_CONTROL/mode/teleop?";
const char* const kAuto = "/sim/DS_CONTROL/mode/auto?";

// Stamps every flush that carries the refreshed mode panel.
class PanelWatch : public quendle::FlushReceiver {
 public:
  void OnFlush(const std::vector<quendle::EntryInfo>& changes) override {
    for (const quendle::EntryInfo& e : changes) {
      if (e.name == kEnabled) {
        // Stored before the count goes up, so a thread that sees the new count reads the time of
        // that flush or a later one.
        at.store(NowNs());
        count.fetch_add(1);
        // One flush counts once, however many entries it carries.
        return;
      }
    }
  }
  std::atomic<int64_t> at{0};
  std::atomic<uint64_t> count{0};
};

struct Plugin {
  quendle::QuendleInstance instance = quendle::QuendleInstance::GetDefault();
  PanelWatch panel;
  bool ok = false;

  // The receiver is registered before the plug-in starts, so flushes from its start-up are counted
  // too. The benchmarks therefore compare the count with a value read just before their write, not
  // with zero.
  Plugin() {
    quendle::AddFlushReceiver(instance, &panel);
    ok = bench_host::StartPlugin(DSQX_PLUGIN_PATH).empty();
  }
};

Plugin& ThePlugin() {
  // Built by the first benchmark that asks for it and never deleted, so the receiver's address
  // stays valid for as long as the instance may flush to it.
  static Plugin* plugin = new Plugin;
  return *plugin;
}

void BM_CondvarWakeup(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t posted = 0, seen = 0;  // guarded by mutex
  std::atomic<int64_t> wokeAt{0};
  std::atomic<uint64_t> wakes{0};
  bool stop = false;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      // The predicate compares counters, so a post made before the thread is waiting is still
      // noticed, and a spurious wake-up records nothing.
      cv.wait(lock, [&] { return posted != seen || stop; });
      if (stop) return;
      seen = posted;
      // Time first, then the count: the benchmark's thread waits for the count and then reads the
      // time.
      wokeAt.store(NowNs());
      wakes.fetch_add(1);
    }
  });
  std::vector<double> samples;
  for (auto _ : state) {
    IdleGap();
    const uint64_t before = wakes.load();
    const int64_t t0 = NowNs();
    {
      // Released before the notify, so that the woken thread does not find the mutex still held by
      // its waker.
      std::lock_guard lock(mutex);
      ++posted;
    }
    cv.notify_one();
    if (!WaitUntil([&] { return wakes.load() != before; })) {
      state.SkipWithError("the waiter did not wake");
      break;
    }
    const double us = double(wokeAt.load() - t0) / 1000.0;
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  {
    std::lock_guard lock(mutex);
    // Set under the mutex: otherwise it could change between the waiter's check and its sleep, the
    // notify would be lost and the join would hang. A failed sample breaks out of the loop and
    // still passes through here.
    stop = true;
  }
  cv.notify_one();
  waiter.join();
  ReportPercentiles(state, samples);
}

void BM_PeerWriteToEnabledSetter(benchmark::State& state) {
  Plugin& plugin = ThePlugin();
  if (!plugin.ok) return state.SkipWithError("cannot load and start the plug-in");
  std::vector<double> samples;
  bool on = false;
  for (auto _ : state) {
    IdleGap();
    // Flipped per sample, so the first write is true, the second false, and a write never repeats
    // the one before it.
    on = !on;
    const uint64_t calls = enabledCalls.load();
    // Both counts are read before the write; read after it, they could already include its effects
    // and the waits below would time out.
    const uint64_t panels = plugin.panel.count.load();
    const int64_t t0 = NowNs();
    quendle::PeerWrite(plugin.instance, kEnabled, quendle::Value::MakeBoolean(on));
    if (!WaitUntil([&] { return enabledCalls.load() != calls; })) {
      state.SkipWithError("the host's enabled setter never ran");
      break;
    }
    const double us = double(enabledAt.load() - t0) / 1000.0;
    // Let the handler finish its refresh so that the next sample starts from idle.
    if (!WaitUntil([&] { return plugin.panel.count.load() != panels; })) {
      state.SkipWithError("the panel's refresh was never flushed");
      break;
    }
    // Kept only once the refresh has arrived; the figure itself was taken above, so waiting for
    // the refresh adds nothing to it.
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  ReportPercentiles(state, samples);
}

void BM_ModePressWithRefresh(benchmark::State& state) {
  Plugin& plugin = ThePlugin();
  if (!plugin.ok) return state.SkipWithError("cannot load and start the plug-in");
  std::vector<double> samples;
  bool autonomous = false;
  for (auto _ : state) {
    IdleGap();
    // The first press is "auto?", the next "teleop?", and so on, so that successive presses ask
    // for different modes.
    autonomous = !autonomous;
    const uint64_t panels = plugin.panel.count.load();
    const int64_t t0 = NowNs();
    quendle::PeerWrite(plugin.instance, autonomous ? kAuto : kTeleop, quendle::Value::MakeBoolean(true));
    // The press writes "auto?" or "teleop?", but the watch counts only flushes that carry
    // "enabled?", so a flush with nothing but the pressed entry does not end the wait.
    if (!WaitUntil([&] { return plugin.panel.count.load() != panels; })) {
      state.SkipWithError("the panel's refresh was never flushed");
      break;
    }
    const double us = double(plugin.panel.at.load() - t0) / 1000.0;
    samples.push_back(us);
    // The library takes seconds: a sample of 250 µs is passed as 0.00025.
    state.SetIterationTime(us / 1e6);
  }
  ReportPercentiles(state, samples);
}

// With manual time the reported time is what SetIterationTime was given, which leaves out the idle
// gap and the waiting around a sample.
BENCHMARK(BM_CondvarWakeup)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerWriteToEnabledSetter)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModePressWithRefresh)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace


BENCHMARK_MAIN();

// The recorder's turns as an enabled robot makes them, against the floors of a turn run cold.
//
// An enabled robot makes the recorder write ten transactions a second (the driver station's match time
// and the robot's view of it at each tenth), each on a thread that last ran 100 ms before: what a turn
// costs is what it costs cold. Each benchmark runs its thread for a window of turns 100 ms apart and
// reports the thread's CPU (schedstat) per turn and per wakeup, in µs:
//   BM_RecorderTurn      the recorder itself: a timing loop announces the match time at 100 Hz and writes
//                        the robot's view of it at each tenth, as orvex-sim's robot program does;
//   BM_SqliteTurnFloor   the least SQLite transaction, woken the same way: one row of one integer into a
//                        table without an index, in WAL mode, from a timerfd's wake;
//   BM_WakeFloor         the wake alone: a timerfd every 100 ms, nothing done.
// Compare the first with the floors of the same run; the machine's load moves all three.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "LeastCommit.h"
#include "dsqx/testing/TempDir.h"
#include "orvex/DriverStation.h"
#include "quendle/Quendle.h"
#include "recorder/Recorder.h"

namespace {

using namespace std::chrono_literals;

// A thread's CPU nanoseconds (schedstat) and voluntary context switches, by its name in this process.
struct ThreadTimes {
  double cpuNs = 0;
  double wakeups = 0;
};

std::optional<ThreadTimes> ReadThread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    ThreadTimes times;
    std::ifstream(task.path() / "schedstat") >> times.cpuNs;
    std::ifstream status(task.path() / "status");
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) times.wakeups = std::stod(line.substr(24));
    }
    return times;
  }
  return std::nullopt;
}

class TempDir : public dsqx::testing::TempDir {
 public:
  TempDir() : dsqx::testing::TempDir("recorder-bench") {}
};

// Runs `drive` on a thread of its own for a warm-up and a window, in seconds (the benchmark's arguments),
// and reports the named thread's CPU per wakeup over the window.
void MeasureThread(benchmark::State& state, const std::string& thread, const std::function<void(std::atomic<bool>&)>& drive) {
  const auto warmUp = std::chrono::seconds(state.range(0));
  const auto window = std::chrono::seconds(state.range(1));
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::optional<ThreadTimes> before, after;
    std::thread driver([&] { drive(stop); });
    std::this_thread::sleep_for(warmUp);
    before = ReadThread(thread);
    std::this_thread::sleep_for(window);
    after = ReadThread(thread);
    stop = true;
    driver.join();
    if (!before || !after || after->wakeups <= before->wakeups) {
      state.SkipWithError(("no thread named " + thread + " woke").c_str());
      return;
    }
    const double wakeups = after->wakeups - before->wakeups;
    state.counters["us_per_wakeup"] = (after->cpuNs - before->cpuNs) / wakeups / 1e3;
    // Ten turns a second, as the drivers pace them: a turn that also waits on the disk wakes twice.
    state.counters["us_per_turn"] = (after->cpuNs - before->cpuNs) / (static_cast<double>(window.count()) * 10) / 1e3;
    state.counters["wakeups_per_s"] = wakeups / static_cast<double>(window.count());
  }
}

// A timerfd every `period` on a thread named `name`, running `turn` at each expiry until `stop`.
void TimerThread(const char* name, std::atomic<bool>& stop, const std::function<void()>& turn) {
  pthread_setname_np(pthread_self(), name);
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  itimerspec every{{0, 100'000'000}, {0, 100'000'000}};
  timerfd_settime(timer, 0, &every, nullptr);
  uint64_t expirations = 0;
  while (!stop && ::read(timer, &expirations, sizeof expirations) > 0) turn();
  ::close(timer);
}

void BM_RecorderTurn(benchmark::State& state) {
  TempDir dir;
  quendle::QuendleInstance::Settings quiet;
  quiet.flushPeriod = 0ms;
  quendle::QuendleInstance instance = quendle::QuendleInstance::Create(quiet);
  orvex::recorder::RecorderSettings settings;
  settings.dir = dir.path();
  settings.version = "bench";
  auto recorder = orvex::recorder::Recorder::Start(instance, settings);
  quendle::QuendleEntry view = instance.GetEntry("/sim/robot/match_time");
  ORVEX_SetDriverStationEnabled(1);
  MeasureThread(state, "orvex-recorder", [&](std::atomic<bool>& stop) {
    // The timing loop at 100 Hz, counting the match time in milliseconds as the plug-in does; the robot
    // program's view of it, in seconds, at each tenth of a second.
    double matchTime = 0;
    for (int tick = 0; !stop; ++tick) {
      std::this_thread::sleep_for(10ms);
      matchTime += 10;
      ORVEX_SetDriverStationMatchTime(matchTime);
      ORVEX_NotifyDriverStationNewData();
      if (tick % 10 == 0) view.SetDouble(std::floor(matchTime / 100) / 10);
    }
  });
  recorder->Stop();
  ORVEX_SetDriverStationEnabled(0);
  ORVEX_NotifyDriverStationNewData();
  instance.Stop();
  // What the turns held: the robot's view and the driver station, each at every tenth of a second.
  sqlite3* db = nullptr;
  sqlite3_open_v2(recorder->path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT (SELECT COUNT(*) FROM writes), (SELECT COUNT(*) FROM driver_station)", -1, &count, nullptr);
  if (sqlite3_step(count) == SQLITE_ROW) {
    state.counters["writes"] = static_cast<double>(sqlite3_column_int64(count, 0));
    state.counters["ds_rows"] = static_cast<double>(sqlite3_column_int64(count, 1));
  }
  sqlite3_finalize(count);
  sqlite3_close(db);
}

void BM_SqliteTurnFloor(benchmark::State& state) {
  TempDir dir;
  dsqx::bench::LeastCommit commits(dir.path() + "/floor.sqlite");
  MeasureThread(state, "bench-sqlite", [&](std::atomic<bool>& stop) {
    TimerThread("bench-sqlite", stop, [&] { commits.One(); });
  });
}

void BM_WakeFloor(benchmark::State& state) {
  MeasureThread(state, "bench-wake", [&](std::atomic<bool>& stop) { TimerThread("bench-wake", stop, [] {}); });
}

// A warm-up of 1 s, and one of 60 s: the WAL file grows in the first seconds of a session (each frame
// written past its end allocates), and is written over in place once its first checkpoint has run.
void Windows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"warm_s", "window_s"})->Args({1, 10})->Args({60, 10})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_WakeFloor)->ArgNames({"warm_s", "window_s"})->Args({1, 10})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteTurnFloor)->Apply(Windows);
BENCHMARK(BM_RecorderTurn)->Apply(Windows);

}  // namespace

BENCHMARK_MAIN();

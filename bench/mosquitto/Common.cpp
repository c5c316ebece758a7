/*
 * Keeps the run's failure text behind one mutex, so that any thread can report or check it, and
 * times the writers' threads.
 */
#include "Common.h"

#include <cstdio>
#include <mutex>
#include <thread>

namespace bench_mosquitto {
namespace {

std::string failure;   // the first failure of the run
std::mutex failMutex;  // guards failure

}  // namespace

void Fail(const std::string& why) {
  std::lock_guard lock(failMutex);
  if (failure.empty()) failure = why;
}

bool Failed() {
  std::lock_guard lock(failMutex);
  return !failure.empty();
}

std::string Failure() {
  std::lock_guard lock(failMutex);
  return failure;
}

double LoadAverage() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    // An unreadable figure becomes 0 instead of failing the run.
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

// The time spans starting the first thread to joining the last: 4 writers of 1000 writes in 2 s
// give 2000 per second.
double RunWriters(std::size_t writers, int perWriter, const std::function<bool(std::size_t)>& writer) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  const int64_t t0 = NowNs();
  for (std::size_t i = 0; i < writers; ++i) threads.emplace_back([&, i] { ok = writer(i) && ok; });
  for (auto& t : threads) t.join();
  const int64_t t1 = NowNs();
  return ok ? double(writers) * perWriter * 1e9 / double(t1 - t0) : -1;
}

}  // namespace bench_mosquitto

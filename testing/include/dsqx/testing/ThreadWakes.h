// How often a thread has woken, from what Linux keeps for it in /proc: each time a thread sleeps it
// makes one voluntary context switch, so a thread that was asleep before and after a stretch of time
// and made no voluntary switch in between never woke. For tests of threads that must sleep until
// they are needed. Header only.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dsqx/testing/Deadline.h"

namespace dsqx::testing {

struct ThreadSample {
  char state = '?';            ///< 'S' while the thread sleeps in a wait, 'R' once woken, as in proc(5)
  long voluntarySwitches = 0;  ///< how many times it went to sleep
};

/// The calling thread's id, for ThreadOf.
inline pid_t CurrentThreadId() { return gettid(); }

/// Thread `tid` of this process now; nothing once it has ended.
inline std::optional<ThreadSample> ThreadOf(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  if (!status) return std::nullopt;
  ThreadSample sample;
  bool sawState = false, sawSwitches = false;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:")) {
      const auto at = line.find_first_not_of(" \t", 6);
      if (at != std::string::npos) sample.state = line[at];
      sawState = true;
    } else if (line.starts_with("voluntary_ctxt_switches:")) {
      sample.voluntarySwitches = std::stol(line.substr(24));
      sawSwitches = true;
    }
  }
  if (!sawState || !sawSwitches) return std::nullopt;
  return sample;
}

/// Waits until thread `tid` sleeps, seen asleep twice in a row with no wakeup between (so not caught
/// in a passing wait), and returns what it has then; nothing if it has not within the deadline or has ended.
inline std::optional<ThreadSample> WaitUntilAsleep(pid_t tid, std::chrono::milliseconds deadline = kDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::optional<ThreadSample> last;
  for (;;) {
    const std::optional<ThreadSample> sample = ThreadOf(tid);
    if (!sample) return std::nullopt;
    if (sample->state == 'S' && last && last->state == 'S' && last->voluntarySwitches == sample->voluntarySwitches) {
      return sample;
    }
    last = sample;
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling what the kernel shows
  }
}

/// The ids of this process's threads named `name` (pthread_setname_np), in no particular order.
inline std::vector<pid_t> ThreadsNamed(const std::string& name) {
  std::vector<pid_t> tids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) tids.push_back(std::stoi(task.path().filename().string()));
  }
  return tids;
}

}  // namespace dsqx::testing

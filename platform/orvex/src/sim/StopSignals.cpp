#include "StopSignals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <system_error>

namespace orvex::sim {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals(std::stop_source stop) {
  const sigset_t set = StopSet();
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot block SIGINT and SIGTERM");
  }
  waiter_ = std::thread([this, stop, set]() mutable {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    if (closing_.load()) return;
    std::fprintf(stderr, "orvex-sim: %s received, stopping\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    stop.request_stop();
  });
}

// The waiting thread takes one signal and ends; if none came, this one (sent to that thread alone)
// releases it.
StopSignals::~StopSignals() {
  closing_.store(true);
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
}

}  // namespace orvex::sim

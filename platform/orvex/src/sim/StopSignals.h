// SIGINT and SIGTERM as a stop request for orvex-sim.
#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

namespace orvex::sim {

/// Blocks SIGINT and SIGTERM in the calling thread, so that every thread started afterwards (the table
/// library's, the extensions') inherits the mask and none is killed by them, and waits for them on a
/// thread of its own, which requests `stop` when one arrives. Construct it on the main thread before
/// any other thread starts; the destructor ends and joins the waiting thread.
class StopSignals {
 public:
  explicit StopSignals(std::stop_source stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::atomic<bool> closing_{false};  // set by the destructor before it releases the waiting thread
  std::thread waiter_;
};

}  // namespace orvex::sim

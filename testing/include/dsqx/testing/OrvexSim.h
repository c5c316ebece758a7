// orvex-sim as a child process that says when and where it listens: it is started with --port-file in
// a folder of its own, and the test waits for that file rather than reading orvex-sim's log. Used by one
// thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dsqx/testing/Subprocess.h"

namespace dsqx::testing {

class OrvexSim {
 public:
  /// Runs `argv` (orvex-sim's path first) with "--port-file PATH" (PATH in a fresh folder) unless `argv`
  /// names one, and "--listen 127.0.0.1:0" unless it has a --listen: a port of its own, since tests run
  /// side by side and a real orvex-sim may hold the default one. `env` and `limits` as for Subprocess;
  /// XDG_STATE_HOME is a fresh folder of its own unless `env` names one, so that its recordings go there.
  explicit OrvexSim(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                    OutputLimits limits = {});
  /// Kills orvex-sim if it still runs, and removes both folders.
  ~OrvexSim();
  OrvexSim(const OrvexSim&) = delete;
  OrvexSim& operator=(const OrvexSim&) = delete;

  /// Waits until orvex-sim listens (its port file exists) and returns the port; nothing if it ended
  /// first or `timeout` passed.
  std::optional<uint16_t> WaitUntilListening(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// SIGTERM, as a user's Ctrl-C, then its exit code (Subprocess::Wait).
  std::optional<int> Stop();

  Subprocess& process() { return *process_; }
  const std::string& portFile() const { return portFile_; }
  /// Where it records by default: XDG_STATE_HOME's "orvex-sim" (unless `env` gave XDG_STATE_HOME).
  std::string recordingDir() const { return stateFolder_ + "/orvex-sim"; }

 private:
  std::string folder_;
  std::string portFile_;
  std::string stateFolder_;
  std::optional<Subprocess> process_;
};

}  // namespace dsqx::testing

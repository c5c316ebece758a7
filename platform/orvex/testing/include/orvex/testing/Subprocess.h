// A child process for tests: started with its stdout and stderr captured, waited on with deadlines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace orvex::testing {

/// How much of the child's output is read: after this many lines of a stream its pipe is closed, as
/// `| head -n N` does, and the child's later writes to it fail (EPIPE, or SIGPIPE unless it ignores it).
struct OutputLimits {
  std::optional<std::size_t> stdoutLines = std::nullopt;
  std::optional<std::size_t> stderrLines = std::nullopt;
};

class Subprocess {
 public:
  /// Starts `argv[0]` (a path) with `argv`; `env` entries are added to (or replace) this process's
  /// environment. The child starts with SIGPIPE at its default action, as from a shell. Throws
  /// std::runtime_error if the process cannot be started.
  explicit Subprocess(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                      OutputLimits limits = {});
  /// Kills the child if it still runs, and reaps it.
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

  /// Waits until `ready(stdout, stderr)` holds or `timeout` passes; returns whether it held.
  bool WaitForOutput(const std::function<bool(const std::string& out, const std::string& err)>& ready,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  void Signal(int signal) const;
  /// Waits for the child to end and for its output to be read. Returns its exit code, 128 + the
  /// signal number if a signal ended it, or nothing if it still runs after `timeout` (then it is
  /// killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void Read(int fd, std::string& into, std::optional<std::size_t> lines);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;  // guards out_, err_
  std::condition_variable changed_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

}  // namespace orvex::testing

// Runs the qx executable for process tests.
#pragma once

#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsqx/testing/Subprocess.h"

namespace qxcli::testing {

struct QxResult {
  std::optional<int> code;  ///< nothing if qx still ran after 30 s (it was killed)
  std::string out, err;
};

inline std::vector<std::string> QxArgs(std::vector<std::string> args) {
  args.insert(args.begin(), QX_PATH);
  return args;
}

/// Runs qx with `args` to its end.
inline QxResult RunQx(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                      dsqx::testing::OutputLimits limits = {}) {
  dsqx::testing::Subprocess qx(QxArgs(std::move(args)), std::move(env), limits);
  QxResult result;
  result.code = qx.Wait();
  result.out = qx.Stdout();
  result.err = qx.Stderr();
  return result;
}

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// Runs a command that follows the server (watch, log) until its output shows `shown`, then stops it
/// with `signal`.
inline QxResult FollowUntil(std::vector<std::string> args, const std::string& shown, int signal = SIGTERM,
                            std::map<std::string, std::string> env = {}) {
  dsqx::testing::Subprocess qx(QxArgs(std::move(args)), std::move(env));
  EXPECT_TRUE(qx.WaitForOutput([&](const std::string& out, const std::string&) { return Contains(out, shown); }))
      << "no " << shown << " in: " << qx.Stdout() << qx.Stderr();
  qx.Signal(signal);
  QxResult result;
  result.code = qx.Wait();
  result.out = qx.Stdout();
  result.err = qx.Stderr();
  return result;
}

}  // namespace qxcli::testing

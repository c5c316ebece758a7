// Runs the qx executable for process tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvex/testing/Subprocess.h"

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
                      orvex::testing::OutputLimits limits = {}) {
  orvex::testing::Subprocess qx(QxArgs(std::move(args)), std::move(env), limits);
  QxResult result;
  result.code = qx.Wait();
  result.out = qx.Stdout();
  result.err = qx.Stderr();
  return result;
}

}  // namespace qxcli::testing

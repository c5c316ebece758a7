#include "dsqx/testing/OrvexSim.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dsqx::testing {
namespace {

// The port in a port file: digits and a newline, as orvex-sim writes it; nothing for anything else.
std::optional<uint16_t> ReadPortFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const std::string line = text.str();
  if (!line.ends_with('\n')) return std::nullopt;
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size() - 1, port);
  if (ec != std::errc() || end != line.data() + line.size() - 1) return std::nullopt;
  return port;
}

}  // namespace

OrvexSim::OrvexSim(std::vector<std::string> argv, std::map<std::string, std::string> env, OutputLimits limits) {
  std::string folder = (std::filesystem::temp_directory_path() / "orvex-sim-XXXXXX").string();
  if (!mkdtemp(folder.data())) throw std::runtime_error("mkdtemp " + folder + ": " + std::strerror(errno));
  folder_ = folder;
  if (std::find(argv.begin(), argv.end(), "--listen") == argv.end()) {
    argv.insert(argv.begin() + 1, {"--listen", "127.0.0.1:0"});
  }
  if (const auto given = std::find(argv.begin(), argv.end(), "--port-file"); given != argv.end() && given + 1 != argv.end()) {
    portFile_ = *(given + 1);
  } else {
    portFile_ = folder_ + "/port";
    argv.insert(argv.begin() + 1, {"--port-file", portFile_});
  }
  // Its recordings go to a folder of the test's, not to the user's state folder, unless the test says where.
  std::string state = (std::filesystem::temp_directory_path() / "orvex-sim-state-XXXXXX").string();
  if (!mkdtemp(state.data())) throw std::runtime_error("mkdtemp " + state + ": " + std::strerror(errno));
  stateFolder_ = state;
  env.try_emplace("XDG_STATE_HOME", stateFolder_);
  process_.emplace(std::move(argv), std::move(env), limits);
}

OrvexSim::~OrvexSim() {
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
  std::filesystem::remove_all(stateFolder_, ignored);
}

std::optional<uint16_t> OrvexSim::WaitUntilListening(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The file appears whole (orvex-sim renames it into place), so one that exists can be read.
    if (const auto port = ReadPortFile(portFile_)) return port;
    if (process_->Ended() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polling a file's appearance; inotify would save little for a start that takes milliseconds.
    poll(nullptr, 0, 10);
  }
}

std::optional<int> OrvexSim::Stop() {
  process_->Signal(SIGTERM);
  return process_->Wait();
}

}  // namespace dsqx::testing

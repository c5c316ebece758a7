// orvex-sim: the simulator host. Loads the extensions, then runs the robot program on the main thread
// until SIGINT or SIGTERM. It writes only to stderr; stdout belongs to the extensions.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ExtensionLoader.h"
#include "NetworkOptions.h"
#include "PortFile.h"
#include "RecordOptions.h"
#include "RobotProgram.h"
#include "StopSignals.h"
#include "quendle/Quendle.h"

namespace {

constexpr int kUsageError = 2;

// What the command line sets; every option is declared in AddOptions.
struct Options {
  std::vector<std::string> extensions;  // --extension, in the order given
  orvex::sim::NetworkOptions network;
  orvex::sim::RecordOptions record;
};

void AddOptions(CLI::App& app, Options& options) {
  app.set_version_flag("--version", "orvex-sim " ORVEX_VERSION);
  app.add_option("--extension", options.extensions,
                 "Extension library to load (repeatable). A name without '/' is a file in the current "
                 "folder.")
      ->type_name("PATH")
      ->allow_extra_args(false);
  orvex::sim::AddNetworkOptions(app, options.network);
  orvex::sim::AddRecordOptions(app, options.record);
  app.footer("Environment:\n  ORVEX_EXTENSIONS  ':'-separated extension paths, loaded before the "
             "--extension ones.\n");
}

// ORVEX_EXTENSIONS' entries first, then the --extension ones.
std::vector<std::string> ExtensionsToLoad(const Options& options) {
  std::vector<std::string> paths;
  if (const char* list = std::getenv("ORVEX_EXTENSIONS")) paths = orvex::sim::SplitExtensionList(list);
  paths.insert(paths.end(), options.extensions.begin(), options.extensions.end());
  return paths;
}

// Stops the table instance's threads on every way out of Run, before static objects are destroyed.
struct StopInstanceOnExit {
  quendle::QuendleInstance instance;
  ~StopInstanceOnExit() { instance.Stop(); }
};

int Run(const Options& options) {
  // First of all, so that every thread started from here on has SIGINT and SIGTERM blocked.
  std::stop_source stop;
  const orvex::sim::StopSignals signals(stop);

  // Extensions use the default instance from their entry points on.
  quendle::QuendleInstance::ConfigureDefault(orvex::sim::TableSettings(options.network));
  const StopInstanceOnExit table{quendle::QuendleInstance::GetDefault()};
  // Before the extensions, so that the session holds every write they make. Stopped after the server
  // (declared before it), so that it records the peers leaving.
  const auto recording = orvex::sim::StartRecording(options.record, table.instance);
  // This thread's writes are the host's (the robot program's), but for those an extension makes while it
  // starts; the listeners it registers keep its name for the writes of their callbacks.
  const quendle::LocalWriterScope host("host");

  orvex::sim::ExtensionLoader loader;
  for (const std::string& path : ExtensionsToLoad(options)) {
    const quendle::LocalWriterScope extension("extension " + std::filesystem::path(path).filename().string());
    if (const auto error = loader.Load(path)) {
      std::fprintf(stderr, "%s\n", error->c_str());
      return EXIT_FAILURE;
    }
  }

  // The recordings for the page; it outlives the server, which may still hand it requests until it stops.
  const auto recordings = orvex::sim::StartRecordingApi(options.record, recording.get());
  // Once the extensions have published their entries, so that a peer's first snapshot holds them.
  // Declared after the instance's guard: the server stops before the instance does.
  const auto server = orvex::sim::StartNetwork(options.network, table.instance, {orvex::sim::kRobotView},
                                               orvex::sim::RecordingHooks(recording.get(), recordings.get()));
  // Removed before the server stops: while the file exists, the port answers.
  const orvex::sim::PortFile portFile(options.network.portFile, server->port());

  orvex::sim::RobotProgram robot(table.instance);
  robot.Run(stop.get_token());
  table.instance.PostLog("orvex-sim: stopping");  // the peers' last word before the server closes them
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (`orvex-sim 2>&1 | head`) must not stop the robot: writes then just fail.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"orvex-sim: the simulator host. Loads extension libraries and runs the robot program "
               "until SIGINT or SIGTERM."};
  Options options;
  AddOptions(app, options);
  // One line that names the option, and the usual exit code for usage errors.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "orvex-sim: " + std::string(e.what()) + "; orvex-sim --help shows the usage\n";
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? EXIT_SUCCESS : kUsageError;
  }
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvex-sim: %s\n", e.what());
    return EXIT_FAILURE;
  }
}

/*
 * Turns the recording options into a running recorder, an API over the recorded sessions and the
 * server hooks that feed both. The recorder comes first, since the API takes its session id, and
 * the hooks come last, since they point at the two. Either may be null, and the hooks then leave
 * out its part.
 */
#include "RecordOptions.h"

#include <cstdio>
#include <exception>
#include <optional>

#include <CLI/CLI.hpp>

#include "RobotProgram.h"
#include "recorder/SessionFolder.h"

namespace orvex::sim {

void AddRecordOptions(CLI::App& app, RecordOptions& options) {
  // Looked up here for the help text alone: options.dir stays empty unless --record is given, and
  // FolderOf finds the default again when it is needed.
  const std::optional<std::string> folder = recorder::DefaultRecordingDir();
  auto* record = app.add_option("--record", options.dir,
                                "Folder of the session recordings (one SQLite file per run of orvex-sim), by default "
                                "$XDG_STATE_HOME/orvex-sim, else ~/.local/state/orvex-sim" +
                                    (folder ? " (here " + *folder + ")" : std::string()) + ".")
                     ->type_name("DIR");
  // Giving both --record and --no-record is a parse error, so neither has to win over the other.
  app.add_flag("--no-record", options.off, "Record nothing of this run.")->excludes(record);
  app.add_option("--record-keep", options.keep,
                 "Sessions kept in the recording folder, this one included: the oldest go when a new one starts.")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
  app.add_option("--record-keep-mib", options.keepMiB,
                 "Most MiB the kept sessions may hold together: the oldest go, when a new one starts, until they fit.")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 30));
}

namespace {

// Shared by the recorder and the API, so that both work on the same folder. Empty when no --record
// was given and there is no default either.
std::optional<std::string> FolderOf(const RecordOptions& options) {
  return options.dir.empty() ? recorder::DefaultRecordingDir() : std::optional<std::string>(options.dir);
}

}  // namespace

std::unique_ptr<recorder::Recorder> StartRecording(const RecordOptions& options, quendle::QuendleInstance instance) {
  if (options.off) return nullptr;
  recorder::RecorderSettings settings;
  if (const std::optional<std::string> folder = FolderOf(options)) {
    settings.dir = *folder;
  } else {
    std::fprintf(stderr, "orvex-sim: not recording: neither XDG_STATE_HOME nor HOME names a folder; "
                         "give one with --record DIR, or --no-record\n");
    return nullptr;
  }
  settings.keepSessions = options.keep;
  // MiB to bytes: the default 1024 becomes 1073741824, and the largest value the option accepts,
  // 2^30, becomes 2^50, which fits in 64 bits.
  settings.keepBytes = options.keepMiB << 20;
  settings.version = ORVEX_VERSION;
  // The match time alone at the step at which the robot program publishes it: what a peer saw.
  settings.matchTimeStepMs = kMatchTimeStepMs;
  try {
    auto started = recorder::Recorder::Start(instance, settings);
    std::fprintf(stderr, "recording: %s\n", started->path().c_str());
    return started;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvex-sim: not recording: %s; choose another folder with --record DIR, or --no-record\n", e.what());
    return nullptr;
  }
}

std::unique_ptr<recorder::RecordingApi> StartRecordingApi(const RecordOptions& options, const recorder::Recorder* recording) {
  const std::optional<std::string> folder = FolderOf(options);
  if (!folder) return nullptr;
  // An empty session id is passed when this run is not being recorded.
  return std::make_unique<recorder::RecordingApi>(
      recorder::RecordingApiSettings{*folder, recording ? recording->sessionId() : std::string()});
}

// The hooks hold plain pointers and own nothing: `recording` and `api` must outlive whatever
// server is given them.
quendle::ServerSettings RecordingHooks(recorder::Recorder* recording, recorder::RecordingApi* api) {
  quendle::ServerSettings hooks;
  if (recording) hooks.onPeerEvent = [recording](const quendle::PeerEvent& event) { recording->OnPeerEvent(event); };
  if (api) {
    hooks.routes.push_back(quendle::HttpRoute{
        std::string(recorder::RecordingApi::kPrefix),
        [api](const std::string& target, std::function<void(quendle::HttpRouteResponse)> reply) {
          // `reply` moves into the inner callback, so it is still there if the answer comes after
          // this handler has returned. The descriptor in answer.fd is handed on as a number, not
          // duplicated.
          api->Handle(target, [reply = std::move(reply)](recorder::ApiResponse answer) {
            reply(quendle::HttpRouteResponse{answer.status, std::move(answer.contentType), std::move(answer.body), answer.fd,
                                             std::move(answer.attachment)});
          });
        }});
  }
  return hooks;
}

}  // namespace orvex::sim

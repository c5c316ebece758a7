// orvex-sim's recording: on by default, into the per-user state folder; where, whether, and how many old
// sessions are kept. Runs on the host's main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quendle/Quendle.h"
#include "quendle/Server.h"
#include "recorder/Recorder.h"
#include "recorder/RecordingApi.h"

namespace CLI {
class App;
}

namespace orvex::sim {

struct RecordOptions {
  std::string dir;            ///< --record DIR; empty: the default folder
  bool off = false;           ///< --no-record
  std::size_t keep = 50;      ///< --record-keep N: sessions kept, this one included
  uint64_t keepMiB = 1024;    ///< --record-keep-mib N: what they may hold together
};

/// Declares --record, --no-record, --record-keep and --record-keep-mib, filling `options`.
void AddRecordOptions(CLI::App& app, RecordOptions& options);

/// The recorder the options ask for, started on `instance`, or null: recording is off, or it cannot
/// start (then one line on stderr says why and what to do; the robot is driven all the same). Prints
/// "recording: PATH" on stderr when it records.
std::unique_ptr<recorder::Recorder> StartRecording(const RecordOptions& options, quendle::QuendleInstance instance);

/// The recordings, read-only, for the page: the API over the folder the options name (also with
/// --no-record: the sessions recorded before), or null if no folder can be named. `recording` is this
/// run's, if any.
std::unique_ptr<recorder::RecordingApi> StartRecordingApi(const RecordOptions& options, const recorder::Recorder* recording);

/// The table server's hooks for them: peer events into `recording`, GET /api/ into `api` (either may be null).
quendle::ServerSettings RecordingHooks(recorder::Recorder* recording, recorder::RecordingApi* api);

}  // namespace orvex::sim

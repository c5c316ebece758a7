// What the API reads from one session's file, as JSON (docs/recording.md). The API's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Sqlite.h"
#include "recorder/SessionFolder.h"

namespace orvex::recorder::detail {

/// A request the session cannot answer (an entry it never wrote, one that is not a number): the status
/// and the reason.
struct QueryRefusal {
  int status;
  std::string message;
};

/// Most points a series or the match time is sent as, over the whole session.
inline constexpr std::size_t kMaxPoints = 2000;
/// Most items of one kind (log lines, peer events, bands) a timeline carries; past it, "truncated".
inline constexpr std::size_t kMaxItems = 20000;

/// Throws SqliteError for a file that is not a recording of this version.
void CheckFormat(Database& db);
/// id, start, end, length, state, counts, size.
nlohmann::json Summary(Database& db, const SessionFile& file);
/// The summary, every entry written (name, type, writes) and the gaps.
nlohmann::json Detail(Database& db, const SessionFile& file);
/// The driver station's bands, the match time, the log, the peers and the gaps.
nlohmann::json Timeline(Database& db, const SessionFile& file);
/// A number (or boolean, as 0 and 1) entry's values over the session.
nlohmann::json Series(Database& db, const std::string& name);
/// Every entry as it was at `atUs`, who wrote it, the latest writes up to then and the robot's state.
nlohmann::json TableAt(Database& db, int64_t atUs);

}  // namespace orvex::recorder::detail

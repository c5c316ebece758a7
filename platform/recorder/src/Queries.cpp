/*
 * Reads one session's database and builds the JSON answers about it. Each function runs its own
 * SELECTs; Detail and Timeline build on Summary, so the three agree on a session's state and
 * length. Times are stored in microseconds and leave as milliseconds through Ms, while long runs
 * of points pass through Thinner to keep an answer small. A database that is not as expected ends
 * in a SqliteError, and a series the session cannot give in a QueryRefusal with its status.
 */
#include "Queries.h"

#include <algorithm>
#include <cmath>

#include "Schema.h"

namespace orvex::recorder::detail {
namespace {

using nlohmann::json;

// Keeps the fraction: 1500 µs is 1.5 ms.
double Ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

json OptionalText(const Statement& row, int column) {
  return row.IsNull(column) ? json(nullptr) : json(std::string(row.Text(column)));
}

// A recorded value (JSON text) as JSON; text that does not parse (it always does) as a string.
json Value(std::string_view text) {
  // The `false` turns exceptions off; a failed parse comes back as a discarded value instead.
  json value = json::parse(text, nullptr, false);
  return value.is_discarded() ? json(std::string(text)) : value;
}

// A number from a recorded value: a double, a boolean as 0 or 1; NaN and the infinities are gaps.
std::optional<double> Number(const json& value) {
  // Strings, arrays, objects and null give nothing, which Series turns into a point without a
  // value.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// Who wrote, as the page shows it.
json Writer(const Statement& row, int column) {
  // Reads five columns in a row from `column` on: kind, name, peer, role, address. A query that
  // feeds this must select them in that order. Those that are NULL are left out of the object
  // rather than set to null.
  json writer = {{"kind", std::string(row.Text(column))}};
  if (!row.IsNull(column + 1)) writer["name"] = std::string(row.Text(column + 1));
  if (!row.IsNull(column + 2)) writer["peer"] = row.Int(column + 2);
  if (!row.IsNull(column + 3)) writer["role"] = std::string(row.Text(column + 3));
  if (!row.IsNull(column + 4)) writer["address"] = std::string(row.Text(column + 4));
  return writer;
}

// Points of (t, value) thinned to at most about kMaxPoints: the first and the last of each slice of time,
// so that steps and resets stay where they were.
class Thinner {
 public:
  // Each slice yields at most two points, hence half of kMaxPoints slices. Were kMaxPoints 1000, a
  // span of 10 s would give slices of 10'000'000 / 500 = 20'000 µs. The minimum of 1 keeps Add
  // from dividing by zero in an empty or very short session.
  explicit Thinner(int64_t spanUs) : sliceUs_(std::max<int64_t>(1, spanUs / static_cast<int64_t>(kMaxPoints / 2))) {}
  // A slice's first point is stored at once; later ones overwrite each other in last_, so the
  // final one survives. With slices of 20'000 µs, points at 1000, 5000, 19'000 and 21'000 µs leave
  // those at 1, 19 and 21 ms. Points must come in order of time, since going back to an earlier
  // slice would start it afresh and add points.
  void Add(int64_t us, const json& value) {
    const int64_t slice = us / sliceUs_;
    if (slice != slice_) {
      Flush();
      slice_ = slice;
      points_.push_back(json::array({Ms(us), value}));
    } else {
      last_ = json::array({Ms(us), value});
    }
  }
  json Take() {
    Flush();
    return std::move(points_);
  }

 private:
  void Flush() {
    // A point is an array even when its value is null, so a null last_ means only that the slice
    // had no second point.
    if (!last_.is_null()) points_.push_back(std::move(last_));
    last_ = nullptr;
  }
  int64_t sliceUs_;
  int64_t slice_ = -1;
  json last_;
  json points_ = json::array();
};

// The rows of `sql` (whose one parameter is its LIMIT) made items by `item`, at most kMaxItems of them;
// `truncated` is set if there were more.
template <class Item>
json Bounded(Database& db, const char* sql, bool& truncated, Item item) {
  json items = json::array();
  Statement rows = db.Prepare(sql);
  // Asks for one row more than may be returned; if it comes, there was more to show, and it is
  // dropped again below.
  rows.Bind(1, static_cast<int64_t>(kMaxItems + 1));
  while (rows.Step()) items.push_back(item(rows));
  if (items.size() > kMaxItems) {
    items.erase(items.end() - 1);
    // Only ever set, not cleared, so that several lists can share one flag.
    truncated = true;
  }
  return items;
}

// The session's length in µs: its end, or for one that runs or was cut the last event's time. The session
// row's last_mono_us may lag its events (the writer brings it up to date only now and then): the last
// row of each table, found by its seq, has the time.
constexpr std::string_view kSpanSql =
    "COALESCE(ended_mono_us, MAX(last_mono_us,"
    " COALESCE((SELECT mono_us FROM writes ORDER BY seq DESC LIMIT 1), 0),"
    " COALESCE((SELECT mono_us FROM log ORDER BY seq DESC LIMIT 1), 0),"
    " COALESCE((SELECT mono_us FROM peer_events ORDER BY seq DESC LIMIT 1), 0),"
    " COALESCE((SELECT mono_us FROM driver_station ORDER BY seq DESC LIMIT 1), 0),"
    " COALESCE((SELECT mono_us FROM gaps ORDER BY seq DESC LIMIT 1), 0)))";

// A session row without an end falls back to the latest time found in the tables; no session row
// at all gives 0.
int64_t SpanUs(Database& db) {
  Statement span = db.Prepare("SELECT " + std::string(kSpanSql) + " FROM session");
  return span.Step() ? span.Int(0) : 0;
}

}  // namespace

void CheckFormat(Database& db) {
  Statement version = db.Prepare("PRAGMA user_version");
  Statement application = db.Prepare("PRAGMA application_id");
  // Both numbers must match: the application id tells other programs' databases apart, the version
  // other formats of the recorder's own.
  if (!version.Step() || !application.Step() || version.Int(0) != kSchemaVersion || application.Int(0) != kApplicationId) {
    throw SqliteError("not a recording of this orvex-sim (format " + std::to_string(kSchemaVersion) + ")", SQLITE_FORMAT);
  }
}

json Summary(Database& db, const SessionFile& file) {
  // `gaps` counts the gaps and `lostEvents` adds up what they lost: two gaps of 3 and 5 events
  // give 2 and 8. SUM over no rows is NULL, which COALESCE makes 0.
  Statement row = db.Prepare(
      "SELECT started_wall_us, ended_wall_us, " + std::string(kSpanSql) + ", enables, estops, console_losses, "
      "(SELECT COUNT(*) FROM gaps), (SELECT COALESCE(SUM(events), 0) FROM gaps) FROM session");
  if (!row.Step()) throw SqliteError("the recording has no session row", SQLITE_CORRUPT);
  const bool ended = !row.IsNull(1);
  return {
      {"id", file.id},
      {"startedAt", Ms(row.Int(0))},
      {"endedAt", ended ? json(Ms(row.Int(1))) : json(nullptr)},
      {"durationMs", Ms(row.Int(2))},
      {"state", file.live ? "recording" : ended ? "ended" : "cut"},
      {"enables", row.Int(3)},
      {"estops", row.Int(4)},
      {"consoleLosses", row.Int(5)},
      {"gaps", row.Int(6)},
      {"lostEvents", row.Int(7)},
      {"bytes", file.bytes},
  };
}

json Detail(Database& db, const SessionFile& file) {
  json detail = Summary(db, file);
  json entries = json::array();
  // The type shown is that of the entry's latest write, as an entry may change type during a
  // session; seq decides between writes of the same microsecond.
  Statement row = db.Prepare(
      "SELECT e.name, (SELECT type FROM writes WHERE entry = e.id ORDER BY mono_us DESC, seq DESC LIMIT 1), "
      "(SELECT COUNT(*) FROM writes WHERE entry = e.id) FROM entries e ORDER BY e.name");
  while (row.Step()) entries.push_back({{"name", std::string(row.Text(0))}, {"type", std::string(row.Text(1))}, {"writes", row.Int(2)}});
  detail["entries"] = std::move(entries);
  return detail;
}

// Reads the robot rows once for two results, the bands and the match time. `truncated` is shared
// by the bands, the log and the peers, so it says that something was left out but not which.
json Timeline(Database& db, const SessionFile& file) {
  json timeline = {{"session", Summary(db, file)}};
  const int64_t span = SpanUs(db);

  // The driver station, as bands: a row wherever enabled, mode, e-stop, station or the attached flags
  // change. The match time, thinned.
  json bands = json::array();
  Thinner matchTime(span);
  Statement ds = db.Prepare("SELECT mono_us, mode, enabled, estop, station, ds_attached, fms_attached, match_time FROM robot ORDER BY seq");
  std::string last;
  bool truncated = false;
  while (ds.Step()) {
    std::string key;
    // The separator keeps neighbouring columns apart, so that "1" and "23" do not look like "12"
    // and "3". The match time is left out of the key, since it would start a new band each time it
    // counts down.
    for (int column = 1; column <= 6; ++column) (key += ds.Text(column)) += '\x1f';
    // A key holds at least its six separators, so it differs from the empty `last` and the first
    // row opens a band.
    if (key != last) {
      if (bands.size() >= kMaxItems) {
        // The loop goes on past the limit, because the match time still needs the remaining rows.
        truncated = true;
      } else {
        bands.push_back({{"t", Ms(ds.Int(0))}, {"mode", std::string(ds.Text(1))}, {"enabled", ds.Int(2) != 0},
                         {"estop", ds.Int(3) != 0}, {"station", std::string(ds.Text(4))},
                         {"dsAttached", ds.Int(5) != 0}, {"fmsAttached", ds.Int(6) != 0}});
      }
      last = std::move(key);
    }
    // JSON has no NaN or infinity; such a time becomes a null value at its moment.
    matchTime.Add(ds.Int(0), std::isfinite(ds.Real(7)) ? json(ds.Real(7)) : json(nullptr));
  }
  timeline["bands"] = std::move(bands);
  timeline["matchTime"] = matchTime.Take();

  timeline["log"] = Bounded(db, "SELECT mono_us, text FROM log ORDER BY seq LIMIT ?", truncated, [](const Statement& row) {
    return json{{"t", Ms(row.Int(0))}, {"text", std::string(row.Text(1))}};
  });
  timeline["peers"] = Bounded(
      db, "SELECT mono_us, peer, event, role, address, detail FROM peer_events ORDER BY seq LIMIT ?", truncated,
      [](const Statement& row) {
        return json{{"t", Ms(row.Int(0))}, {"peer", row.Int(1)}, {"event", std::string(row.Text(2))},
                    {"role", OptionalText(row, 3)}, {"address", OptionalText(row, 4)}, {"detail", OptionalText(row, 5)}};
      });

  json gaps = json::array();
  Statement gap = db.Prepare("SELECT from_mono_us, to_mono_us, events, reason FROM gaps ORDER BY seq LIMIT ?");
  gap.Bind(1, static_cast<int64_t>(kMaxItems));
  while (gap.Step()) {
    gaps.push_back({{"from", Ms(gap.Int(0))}, {"to", Ms(gap.Int(1))}, {"events", gap.Int(2)}, {"reason", std::string(gap.Text(3))}});
  }
  timeline["gaps"] = std::move(gaps);
  timeline["truncated"] = truncated;
  return timeline;
}

// Finds the entry's id by name, then thins its writes over the whole session's span, so the slices
// do not depend on when this entry was written. An unknown name is refused with 404, an entry that
// never had a fitting type with 400.
json Series(Database& db, const std::string& name) {
  Statement entry = db.Prepare("SELECT id FROM entries WHERE name = ?");
  entry.Bind(1, std::string_view(name));
  if (!entry.Step()) throw QueryRefusal{404, "the session has no entry " + name.substr(0, 200)};
  const int64_t id = entry.Int(0);
  // In order of time, as Thinner needs; seq settles writes of the same microsecond.
  Statement rows = db.Prepare("SELECT mono_us, type, value FROM writes WHERE entry = ? ORDER BY mono_us, seq");
  rows.Bind(1, id);
  Thinner points(SpanUs(db));
  bool any = false;
  while (rows.Step()) {
    const std::string_view type = rows.Text(1);
    if (type != "double" && type != "boolean") continue;  // a stretch of another type leaves a hole
    // Set by the type and not by the value, so an entry that held only NaN gives points without
    // values rather than a refusal.
    any = true;
    const std::optional<double> number = Number(Value(rows.Text(2)));
    points.Add(rows.Int(0), number && std::isfinite(*number) ? json(*number) : json(nullptr));
  }
  if (!any) throw QueryRefusal{400, name.substr(0, 200) + " never held a number or a boolean in this session"};
  return {{"name", name}, {"points", points.Take()}};
}

// Rebuilds the state at one moment: each entry's value, the latest changes, the robot's state and
// the events lost. Rows at exactly atUs count as already happened.
json TableAt(Database& db, int64_t atUs) {
  json table = {{"at", Ms(atUs)}};
  json entries = json::array();
  // The inner SELECT picks each entry's last write up to ?1: with writes at 1000, 2000 and 3000 µs
  // and a moment of 2500, it is the one at 2000. An entry not yet written then matches nothing and
  // drops out of the join. The address comes from the peer's connect event.
  Statement row = db.Prepare(
      "SELECT e.name, w.mono_us, w.type, w.value, w.writer, w.writer_name, w.peer, w.role, "
      "(SELECT address FROM peer_events c WHERE c.peer = w.peer AND c.event = 'connect') "
      "FROM entries e JOIN writes w ON w.seq = (SELECT seq FROM writes WHERE entry = e.id AND mono_us <= ?1 "
      "ORDER BY mono_us DESC, seq DESC LIMIT 1) ORDER BY e.name");
  row.Bind(1, atUs);
  while (row.Step()) {
    entries.push_back({{"name", std::string(row.Text(0))}, {"t", Ms(row.Int(1))}, {"type", std::string(row.Text(2))},
                       {"value", Value(row.Text(3))}, {"writer", Writer(row, 4)}});
  }
  table["entries"] = std::move(entries);

  json recent = json::array();
  // The newest come first, at most 30. Columns 4 to 8 are in the order that Writer reads.
  Statement latest = db.Prepare(
      "SELECT name, mono_us, type, value, writer, writer_name, peer, role, address FROM changes "
      "WHERE mono_us <= ? ORDER BY seq DESC LIMIT 30");
  latest.Bind(1, atUs);
  while (latest.Step()) {
    recent.push_back({{"name", std::string(latest.Text(0))}, {"t", Ms(latest.Int(1))}, {"type", std::string(latest.Text(2))},
                      {"value", Value(latest.Text(3))}, {"writer", Writer(latest, 4)}});
  }
  table["recent"] = std::move(recent);

  Statement robot = db.Prepare("SELECT mode, enabled, estop, station, match_time FROM robot WHERE mono_us <= ? ORDER BY seq DESC LIMIT 1");
  robot.Bind(1, atUs);
  // Before the first robot row there is no state to show, and the answer is null.
  table["robot"] = robot.Step() ? json{{"mode", std::string(robot.Text(0))}, {"enabled", robot.Int(1) != 0},
                                       {"estop", robot.Int(2) != 0}, {"station", std::string(robot.Text(3))},
                                       {"matchTime", robot.Real(4)}}
                                : json(nullptr);
  // A gap counts in full once it has begun, since when each event in it was lost is not recorded:
  // one of 8 events from 1000 to 5000 µs adds 8 at 2000.
  Statement lost = db.Prepare("SELECT COALESCE(SUM(events), 0) FROM gaps WHERE from_mono_us <= ?");
  lost.Bind(1, atUs);
  table["lostBefore"] = lost.Step() ? lost.Int(0) : 0;
  return table;
}

}  // namespace orvex::recorder::detail

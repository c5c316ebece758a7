#include "Schema.h"

namespace orvex::recorder::detail {

// Every event row has `seq` (the order of the whole session, across tables), `wall_us` (microseconds since
// the Unix epoch, by the wall clock) and `mono_us` (microseconds since the session began, by the monotonic
// clock, which no clock change moves); `mono_us` never goes back as `seq` grows, so the order of `seq`
// is the order of time and a moment's rows are found by `seq` without an index of their own (each index
// is pages more to write with every transaction). Values are JSON text with their type's name beside them, so that new
// types (arrays) and new fields (the driver station's joysticks, in `extra`) need no change of layout.
const std::string_view kCreateSchema = R"sql(
BEGIN;
CREATE TABLE session (
  id TEXT NOT NULL,
  started_wall_us INTEGER NOT NULL,
  ended_wall_us INTEGER,
  ended_mono_us INTEGER,
  host TEXT NOT NULL,
  pid INTEGER NOT NULL,
  version TEXT NOT NULL,
  last_mono_us INTEGER NOT NULL DEFAULT 0,
  enables INTEGER NOT NULL DEFAULT 0,
  estops INTEGER NOT NULL DEFAULT 0,
  console_losses INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE entries (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);
CREATE TABLE writes (
  seq INTEGER PRIMARY KEY,
  wall_us INTEGER NOT NULL,
  mono_us INTEGER NOT NULL,
  entry INTEGER NOT NULL REFERENCES entries(id),
  type TEXT NOT NULL,
  value TEXT NOT NULL,
  writer TEXT NOT NULL,
  writer_name TEXT,
  peer INTEGER,
  role TEXT
);
CREATE INDEX writes_by_entry ON writes(entry, mono_us);
CREATE TABLE log (
  seq INTEGER PRIMARY KEY,
  wall_us INTEGER NOT NULL,
  mono_us INTEGER NOT NULL,
  line INTEGER NOT NULL,
  text TEXT NOT NULL
);
CREATE TABLE peer_events (
  seq INTEGER PRIMARY KEY,
  wall_us INTEGER NOT NULL,
  mono_us INTEGER NOT NULL,
  peer INTEGER NOT NULL,
  event TEXT NOT NULL,
  role TEXT,
  address TEXT,
  detail TEXT
);
CREATE TABLE driver_station (
  seq INTEGER PRIMARY KEY,
  wall_us INTEGER NOT NULL,
  mono_us INTEGER NOT NULL,
  enabled INTEGER NOT NULL,
  autonomous INTEGER NOT NULL,
  test INTEGER NOT NULL,
  estop INTEGER NOT NULL,
  fms_attached INTEGER NOT NULL,
  ds_attached INTEGER NOT NULL,
  station TEXT NOT NULL,
  match_time REAL NOT NULL,
  extra TEXT
);
CREATE TABLE gaps (
  seq INTEGER PRIMARY KEY,
  wall_us INTEGER NOT NULL,
  mono_us INTEGER NOT NULL,
  events INTEGER NOT NULL,
  from_wall_us INTEGER NOT NULL,
  to_wall_us INTEGER NOT NULL,
  from_mono_us INTEGER NOT NULL,
  to_mono_us INTEGER NOT NULL,
  reason TEXT NOT NULL
);
CREATE VIEW peers AS
  SELECT peer,
         MIN(mono_us) AS first_mono_us,
         MAX(CASE WHEN event = 'connect' THEN address END) AS address,
         (SELECT role FROM peer_events h WHERE h.peer = p.peer AND h.event = 'hello' ORDER BY seq DESC LIMIT 1) AS role,
         MAX(CASE WHEN event IN ('lost', 'leave') THEN event END) AS ended_by,
         MAX(CASE WHEN event IN ('lost', 'leave') THEN mono_us END) AS ended_mono_us
  FROM peer_events p GROUP BY peer;
CREATE VIEW changes AS
  SELECT w.seq, w.wall_us, w.mono_us, e.name, w.type, w.value, w.writer, w.writer_name, w.peer, w.role,
         (SELECT address FROM peer_events c WHERE c.peer = w.peer AND c.event = 'connect') AS address
  FROM writes w JOIN entries e ON e.id = w.entry;
CREATE VIEW robot AS
  SELECT seq, wall_us, mono_us,
         CASE WHEN test THEN 'test' WHEN autonomous THEN 'auto' ELSE 'teleop' END AS mode,
         enabled, estop, station, match_time, ds_attached, fms_attached
  FROM driver_station;
COMMIT;
)sql";

}  // namespace orvex::recorder::detail

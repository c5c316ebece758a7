/*
 * Turns batches of recorder events into rows of one SQLite file. The constructor lays down the
 * schema, prepares the statements and adds the session row; then Write wraps each batch in a
 * transaction, and End closes the session. Insert numbers events from one counter shared by the
 * tables; table writes gather in writeBatch_, and FlushWrites empties it before another kind of
 * event goes in, so numbered rows reach the file in sequence order. The counter, known entry
 * names, peer roles and summary live in memory beside the file, and Write puts them back when its
 * transaction fails.
 */
#include "SessionWriter.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "RobotProgram.h"
#include "Schema.h"
#include "ValueText.h"

namespace orvex::recorder::detail {
namespace {

// Who wrote, as the writes table says it: the host, an extension, a peer, or this process's other code.
// Local writers are named "host", "host WHAT" or "extension FILE" by orvex-sim (quendle::LocalWriterScope).
std::pair<std::string_view, std::optional<std::string_view>> WriterColumns(const quendle::Writer& writer) {
  using Kind = quendle::Writer::Kind;
  // A peer gets no name here: QueueWrite puts its number and role in columns of their own.
  if (writer.kind == Kind::kPeer) return {"peer", std::nullopt};
  const std::string_view name = writer.name ? std::string_view(*writer.name) : std::string_view();
  for (std::string_view kind : {std::string_view("host"), std::string_view("extension")}) {
    if (name == kind) return {kind, std::nullopt};
    // The space must follow the kind: "extension a.so" gives extension and a.so, while "hostess"
    // matches neither and keeps its whole name below. The name returned is a view into
    // writer.name, so the writer has to outlive it.
    if (name.starts_with(kind) && name.size() > kind.size() && name[kind.size()] == ' ') {
      return {kind, name.substr(kind.size() + 1)};
    }
  }
  const std::string_view kind = writer.kind == Kind::kHost ? "host" : "local";
  return {kind, name.empty() ? std::nullopt : std::optional<std::string_view>(name)};
}

std::optional<std::string_view> Optional(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string_view>(text);
}

// WAL with synchronous=NORMAL: a commit is written to the WAL before it returns (a killed process loses
// nothing committed) without waiting for the disk on every transaction.
bool MakeSchema(Database& db) {
  db.Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA application_id = " +
          std::to_string(kApplicationId) + "; PRAGMA user_version = " + std::to_string(kSchemaVersion));
  // SQLite looks up table names when it prepares a statement, so the tables must exist before the
  // constructor's Prepare calls. The true returned is there only to initialise a member placed
  // ahead of them.
  db.Exec(kCreateSchema);
  return true;
}

}  // namespace

SessionWriter::SessionWriter(const std::string& path, SessionInfo info)
    : info_(std::move(info)),
      db_(path, Database::Mode::kCreate),
      schemaMade_(MakeSchema(db_)),
      begin_(db_.Prepare("BEGIN")),
      commit_(db_.Prepare("COMMIT")),
      rollback_(db_.Prepare("ROLLBACK")),
      entry_(db_.Prepare("INSERT OR IGNORE INTO entries (id, name) VALUES (?, ?)")),
      log_(db_.Prepare("INSERT INTO log (seq, wall_us, mono_us, line, text) VALUES (?, ?, ?, ?, ?)")),
      peer_(db_.Prepare("INSERT INTO peer_events (seq, wall_us, mono_us, peer, event, role, address, detail) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")),
      station_(db_.Prepare("INSERT INTO driver_station (seq, wall_us, mono_us, enabled, autonomous, test, estop, "
                           "fms_attached, ds_attached, station, match_time, extra) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")),
      gap_(db_.Prepare("INSERT INTO gaps (seq, wall_us, mono_us, events, from_wall_us, to_wall_us, from_mono_us, "
                       "to_mono_us, reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")),
      updateSummary_(db_.Prepare("UPDATE session SET last_mono_us = ?, enables = ?, estops = ?, console_losses = ?")) {
  // Zero sets no bound. Otherwise 1,000,000 bytes becomes 244 pages, and a limit below 65,536
  // bytes is raised to 16 pages.
  if (info_.maxFileBytes > 0) {
    // In pages: the file's own bound, which SQLite reports as a full disk.
    db_.Exec("PRAGMA max_page_count = " + std::to_string(std::max<uint64_t>(info_.maxFileBytes / 4096, 16)));
  }
  // Runs outside a transaction, so the row is committed by itself and is there even if no Write
  // follows.
  db_.Prepare("INSERT INTO session (id, started_wall_us, host, pid, version) VALUES (?, ?, ?, ?, ?)")
      .Bind(1, std::string_view(info_.id))
      .Bind(2, info_.start.wallUs)
      .Bind(3, std::string_view(info_.host))
      .Bind(4, static_cast<int64_t>(info_.pid))
      .Bind(5, std::string_view(info_.version))
      .Run();
}

void SessionWriter::Write(const std::vector<Event>& events, const std::optional<Gap>& gap, const std::string& gapReason) {
  const int64_t seqBefore = seq_;
  // Only a hello changes the roles: copied for the rollback only then.
  const bool hello = std::any_of(events.begin(), events.end(), [](const Event& event) {
    const auto* peer = std::get_if<PeerChange>(&event.what);
    return peer && (*peer)->kind == quendle::PeerEvent::Kind::kHello;
  });
  const auto rolesBefore = hello ? roles_ : decltype(roles_)();
  const Summary summaryBefore = summary_;
  const Summary writtenBefore = written_;
  // Only the names added in this turn, so that undoing them needs no copy of the whole of named_.
  std::vector<QX_Entry> namedNow;
  try {
    begin_.Run();
    for (const Event& event : events) {
      if (const auto* write = std::get_if<WriteEvent>(&event.what); write && !named_.contains(write->entry)) {
        entry_.Bind(1, static_cast<int64_t>(write->entry)).Bind(2, quendle::QuendleEntry(write->entry).GetName()).Run();
        // Marked before the commit, so that a second write to the same entry in this turn adds no
        // second name row; the catch block takes the mark back.
        named_.insert(write->entry);
        namedNow.push_back(write->entry);
      }
      Insert(event);
    }
    // InsertGap does not flush by itself. Rows still waiting here must go in before the gap takes
    // the next number, and before the commit that is to cover them.
    FlushWrites();
    if (gap) InsertGap(*gap, gapReason);
    if (!events.empty()) summary_.lastMonoUs = std::max(summary_.lastMonoUs, Mono(events.back().at));
    if (gap) summary_.lastMonoUs = std::max(summary_.lastMonoUs, Mono(gap->to));
    // The session row is a page more in every transaction that touches it: it follows the counts at
    // once, and the time of the last event within kSummaryLagUs.
    if (summary_.enables != written_.enables || summary_.estops != written_.estops ||
        summary_.consoleLosses != written_.consoleLosses || summary_.lastMonoUs - written_.lastMonoUs >= kSummaryLagUs) {
      updateSummary_.Bind(1, summary_.lastMonoUs).Bind(2, summary_.enables).Bind(3, summary_.estops).Bind(4, summary_.consoleLosses).Run();
      // The lag counts from the last update of the row, not from the last turn: with 0 written,
      // 9,999,999 us leaves the row alone and 10,000,000 updates it.
      written_ = summary_;
    }
    commit_.Run();
  } catch (...) {
    // Nothing of this turn stays, in the file or here.
    try {
      // SQLite may have rolled back already, as it can on a full disk, or BEGIN may have failed; a
      // ROLLBACK would then be an error itself. Whatever the rollback throws is dropped, so that
      // the caller gets the first error.
      if (!sqlite3_get_autocommit(db_.handle())) rollback_.Run();
    } catch (...) {
    }
    // Rows left by a failed flush hold views into this turn's events, and would otherwise go in
    // with the next turn.
    writeBatch_.clear();
    // The numbers of the failed turn are given out again, so it leaves no hole in the sequence.
    seq_ = seqBefore;
    if (hello) roles_ = rolesBefore;
    summary_ = summaryBefore;
    written_ = writtenBefore;
    for (QX_Entry entry : namedNow) named_.erase(entry);
    throw;
  }
}

void SessionWriter::Insert(const Event& event) {
  const Stamp& at = event.at;
  if (const auto* write = std::get_if<WriteEvent>(&event.what)) return QueueWrite(at, *write);
  // The writes before this event go first, so that a hello here cannot change the role of one of them.
  FlushWrites();
  // Taken after the flush, and only for events that are not writes, which get theirs in
  // QueueWrite: two writes and a log line become 1, 2 and 3.
  const int64_t seq = ++seq_;
  if (const auto* log = std::get_if<LogEvent>(&event.what)) {
    log_.Bind(1, seq).Bind(2, at.wallUs).Bind(3, Mono(at)).Bind(4, static_cast<int64_t>(log->line)).Bind(5, std::string_view(log->text)).Run();
  } else if (const auto* change = std::get_if<PeerChange>(&event.what)) {
    const quendle::PeerEvent* peer = change->get();
    // A later hello replaces the role. No other event removes it, so writes recorded after a
    // peer's other events still carry it.
    if (peer->kind == quendle::PeerEvent::Kind::kHello) roles_[peer->peer] = peer->role;
    if (peer->kind == quendle::PeerEvent::Kind::kConsoleLoss) ++summary_.consoleLosses;
    peer_.Bind(1, seq).Bind(2, at.wallUs).Bind(3, Mono(at)).Bind(4, static_cast<int64_t>(peer->peer))
        .Bind(5, std::string_view(quendle::PeerEventName(peer->kind))).Bind(6, Optional(peer->role)).Bind(7, Optional(peer->address))
        .Bind(8, Optional(peer->detail)).Run();
  } else if (const auto* recorded = std::get_if<StationEvent>(&event.what)) {
    const ORVEX_DriverStationRecord* ds = recorded->get();
    orvex::sim::RobotState state;
    state.stationSet = ds->allianceStationSet != 0;
    state.station = state.stationSet ? ds->allianceStationId : 0;
    const std::string station = orvex::sim::StationName(state);
    // Counts changes from off to on, not records: enabled read as 1, 1, 0, 1 adds two. The state
    // starts as false, so a first record that is enabled counts. The old state must be compared
    // before it is overwritten below.
    if (ds->enabled && !summary_.enabled) ++summary_.enables;
    if (ds->eStop && !summary_.estop) ++summary_.estops;
    summary_.enabled = ds->enabled;
    summary_.estop = ds->eStop;
    station_.Bind(1, seq).Bind(2, at.wallUs).Bind(3, Mono(at)).Bind(4, int64_t{ds->enabled}).Bind(5, int64_t{ds->autonomous})
        .Bind(6, int64_t{ds->test}).Bind(7, int64_t{ds->eStop}).Bind(8, int64_t{ds->fmsAttached})
        .Bind(9, int64_t{ds->dsAttached}).Bind(10, std::string_view(station)).Bind(11, ds->matchTime)
        .Bind(12, JoysticksJson(*ds)).Run();
  }
}

void SessionWriter::QueueWrite(const Stamp& at, const WriteEvent& write) {
  const auto [writer, writerName] = WriterColumns(write.writer);
  const bool byPeer = write.writer.kind == quendle::Writer::Kind::kPeer;
  // Stays NULL for a local writer and for a peer with no hello so far. The role is copied when the
  // write is queued, so it is the one in force at that event.
  std::optional<std::string> role;
  if (byPeer) {
    if (auto it = roles_.find(write.writer.peer); it != roles_.end()) role = it->second;
  }
  // The value becomes text now, but the writer's name stays a view into the event: the events must
  // live until the batch is flushed, which Write ensures by flushing or clearing before it
  // returns.
  writeBatch_.push_back(WriteRow{++seq_, at.wallUs, Mono(at), static_cast<int64_t>(write.entry),
                                 quendle::TypeName(write.value->type()), ValueJson(*write.value), writer, writerName,
                                 byPeer ? std::optional<int64_t>(static_cast<int64_t>(write.writer.peer)) : std::nullopt,
                                 std::move(role)});
  if (writeBatch_.size() == kMaxBatch) FlushWrites();
}

Statement& SessionWriter::WritesStatement(std::size_t rows) {
  auto it = writes_.find(rows);
  // The reference stays good when later sizes are added, since an unordered_map does not move its
  // elements.
  if (it != writes_.end()) return it->second;
  std::string sql = "INSERT INTO writes (seq, wall_us, mono_us, entry, type, value, writer, writer_name, peer, role) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return writes_.emplace(rows, db_.Prepare(sql)).first->second;
}

// In statements of 32, 16, ... 1 rows: a few statements prepared once, whatever a turn holds.
void SessionWriter::FlushWrites() {
  std::size_t next = 0;
  while (next < writeBatch_.size()) {
    // Takes the largest power of two that fits what is left: 13 rows go in as 8, 4 and 1. An empty
    // batch runs nothing.
    std::size_t rows = kMaxBatch;
    while (rows > writeBatch_.size() - next) rows /= 2;
    Statement& insert = WritesStatement(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      const WriteRow& row = writeBatch_[next + i];
      // Ten parameters a row, numbered from 1 across the statement: the second row binds 11 to 20.
      // The factor and the column list in WritesStatement must change together.
      const int at = static_cast<int>(i * 10);
      insert.Bind(at + 1, row.seq).Bind(at + 2, row.wallUs).Bind(at + 3, row.monoUs).Bind(at + 4, row.entry)
          .Bind(at + 5, row.type).Bind(at + 6, std::string_view(row.value)).Bind(at + 7, row.writer)
          .Bind(at + 8, row.writerName).Bind(at + 9, row.peer)
          .Bind(at + 10, row.role ? std::optional<std::string_view>(*row.role) : std::nullopt);
    }
    insert.Run();
    next += rows;
  }
  writeBatch_.clear();
}

void SessionWriter::InsertGap(const Gap& gap, const std::string& reason) {
  // The gap's own time is its end, so it sorts after the events it stands for; both ends are
  // stored as well.
  gap_.Bind(1, ++seq_).Bind(2, gap.to.wallUs).Bind(3, Mono(gap.to)).Bind(4, static_cast<int64_t>(gap.events))
      .Bind(5, gap.from.wallUs).Bind(6, gap.to.wallUs).Bind(7, Mono(gap.from)).Bind(8, Mono(gap.to))
      .Bind(9, std::string_view(reason)).Run();
}

// Must come outside a transaction, where SQLite can leave WAL mode. It also writes the last
// event's time, which the session row may still lag behind. The UPDATE needs no WHERE, as the
// constructor inserts a single session row.
void SessionWriter::End(Stamp at) {
  db_.Prepare("UPDATE session SET ended_wall_us = ?, ended_mono_us = ?, last_mono_us = ?")
      .Bind(1, at.wallUs)
      .Bind(2, Mono(at))
      .Bind(3, summary_.lastMonoUs)
      .Run();
  // A file that ended cleanly is one file: copied or mailed, it holds everything.
  db_.Exec("PRAGMA journal_mode = DELETE");
}

}  // namespace orvex::recorder::detail

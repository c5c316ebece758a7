// The writer thread's side of a session's file: the schema, the session row, and each turn's events in
// one transaction. Only the recorder's writer thread uses it (Start's thread creates it).
#pragma once

#include <cstdint>
#include <optional>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "EventQueue.h"
#include "Sqlite.h"

namespace orvex::recorder::detail {

struct SessionInfo {
  std::string id;
  Stamp start;
  std::string host;
  long pid = 0;
  std::string version;
  uint64_t maxFileBytes = 0;
};

class SessionWriter {
 public:
  /// Creates the file (which must not exist), its schema and the session row. Throws SqliteError.
  SessionWriter(const std::string& path, SessionInfo info);

  /// Writes `events`, then `gap` if any, in one transaction, in order. On an error the transaction is
  /// rolled back, nothing of it stays, and SqliteError is thrown.
  void Write(const std::vector<Event>& events, const std::optional<Gap>& gap, const std::string& gapReason);
  /// Marks the session ended at `at`, and leaves the file whole in itself (no WAL beside it).
  void End(Stamp at);

 private:
  int64_t Mono(const Stamp& at) const { return at.monoUs - info_.start.monoUs; }
  void Insert(const Event& event);
  // Writes are the bulk of a session: they wait in writeBatch_ and go in with one statement for many rows.
  void QueueWrite(const Stamp& at, const WriteEvent& write);
  void FlushWrites();
  // The statement that inserts `rows` writes (a power of two up to kMaxBatch), prepared on first use.
  Statement& WritesStatement(std::size_t rows);
  void InsertGap(const Gap& gap, const std::string& reason);

  SessionInfo info_;
  Database db_;
  bool schemaMade_;  // the pragmas and the schema, before any statement is prepared
  Statement begin_;
  Statement commit_;
  Statement rollback_;
  Statement entry_;
  static constexpr std::size_t kMaxBatch = 32;
  struct WriteRow {
    int64_t seq, wallUs, monoUs, entry;
    std::string_view type;
    std::string value;
    std::string_view writer;
    std::optional<std::string_view> writerName;
    std::optional<int64_t> peer;
    std::optional<std::string> role;
  };
  std::vector<WriteRow> writeBatch_;           // at most kMaxBatch; its strings are its own or the events'
  std::unordered_map<std::size_t, Statement> writes_;  // by the rows each inserts
  Statement log_;
  Statement peer_;
  Statement station_;
  Statement gap_;
  Statement updateSummary_;
  int64_t seq_ = 0;                            // the last seq written (committed or in this transaction)
  std::unordered_set<QX_Entry> named_;         // entries whose name row exists (committed)
  std::unordered_map<uint64_t, std::string> roles_;  // each peer's last hello, for its writes
  // The session row's summary: as the events so far make it, and as last written into the row.
  static constexpr int64_t kSummaryLagUs = 10'000'000;
  struct Summary {
    int64_t lastMonoUs = 0;
    int64_t enables = 0;
    int64_t estops = 0;
    int64_t consoleLosses = 0;
    bool enabled = false;  // as the last driver-station row had it
    bool estop = false;
  } summary_, written_;
};

}  // namespace orvex::recorder::detail

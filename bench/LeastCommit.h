// The least SQLite transaction, the floor of the recorder's turn: one row of one integer into a table
// without an index, in WAL mode with synchronous = NORMAL as the recorder's sessions are. Shared by
// dsqx_recorder_bench and dsqx_enabled_floor. One thread at a time.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace dsqx::bench {

class LeastCommit {
 public:
  /// Makes the database at `path` (which must not exist yet). Throws std::runtime_error, with SQLite's
  /// reason, if it cannot.
  explicit LeastCommit(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE t (v INTEGER)",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "BEGIN", -1, &begin_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "INSERT INTO t (v) VALUES (?)", -1, &insert_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr) != SQLITE_OK) {
      const std::string why = "cannot make " + path + ": " + sqlite3_errmsg(db_);
      Close();
      throw std::runtime_error(why);
    }
  }
  ~LeastCommit() { Close(); }
  LeastCommit(const LeastCommit&) = delete;
  LeastCommit& operator=(const LeastCommit&) = delete;

  /// One transaction of one row.
  void One() {
    sqlite3_step(begin_);
    sqlite3_reset(begin_);
    sqlite3_bind_int64(insert_, 1, ++value_);
    sqlite3_step(insert_);
    sqlite3_reset(insert_);
    sqlite3_step(commit_);
    sqlite3_reset(commit_);
  }

 private:
  void Close() {
    sqlite3_finalize(begin_);
    sqlite3_finalize(insert_);
    sqlite3_finalize(commit_);
    sqlite3_close(db_);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *begin_ = nullptr, *insert_ = nullptr, *commit_ = nullptr;
  sqlite3_int64 value_ = 0;
};

}  // namespace dsqx::bench

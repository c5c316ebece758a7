// A thin owner of SQLite's handles: a connection and its prepared statements, with errors as exceptions
// that say what failed. One thread uses a connection at a time (SQLite is built serialized, but we never
// share one).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvex::recorder::detail {

/// A failed SQLite call: the message says what was done, on which file, and SQLite's reason.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  /// SQLite's primary result code (SQLITE_FULL, SQLITE_CANTOPEN, ...).
  int code() const { return code_ & 0xff; }

 private:
  int code_;
};

class Statement;

class Database {
 public:
  enum class Mode {
    kCreate,    ///< read and write, created if missing
    kReadOnly,  ///< an existing file, read only (it may still recover a WAL left by a killed writer)
  };
  Database(const std::string& path, Mode mode);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  /// Runs one or more statements that return no rows.
  void Exec(std::string_view sql);
  Statement Prepare(std::string_view sql);
  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }
  /// Throws SqliteError for `code` unless it is SQLITE_OK, SQLITE_ROW or SQLITE_DONE.
  void Check(int code, std::string_view what) const;

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
};

/// A prepared statement. Bind* take 1-based indexes; Step returns true while there is a row.
class Statement {
 public:
  Statement(Database& db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, double value);
  Statement& Bind(int index, std::string_view text);
  Statement& BindNull(int index);
  template <class T>
  Statement& Bind(int index, const std::optional<T>& value) {
    return value ? Bind(index, *value) : BindNull(index);
  }

  bool Step();
  /// Step for a statement that returns no row, then Reset.
  void Run();
  /// Ready to run again with new bindings.
  void Reset();

  int Columns() const { return sqlite3_column_count(stmt_); }
  bool IsNull(int column) const;
  int64_t Int(int column) const;
  double Real(int column) const;
  std::string_view Text(int column) const;
  std::optional<int64_t> OptionalInt(int column) const;

 private:
  Database* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace orvex::recorder::detail

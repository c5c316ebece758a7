#include "Sqlite.h"

#include <utility>

namespace orvex::recorder::detail {

namespace {

// Once, before the first connection: no memory statistics, which take a global mutex on every
// allocation SQLite makes (nothing here asks for them). Our connections are opened on orvex-sim's main
// thread before any other uses SQLite; a call once SQLite runs fails harmlessly.
void ConfigureOnce() {
  [[maybe_unused]] static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

}  // namespace

Database::Database(const std::string& path, Mode mode) : path_(path) {
  ConfigureOnce();
  // No shared cache, no URI names: the path is ours (the recorder's own folder and id), never a peer's.
  const int flags = (mode == Mode::kCreate ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  const int code = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (code != SQLITE_OK) {
    const std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError("cannot open " + path + ": " + why, code);
  }
  sqlite3_extended_result_codes(db_, 1);
  // A reader opens the file read-write only so that it can recover the WAL of a writer that was killed;
  // it never changes anything.
  if (mode == Mode::kReadOnly) Exec("PRAGMA query_only = ON");
}

Database::~Database() { sqlite3_close_v2(db_); }

void Database::Check(int code, std::string_view what) const {
  if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return;
  throw SqliteError(std::string(what) + " in " + path_ + ": " + sqlite3_errmsg(db_), code);
}

void Database::Exec(std::string_view sql) {
  char* error = nullptr;
  const int code = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error);
  if (code != SQLITE_OK) {
    const std::string why = error ? error : sqlite3_errstr(code);
    sqlite3_free(error);
    throw SqliteError(std::string(sql.substr(0, 40)) + "... in " + path_ + ": " + why, code);
  }
}

Statement Database::Prepare(std::string_view sql) { return Statement(*this, sql); }

Statement::Statement(Database& db, std::string_view sql) : db_(&db) {
  db.Check(sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                              nullptr),
           "preparing a statement");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::Bind(int index, int64_t value) {
  db_->Check(sqlite3_bind_int64(stmt_, index, value), "binding a value");
  return *this;
}

Statement& Statement::Bind(int index, double value) {
  db_->Check(sqlite3_bind_double(stmt_, index, value), "binding a value");
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  db_->Check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
             "binding a value");
  return *this;
}

Statement& Statement::BindNull(int index) {
  db_->Check(sqlite3_bind_null(stmt_, index), "binding a value");
  return *this;
}

bool Statement::Step() {
  const int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  sqlite3_reset(stmt_);
  db_->Check(code, "running a statement");
  return false;
}

void Statement::Run() {
  Step();
  Reset();
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::Real(int column) const { return sqlite3_column_double(stmt_, column); }
std::string_view Statement::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string_view();
}
std::optional<int64_t> Statement::OptionalInt(int column) const {
  return IsNull(column) ? std::nullopt : std::optional<int64_t>(Int(column));
}

}  // namespace orvex::recorder::detail

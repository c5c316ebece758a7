// A whole session as CSV (RFC 4180), one row per event in the session's order. The API's thread only.
#pragma once

#include <string>
#include <string_view>

#include "Sqlite.h"

namespace orvex::recorder::detail {

/// The header row.
inline constexpr std::string_view kCsvHeader =
    "seq,time_utc,t_ms,kind,name,type,value,writer,writer_name,peer,role,address,detail\r\n";

/// One field: quoted when it holds a comma, a quote or a line break. `text` fields (names, values,
/// messages: what peers may have sent) that begin with = + - @ or a tab are prefixed with ' so that a
/// spreadsheet shows them rather than running them as a formula.
std::string CsvField(std::string_view field, bool text);

/// Writes the session to `fd` (a file the caller made). Throws SqliteError, or std::runtime_error if
/// the file cannot be written.
void WriteCsv(Database& db, int fd);

}  // namespace orvex::recorder::detail

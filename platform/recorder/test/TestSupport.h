// What the recorder's tests share: a temporary folder, and a query of a session's file as rows of text.
#pragma once

#include <string>
#include <vector>

#include "Sqlite.h"
#include "dsqx/testing/TempDir.h"

namespace orvex::recorder::testing {

// A folder of the test's own, named so that a leftover one says where it came from.
class TempDir : public dsqx::testing::TempDir {
 public:
  TempDir() : dsqx::testing::TempDir("recorder-test") {}
};

using Rows = std::vector<std::vector<std::string>>;

// Every row of `sql` on the file at `path`, each column as text ("NULL" for null).
inline Rows Query(const std::string& path, const std::string& sql) {
  detail::Database db(path, detail::Database::Mode::kReadOnly);
  detail::Statement statement = db.Prepare(sql);
  Rows rows;
  while (statement.Step()) {
    std::vector<std::string> row;
    for (int i = 0; i < statement.Columns(); ++i) {
      row.push_back(statement.IsNull(i) ? "NULL" : std::string(statement.Text(i)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace orvex::recorder::testing

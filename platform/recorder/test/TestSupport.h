// What the recorder's tests share: a temporary folder, and a query of a session's file as rows of text.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Sqlite.h"

namespace orvex::recorder::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "recorder-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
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

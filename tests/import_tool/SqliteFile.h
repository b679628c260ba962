// SQLite database files for the import run's tests: built from the schema
// scripts in schema/, read back after a run.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/win/Exceptions.h"

namespace testsupport {

class TSqliteDb {
 public:
  explicit TSqliteDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw EDatabaseError(W(sqlite3_errmsg(db_)));
  }
  ~TSqliteDb() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "error";
      sqlite3_free(err);
      throw EDatabaseError(W(m));
    }
  }
  // Rows as texts ("" for Null).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw EDatabaseError(W(sqlite3_errmsg(db_)));
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto* t = sqlite3_column_text(st, i);
        r.push_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      rows.push_back(r);
    }
    sqlite3_finalize(st);
    return rows;
  }
  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace testsupport

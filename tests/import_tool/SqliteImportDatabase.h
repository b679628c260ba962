// An SQLite layer for the import run's tests, in place of the ADO stand-in:
// it takes the Jet connection string's Data Source, maps it, and turns the
// two Jet forms the copies write ("DELETE * FROM", #mm/dd/yyyy#) into SQLite.
#pragma once

#include <sqlite3.h>

#include <map>
#include <vector>

#include "foundation/DateTime.h"
#include "import_tool/ImportDatabase.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"
#include "platform/win/Paths.h"

namespace testsupport {

// Lets the import run work on SQLite files through the TImportConnection, TImportQuery and
// TImportCommand interfaces. A connection maps its Data Source path and opens the file when a
// query or command first needs it; both reach back to the connection that made them, so it must
// outlive them. Their SQL passes through JetToSqlite before SQLite sees it. A query's Open reads
// the whole result into memory and a cursor then walks those rows, while a command also records
// each statement in the Executed list.
inline std::string JetToSqlite(const std::string& sql) {
  std::string out;
  size_t i = 0;
  // Matches this exact text at the very start only; 13 is its length, so copying resumes at the
  // space before the table name.
  if (sql.rfind("DELETE * FROM", 0) == 0) {
    out = "DELETE FROM";
    i = 13;
  }
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'') {  // a literal, copied as it is
      size_t j = i + 1;
      while (j < sql.size() && !(sql[j] == '\'' && (j + 1 >= sql.size() || sql[j + 1] != '\''))) j += sql[j] == '\'' ? 2 : 1;
      // A doubled quote was stepped over as a pair, so 'L''eau' stays one literal and a # inside
      // it is not read as a date. Without a closing quote the rest of the text is copied.
      out += sql.substr(i, j + 1 - i);
      i = j + 1;
    } else if (c == '#' && i + 11 < sql.size() && sql[i + 11] == '#') {
      // For #03/07/2004# the month is at i + 1, the day at i + 4 and the year at i + 7, which
      // gives '2004-03-07'.
      out += "'" + sql.substr(i + 7, 4) + "-" + sql.substr(i + 1, 2) + "-" + sql.substr(i + 4, 2) + "'";
      i += 12;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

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
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw EDatabaseError(W(sqlite3_errmsg(db_)));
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

class TSqliteQuery : public TImportQuery {
 public:
  explicit TSqliteQuery(std::function<TSqliteDb&()> db) : db_(std::move(db)) {}
  void Open(const WideString& sql) override {
    sqlite3* h = db_().Handle();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, JetToSqlite(U8(sql)).c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw EDatabaseError(W(sqlite3_errmsg(h)));
    rows_.clear();
    names_.clear();
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      // Upper-case keys make the lookup in Field ignore case; of two columns with the same name,
      // the later one wins.
      names_[UpperW(W(sqlite3_column_name(st, i)))] = i;
      // SQLite gives no declared type for an expression, so a computed date stays text.
      const char* decl = sqlite3_column_decltype(st, i);
      dates_.push_back(decl && std::string(decl) == "DATETIME");
    }
    // Reading every row now gives RecordCount its answer and keeps the rows usable after the
    // connection closes.
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<Variant> r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) r.push_back(Value(st, i));
      rows_.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    pos_ = 0;
  }
  void Close() override { rows_.clear(); }
  bool Eof() override { return pos_ >= rows_.size(); }
  void Next() override { ++pos_; }
  int32_t RecordCount() override { return int32_t(rows_.size()); }
  WideString FieldAsString(const WideString& name) override { return VarToStr(Field(name)); }
  Variant FieldValue(const WideString& name) override { return Field(name); }

 private:
  Variant Value(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_NULL: return Variant::Null();
      case SQLITE_INTEGER: return Variant(int64_t(sqlite3_column_int64(st, i)));
      case SQLITE_FLOAT: return Variant(sqlite3_column_double(st, i));
      default: {
        std::string t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        int y, mo, d, h = 0, mi = 0, s = 0;
        // "2004-03-07" fills three numbers and leaves the time at midnight; with fewer than three
        // the value stays text.
        if (dates_[i] && std::sscanf(t.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) >= 3)
          return Variant::FromDate(ComposeDateTime(EncodeDate(y, mo, d), EncodeTime(h, mi, s, 0)));
        return Variant(W(t));
      }
    }
  }
  const Variant& Field(const WideString& name) {
    auto it = names_.find(UpperW(name));
    if (it == names_.end()) throw EDatabaseError(Format(u"Field '%s' not found", {name}));
    // Also reached after Close, which empties the rows; the index below needs this check.
    if (Eof()) throw EDatabaseError(u"No current record");
    return rows_[pos_][it->second];
  }
  std::function<TSqliteDb&()> db_;
  std::map<WideString, int> names_;
  std::vector<bool> dates_;
  std::vector<std::vector<Variant>> rows_;
  size_t pos_ = 0;
};

class TSqliteConnection : public TImportConnection {
 public:
  // Statements the connection ran, in order.
  static std::vector<std::string>& Executed() {
    static std::vector<std::string> v;
    return v;
  }
  void SetConnectionString(const WideString& s) override { connection_ = s; }
  void Open() override {
    // An open file is kept, so a new connection string takes effect only after Close.
    if (db_) return;
    size_t at = connection_.find(u"Data Source=");
    if (at == WideString::npos) throw EDatabaseError(u"No Data Source");
    at += 12;
    // With no semicolon after the path the length is huge, and substr stops at the end of the
    // string.
    WideString path = connection_.substr(at, connection_.find(u';', at) - at);
    db_ = std::make_unique<TSqliteDb>(win::MapPath(path));
  }
  void Close() override { db_.reset(); }
  std::unique_ptr<TImportQuery> CreateQuery() override {
    // The query asks for the database at each Open instead of holding a reference, so it still
    // works after the connection was closed and reopened.
    return std::make_unique<TSqliteQuery>([this]() -> TSqliteDb& {
      Open();
      return *db_;
    });
  }
  std::unique_ptr<TImportCommand> CreateCommand() override {
    struct Command : TImportCommand {
      TSqliteConnection* c;
      WideString text;
      void SetCommandText(const WideString& s) override { text = s; }
      void Execute() override {
        c->Open();
        std::string sql = JetToSqlite(U8(text));
        // Added before Exec, in its SQLite form, so a failing statement is listed too. All
        // connections share the list.
        Executed().push_back(sql);
        c->db_->Exec(sql);
      }
    };
    auto cmd = std::make_unique<Command>();
    cmd->c = this;
    return cmd;
  }
  WideString connection_;

 private:
  std::unique_ptr<TSqliteDb> db_;
};

}  // namespace testsupport

// The SQLite engine, also the base of the Jet-file engine (which runs on an
// in-memory copy). Internal to the ADO layer.
#pragma once

#include <sqlite3.h>

#include <deque>
#include <mutex>
#include <string>

#include "platform/ado/Engine.h"

namespace ado {

class SqliteEngine : public Engine {
 public:
  // Files may be attached only inside dataFolder (a POSIX folder; none
  // when it is empty): an authorizer refuses ATTACH of any other file.
  SqliteEngine(sqlite3* db, bool jetSql, std::string dataFolder = {});
  ~SqliteEngine() override;

  // Prepared single statements are kept for the next Prepare of the same
  // text (a few, the latest first); a statement that changes the schema
  // (or what names mean) drops them all.
  std::unique_ptr<Statement> Prepare(const WideString& sql, int timeoutSeconds) override;
  void Release(std::unique_ptr<Statement> stmt) noexcept override;
  void ForgetKeptStatements() noexcept;
  bool TakesJetSql() const override { return jetSql_; }
  void Begin(int isolationLevel) override;
  void Commit() override;
  void Rollback() override;
  void SavePoint(int level) override;
  void ReleaseSavePoint(int level) override;
  void RollbackToSavePoint(int level) override;
  RowTable Tables() override;
  RowTable Procedures() override;
  RowTable Indexes(const WideString& tableName) override;

  sqlite3* Db() const { return db_; }
  // Detaches every attached database (all but "main" and "temp").
  void DetachAll() override;
  // Runs a statement without rows; raises the engine's message.
  void Exec(const std::string& sql);
  [[noreturn]] void RaiseLast(const std::string& context = {});
  // The message of the last failure: the reason of a refused ATTACH, else
  // the engine's own.
  std::string LastMessage();

  // Hooks for the Jet-file engine: a failed prepare may be mended (true:
  // prepare again), and each prepared statement may be refused.
  virtual bool MendPrepareError(const std::string& /*message*/) { return false; }
  virtual void CheckStatement(sqlite3_stmt* /*stmt*/) {}

 private:
  // Runs one of the transaction statements, prepared on first use and kept
  // with the connection; raises the engine's message.
  void RunKept(sqlite3_stmt*& kept, const char* sql);
  static int Authorize(void* self, int action, const char* arg1, const char* arg2, const char* schema,
                       const char* trigger);
  // The reason of an ATTACH refused, or "" when the name may be attached.
  std::string RefusedAttachment(const char* fileName) const;

  sqlite3* db_;
  bool jetSql_;
  std::string dataFolder_;
  std::string refusal_;  // the message of the last refused ATTACH
  std::mutex keptMutex_;
  std::deque<std::unique_ptr<Statement>> kept_;  // reset and unbound, the latest first
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
};

// Value conversions between SQLite cells and variants.
Variant SqliteCell(sqlite3_stmt* stmt, int column, int adoType);
// Text is bound from *keep when given (it must stay until the parameter is
// bound again), else copied.
void SqliteBind(sqlite3_stmt* stmt, int index1, const Variant& value, int adoType, std::string* keep = nullptr);
// The type of an expression column from one value's storage class.
AdoColumnType SqliteValueType(int storageClass, sqlite3_int64 intValue);

}  // namespace ado

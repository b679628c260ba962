// The PostgreSQL driver: a database (one libpq connection, transactions as
// SQL commands, metadata from the catalog views) and its queries (statements
// prepared on the server under names of their own, text parameters, binary
// results decoded by the driver).
//
// The connection speaks UTF-8 (client_encoding UTF8); texts are converted
// from and to UTF-16 at the libpq boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WideStrings.h"
#include "platform/win/Text.h"

struct pg_conn;
struct pg_result;

class TDacPostgreSQLDatabase {
 public:
  // Loads libpq on the first creation in the process.
  TDacPostgreSQLDatabase();
  ~TDacPostgreSQLDatabase();
  TDacPostgreSQLDatabase(const TDacPostgreSQLDatabase&) = delete;
  TDacPostgreSQLDatabase& operator=(const TDacPostgreSQLDatabase&) = delete;

  // ---- the database operations of the driver contract ----
  void Close();
  void Commit();
  bool GetConnected();
  void Open();
  void Rollback();
  void SetParams(const WideString& Params);
  void StartTransaction();
  WideString GetTableNames();
  WideString GetIndexDefs(const WideString& TableName);
  WideString GetFieldDefs(const WideString& TableName);
  WideString GetProcedureNames(const WideString& Argument);
  void ForceCommit();

  // ---- what the queries read ----
  pg_conn* Handle() const { return FHandle; }
  bool IntegerDateTimes() const { return FIntegerDateTimes; }
  bool CheckDuplicatedParams() const { return FCheckDuplicatedParams; }
  const WideString& ConnInfo() const { return FConnInfo; }
  int32_t TransactionLevel() const { return FTransactionLevel; }
  // Counts the connections this object opened; a prepared statement belongs
  // to the connection of the number it was made on.
  uint64_t ConnectionNumber() const { return FConnectionNumber; }
  // A statement name no other statement of this object has used.
  std::string NewStatementName();

 private:
  // Runs a transaction command; "COMMIT" must come back as committed.
  void RunTransactionCommand(const char* command, const char16_t* prefix);
  // A catalog query with at most one text parameter; the rows' texts.
  std::vector<std::vector<WideString>> CatalogQuery(const char* sql, const WideString* param,
                                                    int columns, const char16_t* prefix);

  bool FCheckDuplicatedParams = true;
  WideString FConnInfo;
  pg_conn* FHandle = nullptr;
  bool FIntegerDateTimes = true;
  int32_t FTransactionLevel = 0;
  uint64_t FConnectionNumber = 0;
  uint64_t FStatementCounter = 0;
};

class TDacPostgreSQLQuery {
 public:
  TDacPostgreSQLQuery();
  ~TDacPostgreSQLQuery();
  TDacPostgreSQLQuery(const TDacPostgreSQLQuery&) = delete;
  TDacPostgreSQLQuery& operator=(const TDacPostgreSQLQuery&) = delete;

  // ---- the query operations of the driver contract ----
  void Close();
  void ExecSQL();
  bool Eof();
  int32_t FieldCount();
  bool GetActive();
  WideString GetFieldAsString(const WideString& Name);
  WideString GetFieldName(int32_t Index);
  WideString GetFieldNoAsString(int32_t Index);
  WideString GetParamName(int32_t Index);
  WideString GetParamAsString(const WideString& Name);
  WideString GetParamNoAsString(int32_t Index);
  void Next();
  void Open();
  int32_t ParamCount();
  void Prepare();
  bool GetPrepared();
  void SetFieldAsString(const WideString& Name, const WideString& Value);
  void SetFieldNoAsString(int32_t Index, const WideString& Value);
  void SetParamAsString(const WideString& Name, const WideString& Value);
  void SetParamNoAsString(int32_t Index, const WideString& Value);
  void SetSQL(const WideString& SQL);
  void SetParamNoType(int32_t Index, const WideString& TypeWord);
  void SetParamType(const WideString& Name, const WideString& TypeWord);
  WideString GetFieldNoType(int32_t Index);
  WideString GetFieldType(const WideString& Name);
  WideString GetParamNoType(int32_t Index);
  WideString GetParamType(const WideString& Name);
  WideString GetCommandType();
  void SetCommandType(const WideString& CommandType);

  // Binds the query to its database driver (the driver object of the
  // database given to SetDatabase).
  void BindDatabase(TDacPostgreSQLDatabase* database);
  TDacPostgreSQLDatabase* Database() const { return FPgDatabase; }
  const WideString& StatementText() const { return FStatementText; }
  const std::string& StatementName() const { return FStatementName; }

 private:
  pg_conn* Connection(const char16_t* prefix) const;
  // Runs the prepared statement; the caller owns the result.
  pg_result* Execute(int resultFormat);
  // Drops the server-side statement when it still exists on the database's
  // current connection.
  void Deallocate();

  int32_t FRowIndex = 0;
  TDacPostgreSQLDatabase* FPgDatabase = nullptr;
  TWideStrings FFields;
  TWideStrings FParams;
  std::vector<std::string> FParamValues;  // UTF-8; empty is NULL
  bool FPrepared = false;
  pg_result* FResult = nullptr;
  int32_t FRowCount = 0;
  WideString FStatementText;
  std::string FStatementName;
  uint64_t FPreparedOn = 0;  // connection number of the server-side statement; 0: none
};

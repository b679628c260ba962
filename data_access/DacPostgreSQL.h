// The PostgreSQL driver: a database (one libpq connection, transactions as
// SQL commands, metadata from the catalog views) and its queries (statements
// prepared on the server under names of their own, text parameters, binary
// results decoded by the driver).
//
// The connection speaks UTF-8 (client_encoding UTF8); texts are converted
// from and to UTF-16 at the libpq boundary.
//
// Parameters go as text, except where the server typed them bytea: those
// go as their bytes, one per character, as bytea results read. A bare
// "yyyy-mm-dd hh:nn:ss" for a timestamptz parameter is local time, as
// timestamptz results show it. A statement prepared before its database
// reconnected is prepared again on the new connection when it next runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data_access/DacDriver.h"
#include "platform/com/AutoObject.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"

struct pg_conn;
struct pg_result;

// Registers the driver under the middleware name "PostgreSQL".
void RegisterPostgreSQLDriver();

// The server's "integer_datetimes" report: times are microsecond counts
// unless it is exactly "off" (a server that does not report it counts as on).
bool PgIntegerDateTimes(const char* parameterStatus);

// Objects of both classes are reference counted: create them with MakeCom.
class TDacPostgreSQLDatabase : public TAutoIntfObject<DualImpl<IDacDatabase>>, public IDacParamList {
 public:
  // Loads libpq on the first creation in the process.
  TDacPostgreSQLDatabase();

  // ---- the database operations of the driver contract ----
  TAVRIK_OVERRIDES(TAVRIK_IDACDATABASE)
  void SetParamList(const TWideStrings& Params) override;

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

 protected:
  // A connection left open by the owner is closed, not leaked.
  ~TDacPostgreSQLDatabase() override;

 private:
  // Runs a transaction command; "COMMIT" must come back as committed.
  void RunTransactionCommand(const char* command, const char16_t* prefix);
  // A catalog query with at most one text parameter; the rows' texts.
  std::vector<std::vector<WideString>> CatalogQuery(const char* sql, const WideString* param, int columns,
                                                    const char16_t* prefix);

  bool FCheckDuplicatedParams = true;
  WideString FConnInfo;
  pg_conn* FHandle = nullptr;
  bool FIntegerDateTimes = true;
  int32_t FTransactionLevel = 0;
  uint64_t FConnectionNumber = 0;
  uint64_t FStatementCounter = 0;
};

class TDacPostgreSQLQuery : public TAutoIntfObject<DualImpl<IDacQuery>> {
 public:
  TDacPostgreSQLQuery();

  // ---- the query operations of the driver contract ----
  // SetDatabase: takes the database's driver object, which must be a PostgreSQL one.
  TAVRIK_OVERRIDES(TAVRIK_IDACQUERY)

  TDacPostgreSQLDatabase* Database() const { return FPgDatabase.get(); }
  const WideString& StatementText() const { return FStatementText; }
  const std::string& StatementName() const { return FStatementName; }

 protected:
  // Closes the result and drops the server-side statement.
  ~TDacPostgreSQLQuery() override;

 private:
  pg_conn* Connection(const char16_t* prefix) const;
  // Runs the prepared statement; the caller owns the result.
  pg_result* Execute(int resultFormat);
  // Drops the server-side statement when it still exists on the database's
  // current connection.
  void Deallocate();

  int32_t FRowIndex = 0;
  TComPtr<TDacPostgreSQLDatabase> FPgDatabase;  // kept alive while the query needs it
  TWideStrings FFields;
  TWideStrings FParams;
  std::vector<std::string> FParamValues;  // UTF-8; empty is NULL
  bool FPrepared = false;
  pg_result* FResult = nullptr;
  int32_t FRowCount = 0;
  WideString FStatementText;
  std::string FStatementName;
  uint64_t FPreparedOn = 0;  // connection number of the server-side statement; 0: none
  // The type OIDs the server gave the parameters when the statement was prepared.
  std::vector<uint32_t> FParamTypes;
};

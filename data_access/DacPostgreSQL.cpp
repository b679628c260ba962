/*
 * Connects to PostgreSQL through libpq and runs prepared statements whose values and results pass
 * as strings. The database object owns the connection, counts the connections it has made and
 * keeps a nesting level for transactions; the query object holds one statement, its parameter
 * values and the current result. A query needs SetDatabase, SetSQL and Prepare, then its parameter
 * types before its values, and then Open with Next until Eof, or ExecSQL. The connection number
 * ties the two together: a query whose statement was prepared on an earlier connection prepares it
 * again before running.
 */
#include "data_access/DacPostgreSQL.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "data_access/DacPostgreSQLBinary.h"
#include "data_access/DacPostgreSQLConnInfo.h"
#include "data_access/DacPostgreSQLLib.h"
#include "data_access/SQLDefs.h"
#include "foundation/Errors.h"
#include "platform/win/DateTime.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"
#include "platform/win/Kernel.h"

namespace {

// libpq's messages end with a line break; the callers add their own lines.
WideString PgText(const char* message) {
  WideString s = Utf8ToWide(message ? message : "");
  while (!s.empty() && (s.back() == u'\n' || s.back() == u'\r' || s.back() == u' ')) s.pop_back();
  return s;
}

// The message of a failed call: the result's, or the connection's when
// there is no result (out of memory, no connection).
WideString ResultMessage(PGresult* result, PGconn* conn) {
  const TPgLib& pq = PgLib();
  if (result) return PgText(pq.PQresultErrorMessage(result));
  return PgText(pq.PQerrorMessage(conn));
}

// Releases a result when the scope ends.
struct TResultGuard {
  PGresult* result;
  ~TResultGuard() {
    if (result) PgLib().PQclear(result);
  }
};

// Lowers A to Z only, as the catalog stores unquoted names.
std::string LowerAsciiUtf8(const WideString& s) {
  // Working on the UTF-8 bytes is possible because the bytes of a multi-byte character are all
  // 0x80 or above and never fall in A to Z.
  std::string out = WideToUtf8(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The local time zone's offset from UTC, as "+hh:mm" (or "+hh:mm:ss"), at a
// local date and time written "yyyy-mm-dd hh:nn:ss"; empty for any other text.
std::string LocalZoneSuffix(const std::string& value) {
  int year, month, day, hour, minute, second, used = 0;
  // The length and the count of characters read must both be 19, so a date alone, a fraction or a
  // zone already present leaves the value without a suffix.
  if (value.size() != 19 ||
      std::sscanf(value.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) !=
          6 ||
      used != 19)
    return {};
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out whether daylight saving applies on that date, so summer
  // and winter dates can get different offsets.
  tm.tm_isdst = -1;
  mktime(&tm);
  long offset = tm.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char text[32];  // room for any long the compiler can see; a real offset is under a day
  // An offset of -12600 seconds has become 12600 with the sign kept apart: 12600 / 3600 is 3 and
  // 12600 / 60 % 60 is 30, giving -03:30. Seconds are written only when there are some, as with
  // 3208, which gives +00:53:28.
  if (offset % 60)
    std::snprintf(text, sizeof text, "%c%02ld:%02ld:%02ld", sign, offset / 3600, offset / 60 % 60, offset % 60);
  else std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
  return text;
}

// The list's own comma text is used because items such as index definitions hold commas and blanks
// themselves.
WideString Commaed(const std::vector<WideString>& items) {
  TWideStrings list;
  for (const WideString& item : items) list.Add(item);
  return list.GetCommaText();
}

}  // namespace

// ---- database ---------------------------------------------------------------

bool PgIntegerDateTimes(const char* parameterStatus) {
  // Only the exact value off means floating-point date values; a server that does not report the
  // setting counts as on.
  return !(parameterStatus && std::strcmp(parameterStatus, "off") == 0);
}

void RegisterPostgreSQLDriver() {
  RegisterDacDriver(u"PostgreSQL", {[] { return DacDatabaseRef(MakeCom<TDacPostgreSQLDatabase>()); },
                                    [] { return DacQueryRef(MakeCom<TDacPostgreSQLQuery>()); }});
}

TDacPostgreSQLDatabase::TDacPostgreSQLDatabase() : TAutoIntfObject(GetDacTypeLib(), IDacDatabase::IID) { LoadPgLib(); }

TComPtr<IUnknown> TDacPostgreSQLDatabase::GetDriverObject() {
  // The cast picks the IUnknown that belongs to the IDacDatabase interface.
  // TDacPostgreSQLQuery::SetDatabase casts the pointer back dynamically to tell this driver's
  // databases from others.
  return TComPtr<IUnknown>(static_cast<IUnknown*>(static_cast<IDacDatabase*>(this)));
}

TDacPostgreSQLDatabase::~TDacPostgreSQLDatabase() {
  if (FHandle) PgLib().PQfinish(FHandle);
}

void TDacPostgreSQLDatabase::Close() {
  if (!FHandle) return;
  // PQfinish ends the session, and its prepared statements with it; queries notice by the handle
  // or the connection number.
  PgLib().PQfinish(FHandle);
  FHandle = nullptr;
}

bool TDacPostgreSQLDatabase::GetConnected() { return FHandle != nullptr; }

void TDacPostgreSQLDatabase::SetParams(const WideString& Params) {
  TWideStrings list;
  list.SetCommaTextKeepingUtf16(Params);
  SetParamList(list);
}

void TDacPostgreSQLDatabase::SetParamList(const TWideStrings& list) {
  // The new settings take effect at the next Open; a connection already made is left alone.
  FConnInfo = BuildPgConnInfo(list);
  FCheckDuplicatedParams = CheckDuplicatedParamsOn(list.GetValue(u"CheckDuplicatedParams"));
}

void TDacPostgreSQLDatabase::Open() {
  const TPgLib& pq = LoadPgLib();
  // A reopened database drops its old connection first, so a failure below leaves it closed.
  Close();
  // The connection always speaks UTF-8, whatever the server's encoding.
  std::string info = WideToUtf8(FConnInfo) + "client_encoding='UTF8'";
  PGconn* conn = pq.PQconnectdb(info.c_str());
  if (!conn) throw EDatabaseError(WideString(u"out of memory"));
  if (pq.PQstatus(conn) != CONNECTION_OK) {
    // The text belongs to the connection and has to be copied before PQfinish, which even a failed
    // connection needs.
    WideString message = PgText(pq.PQerrorMessage(conn));
    pq.PQfinish(conn);
    throw EDatabaseError(message);
  }
  // Server notices (NOTICE, WARNING) are not written to the process's stderr.
  pq.PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  FHandle = conn;
  // Raised on each successful connection, so a query can remember where its statement was
  // prepared; there 0 stands for not prepared.
  ++FConnectionNumber;
  FIntegerDateTimes = PgIntegerDateTimes(pq.PQparameterStatus(conn, "integer_datetimes"));
}

std::string TDacPostgreSQLDatabase::NewStatementName() { return "dac_" + std::to_string(++FStatementCounter); }

void TDacPostgreSQLDatabase::RunTransactionCommand(const char* command, const char16_t* prefix) {
  const TPgLib& pq = PgLib();
  TResultGuard result{FHandle ? pq.PQexec(FHandle, command) : nullptr};
  if (!FHandle) throw EDatabaseError(WideString(prefix) + u"\r\n" + u"Not connected");
  if (!result.result || pq.PQresultStatus(result.result) != PGRES_COMMAND_OK)
    throw EDatabaseError(WideString(prefix) + u"\r\n" + ResultMessage(result.result, FHandle));
  // A COMMIT of a failed transaction is answered with the tag ROLLBACK.
  if (std::strcmp(command, "COMMIT") == 0 && std::strcmp(pq.PQcmdStatus(result.result), "COMMIT") != 0)
    throw EDatabaseError(WideString(prefix) + u"\r\n" +
                         u"The transaction was rolled back instead of committed, because a "
                         u"statement in it had failed");
}

void TDacPostgreSQLDatabase::StartTransaction() {
  // Only the outermost start reaches the server. If it fails, the exception skips the increment
  // and the level stays 0.
  if (FTransactionLevel == 0) RunTransactionCommand("START TRANSACTION", u"TDacPostgreSQLDatabase.StartTransaction");
  ++FTransactionLevel;
}

void TDacPostgreSQLDatabase::Commit() {
  if (FTransactionLevel == 0) return;
  // Two starts need two commits: the first takes the level from 2 to 1 and sends nothing, the
  // second reaches 0 and sends COMMIT. The level has already dropped if the command fails, so the
  // next StartTransaction begins anew.
  if (--FTransactionLevel > 0) return;
  RunTransactionCommand("COMMIT", u"TDacPostgreSQLDatabase.Commit");
}

void TDacPostgreSQLDatabase::Rollback() {
  if (FTransactionLevel == 0) return;
  // A rollback ends all levels at once; commits still due from outer levels then find 0 and do
  // nothing.
  FTransactionLevel = 0;
  RunTransactionCommand("ROLLBACK", u"TDacPostgreSQLDatabase.Rollback");
}

void TDacPostgreSQLDatabase::ForceCommit() {
  if (FTransactionLevel == 0) return;
  FTransactionLevel = 0;
  RunTransactionCommand("COMMIT", u"TDacPostgreSQLDatabase.ForceCommit");
}

std::vector<std::vector<WideString>> TDacPostgreSQLDatabase::CatalogQuery(const char* sql, const WideString* param,
                                                                          int columns, const char16_t* prefix) {
  if (!GetConnected()) Open();
  const TPgLib& pq = PgLib();
  std::string value = param ? LowerAsciiUtf8(*param) : std::string();
  const char* values[1] = {value.c_str()};
  TResultGuard result{
      pq.PQexecParams(FHandle, sql, param ? 1 : 0, nullptr, param ? values : nullptr, nullptr, nullptr, 0)};
  if (!result.result || pq.PQresultStatus(result.result) != PGRES_TUPLES_OK)
    throw EDatabaseError(WideString(prefix) + ResultMessage(result.result, FHandle));
  std::vector<std::vector<WideString>> rows;
  int count = pq.PQntuples(result.result);
  for (int r = 0; r < count; ++r) {
    std::vector<WideString> row;
    // PQgetvalue gives an empty text for NULL, so a column without a maximum length reaches
    // PgTypeToSQL with an empty length. The columns argument must not exceed the number the
    // statement selects.
    for (int c = 0; c < columns; ++c) row.push_back(Utf8ToWide(pq.PQgetvalue(result.result, r, c)));
    rows.push_back(std::move(row));
  }
  return rows;
}

WideString TDacPostgreSQLDatabase::GetTableNames() {
  std::vector<WideString> items;
  for (auto& row : CatalogQuery("SELECT table_name FROM information_schema.tables WHERE table_schema <> "
                                "'information_schema'   AND table_schema <> 'pg_catalog' ",
                                nullptr, 1, u"TDacPostgreSQLDatabase.GetTableNames - "))
    items.push_back(row[0]);
  return Commaed(items);
}

WideString TDacPostgreSQLDatabase::GetFieldDefs(const WideString& TableName) {
  std::vector<WideString> items;
  for (auto& row : CatalogQuery("SELECT column_name, data_type, character_maximum_length AS DATA_LENGTH FROM "
                                "information_schema.columns WHERE table_schema <> 'information_schema'   AND "
                                "table_schema <> 'pg_catalog'   AND TABLE_NAME = $1 ORDER BY ordinal_position",
                                &TableName, 3, u"TDacPostgreSQLDatabase.GetFieldDefs - "))
    items.push_back(row[0] + u"=" + PgTypeToSQL(row[1], row[2]));
  return Commaed(items);
}

WideString TDacPostgreSQLDatabase::GetIndexDefs(const WideString& TableName) {
  std::vector<WideString> items;
  for (auto& row : CatalogQuery("SELECT indexname, indexdef FROM pg_indexes WHERE tablename = $1", &TableName, 2,
                                u"TDacPostgreSQLDatabase.GetIndexDefs - "))
    items.push_back(row[0] + u"=" + row[1]);
  return Commaed(items);
}

WideString TDacPostgreSQLDatabase::GetProcedureNames(const WideString&) {
  throw EDatabaseError(WideString(u"TDacPostgreSQLDatabase.GetProcedureNames not implemented."));
}

// ---- query ------------------------------------------------------------------

TDacPostgreSQLQuery::TDacPostgreSQLQuery() : TAutoIntfObject(GetDacTypeLib(), IDacQuery::IID) {}

TDacPostgreSQLQuery::~TDacPostgreSQLQuery() {
  // The result is freed first. Dropping the statement talks to the server, and its error must not
  // leave a destructor.
  Close();
  try {
    Deallocate();
  } catch (...) {
    TraceSwallowed(u"TDacPostgreSQLQuery", u"Destroy - Deallocate");
  }
}

void TDacPostgreSQLQuery::SetDatabase(IDacDatabase* Database) {
  TDacPostgreSQLDatabase* database = nullptr;
  if (Database) {
    TComPtr<IUnknown> object = Database->GetDriverObject();
    database = dynamic_cast<TDacPostgreSQLDatabase*>(object.get());
    if (!database) throw EDatabaseError(WideString(u"TDacPostgreSQLQuery.SetDatabase - not a PostgreSQL database"));
  }
  // The statement of the old binding is dropped while its database is known.
  if (database != FPgDatabase.get()) Deallocate();
  FPgDatabase = database;
}

void TDacPostgreSQLQuery::Deallocate() {
  // There is nothing to drop when the session is gone: the server discards prepared statements
  // with their session, and this one was not prepared on the new connection.
  if (!FPreparedOn || !FPgDatabase || !FPgDatabase->Handle() || FPgDatabase->ConnectionNumber() != FPreparedOn) {
    FPreparedOn = 0;
    return;
  }
  // Cleared before the command, so the statement counts as dropped even if the server refuses; the
  // guard just frees the answer, and its status is not read.
  FPreparedOn = 0;
  // Names are made by the database ("dac_" and a number): no quoting needed.
  std::string command = "DEALLOCATE " + FStatementName;
  const TPgLib& pq = PgLib();
  TResultGuard result{pq.PQexec(FPgDatabase->Handle(), command.c_str())};
}

pg_conn* TDacPostgreSQLQuery::Connection(const char16_t* prefix) const {
  if (!FPgDatabase) throw EDatabaseError(WideString(prefix) + u"No database");
  if (!FPgDatabase->Handle()) throw EDatabaseError(WideString(prefix) + u"Not connected");
  return FPgDatabase->Handle();
}

void TDacPostgreSQLQuery::Close() {
  // The prepared statement stays, so Open can run again with other values. FFields stays as well,
  // and field types can still be read after closing.
  if (FResult) PgLib().PQclear(FResult);
  FResult = nullptr;
  // Without a result there is no current row.
  FRowIndex = 0;
  FRowCount = 0;
}

void TDacPostgreSQLQuery::SetSQL(const WideString& SQL) {
  // The statement prepared for the previous text is not needed any more.
  Deallocate();
  bool checkDuplicates = FPgDatabase ? FPgDatabase->CheckDuplicatedParams() : true;
  FStatementText = PreprocessSQL(SQL, FParams, checkDuplicates, TSqlDialect::PostgreSQL);
  FParamValues.resize(size_t(FParams.Count()));
  FParamTypes.clear();
  FPrepared = false;
  // Taken after Deallocate, which still needed the old name. With no database to number it, the
  // performance counter supplies the name.
  FStatementName = FPgDatabase ? FPgDatabase->NewStatementName() : "dac_q" + std::to_string(QueryPerformanceCounter());
}

void TDacPostgreSQLQuery::Prepare() {
  const char16_t* prefix = u"TDacPostgreSQLQuery.Prepare - ";
  PGconn* conn = Connection(prefix);
  const TPgLib& pq = PgLib();
  std::string text = WideToUtf8(FStatementText);
  TResultGuard result{pq.PQprepare(conn, FStatementName.c_str(), text.c_str(), FParams.Count(), nullptr)};
  if (!result.result || pq.PQresultStatus(result.result) != PGRES_COMMAND_OK)
    throw EDatabaseError(WideString(prefix) + ResultMessage(result.result, conn));
  FPrepared = true;
  FPreparedOn = FPgDatabase->ConnectionNumber();
  // The parameter types the server inferred: bytea values travel as bytes.
  FParamTypes.clear();
  // A failed describe raises nothing: the type list just stays empty, and Execute then sends all
  // values as text.
  TResultGuard described{pq.PQdescribePrepared(conn, FStatementName.c_str())};
  if (described.result && pq.PQresultStatus(described.result) == PGRES_COMMAND_OK)
    for (int i = 0; i < pq.PQnparams(described.result); ++i) FParamTypes.push_back(pq.PQparamtype(described.result, i));
}

bool TDacPostgreSQLQuery::GetPrepared() { return FPrepared; }

// Both callers have checked the database and the handle through Connection, so neither is tested
// again here. The result, which may be null on failure, belongs to the caller. A resultFormat of 1
// asks for binary rows and 0 for text.
pg_result* TDacPostgreSQLQuery::Execute(int resultFormat) {
  PGconn* conn = FPgDatabase->Handle();
  // A statement prepared on a connection that has since been closed does
  // not exist on the database's new one: it is prepared there again.
  if (FPreparedOn && FPreparedOn != FPgDatabase->ConnectionNumber()) Prepare();
  size_t n = FParamValues.size();
  std::vector<const char*> values(n);
  std::vector<int> lengths(n), formats(n);
  // Sized in advance: values keeps pointers into these strings, and growing the vector could move
  // them.
  std::vector<std::string> converted(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string& v = FParamValues[i];
    // The pointer stays null, which libpq sends as NULL, so an empty text cannot be told from
    // NULL.
    if (v.empty()) continue;  // NULL
    const uint32_t type = i < FParamTypes.size() ? FParamTypes[i] : 0;
    if (type == kPgBytea) {
      // A bytea parameter is sent in binary form, one byte per character, as
      // bytea results read: its text form would give backslashes a meaning
      // and send characters as UTF-8.
      converted[i] = WideToAnsi(Utf8ToWide(v));
      values[i] = converted[i].data();
      // The length counts for binary values only; libpq measures text by its closing zero.
      lengths[i] = int(converted[i].size());
      formats[i] = 1;
    } else if (type == kPgTimestampTz) {
      // A bare date and time is local time, as timestamptz results show it,
      // not the server's time zone.
      converted[i] = v + LocalZoneSuffix(v);
      values[i] = converted[i].c_str();
    } else {
      values[i] = v.c_str();
    }
  }
  return PgLib().PQexecPrepared(conn, FStatementName.c_str(), int(n), n ? values.data() : nullptr,
                                n ? lengths.data() : nullptr, n ? formats.data() : nullptr, resultFormat);
}

void TDacPostgreSQLQuery::Open() {
  const char16_t* prefix = u"TDacPostgreSQLQuery.Open - ";
  PGconn* conn = Connection(prefix);
  const TPgLib& pq = PgLib();
  Close();
  // Asks for binary rows, which GetFieldNoAsString decodes. A statement that returns no rows ends
  // with PGRES_COMMAND_OK and is refused here; ExecSQL is for those.
  PGresult* result = Execute(1);
  if (!result || pq.PQresultStatus(result) != PGRES_TUPLES_OK) {
    WideString message = ResultMessage(result, conn);
    if (result) pq.PQclear(result);
    throw EDatabaseError(WideString(prefix) + message);
  }
  FResult = result;
  FRowIndex = 0;
  // libpq has fetched the whole result by now, so the count is final and Next needs no server.
  FRowCount = pq.PQntuples(result);
  FFields.Clear();
  int fields = pq.PQnfields(result);
  // One entry goes in per column in result order, so an index in FFields is also a column number;
  // GetFieldAsString relies on it.
  for (int i = 0; i < fields; ++i)
    FFields.Add(Utf8ToWide(pq.PQfname(result, i)) + u"=" + PgTypeToSQL(PgTypeName(pq.PQftype(result, i)), u""));
}

void TDacPostgreSQLQuery::ExecSQL() {
  const char16_t* prefix = u"TDacPostgreSQLQuery.ExecSQL - ";
  PGconn* conn = Connection(prefix);
  const TPgLib& pq = PgLib();
  Close();
  TResultGuard result{Execute(0)};
  // A statement that returns rows (a SELECT of a function with effects, say
  // setval) runs like any other; its rows are dropped.
  ExecStatusType status = result.result ? pq.PQresultStatus(result.result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw EDatabaseError(WideString(prefix) + ResultMessage(result.result, conn));
}

// Without a result both are 0, so a closed query is at its end.
bool TDacPostgreSQLQuery::Eof() { return FRowIndex >= FRowCount; }

int32_t TDacPostgreSQLQuery::FieldCount() { return FResult ? PgLib().PQnfields(FResult) : 0; }

bool TDacPostgreSQLQuery::GetActive() { return FResult != nullptr; }

// No bound is checked: past the last row Eof stays true and GetFieldNoAsString gives empty texts.
void TDacPostgreSQLQuery::Next() { ++FRowIndex; }

WideString TDacPostgreSQLQuery::GetFieldName(int32_t Index) {
  if (!FResult || Index < 0 || Index >= FieldCount()) return {};
  WideString name = Utf8ToWide(PgLib().PQfname(FResult, Index));
  for (char16_t& c : name)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return name;
}

WideString TDacPostgreSQLQuery::GetFieldNoAsString(int32_t Index) {
  if (!FResult || Index < 0 || Index >= FieldCount() || FRowIndex < 0 || FRowIndex >= FRowCount) return {};
  const TPgLib& pq = PgLib();
  // NULL and an empty text look alike to the caller.
  if (pq.PQgetisnull(FResult, FRowIndex, Index)) return {};
  TPgDecodeOptions options;
  options.IntegerDateTimes = FPgDatabase ? FPgDatabase->IntegerDateTimes() : true;
  // The length goes along because binary values may contain zero bytes.
  return PgBinaryToText(pq.PQftype(FResult, Index), pq.PQgetvalue(FResult, FRowIndex, Index),
                        pq.PQgetlength(FResult, FRowIndex, Index), options);
}

WideString TDacPostgreSQLQuery::GetFieldAsString(const WideString& Name) {
  int index = FFields.IndexOfName(Name);
  return index < 0 ? WideString() : GetFieldNoAsString(index);
}

WideString TDacPostgreSQLQuery::GetParamName(int32_t Index) {
  return Index >= 0 && Index < FParams.Count() ? FParams.GetName(Index) : WideString();
}

WideString TDacPostgreSQLQuery::GetParamAsString(const WideString&) {
  throw EDatabaseError(WideString(u"GetParamAsString not implemented"));
}

WideString TDacPostgreSQLQuery::GetParamNoAsString(int32_t) {
  throw EDatabaseError(WideString(u"GetParamNoAsString not implemented"));
}

int32_t TDacPostgreSQLQuery::ParamCount() { return FParams.Count(); }

void TDacPostgreSQLQuery::SetFieldAsString(const WideString&, const WideString&) {
  throw EDatabaseError(WideString(u"SetFieldAsString not implemented"));
}

void TDacPostgreSQLQuery::SetFieldNoAsString(int32_t, const WideString&) {
  throw EDatabaseError(WideString(u"SetFieldNoAsString not implemented"));
}

void TDacPostgreSQLQuery::SetParamAsString(const WideString& Name, const WideString& Value) {
  int index = FParams.IndexOfName(Name);
  // A name the statement does not have is passed over, while a bad index raises.
  if (index >= 0) SetParamNoAsString(index, Value);
}

void TDacPostgreSQLQuery::SetParamNoAsString(int32_t Index, const WideString& Value) {
  if (Index < 0 || Index >= int32_t(FParamValues.size()))
    throw EStringListError(Format("List index out of bounds (%d)", {Index}));
  WideString text = Value;
  // The conversion depends on the type word held at this moment, so a type set after the value no
  // longer changes it.
  switch (ParamKindOfTypeWord(FParams.GetValueFromIndex(Index))) {
    case TParamKind::Float:
      text = StringReplaceW(Value, u",", u".");
      break;
    case TParamKind::Money: {
      // A decimal comma (the regional form) becomes the point the server
      // reads: money would take the comma for a thousands separator and
      // multiply the amount by a hundred. Any other text goes as it is.
      const WideString pointed = StringReplaceW(Value, u",", u".");
      TFormatSettings point = FormatSettings();
      point.DecimalSeparator = u'.';
      double amount = 0;
      // 12,50 turns into 12.50, reads as a number and is sent that way. 1,234.50 turns into
      // 1.234.50, does not read and goes in its own form, where the comma is a thousands
      // separator. The parsed amount serves only as the test.
      if (pointed != Value && TryStrToFloatW(TrimW(pointed), amount, point)) text = pointed;
      break;
    }
    case TParamKind::Date: {
      // An empty value stays NULL; a text that does not read as a regional
      // date goes as it is, for the server to read or refuse.
      double dt = 0;
      // A date read here is written in the 19-character form that LocalZoneSuffix expects; a date
      // without a time gets 00:00:00.
      if (!Value.empty() && TryStrToDateTimeRegional(Value, dt, FormatSettings()))
        text = FormatDateTime(u"yyyy-mm-dd hh:nn:ss", dt);
      break;
    }
    default:
      break;
  }
  FParamValues[size_t(Index)] = WideToUtf8(text);
}

void TDacPostgreSQLQuery::SetParamNoType(int32_t Index, const WideString& TypeWord) {
  // The item stays even for an empty word, so indexes keep matching the values.
  if (Index >= 0 && Index < FParams.Count()) FParams.Put(Index, FParams.GetName(Index) + u"=" + TypeWord);
}

void TDacPostgreSQLQuery::SetParamType(const WideString& Name, const WideString& TypeWord) {
  int index = FParams.IndexOfName(Name);
  if (index >= 0) SetParamNoType(index, TypeWord);
}

WideString TDacPostgreSQLQuery::GetFieldNoType(int32_t Index) {
  return Index >= 0 && Index < FFields.Count() ? FFields.GetValueFromIndex(Index) : WideString();
}

WideString TDacPostgreSQLQuery::GetFieldType(const WideString& Name) { return FFields.GetValue(Name); }

WideString TDacPostgreSQLQuery::GetParamNoType(int32_t Index) {
  return Index >= 0 && Index < FParams.Count() ? FParams.GetValueFromIndex(Index) : WideString();
}

WideString TDacPostgreSQLQuery::GetParamType(const WideString& Name) { return FParams.GetValue(Name); }

// The driver has no command types: the setter drops its value and this stays empty.
WideString TDacPostgreSQLQuery::GetCommandType() { return {}; }

void TDacPostgreSQLQuery::SetCommandType(const WideString&) {}

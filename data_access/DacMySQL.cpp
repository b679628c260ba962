/*
 * Carries out the database and query operations of the driver on the MySQL client library, along
 * two paths: the text path (323) writes parameter values into the statement as literals, the
 * prepared path (41) binds them to a server-side statement. SetDatabase picks a query's path by
 * the server version and stores it as a table of method pointers, through which Open, Next, Close
 * and the rest are called. The expected order is SetDatabase, SetSQL, parameter types, parameter
 * values, then Open or ExecSQL. Database and query share one connection handle; a serial number
 * counted up at each connect tells the query when that handle was replaced.
 */
#include "data_access/DacMySQL.h"

#include <algorithm>
#include <cstring>

#include "data_access/DacMySQLText.h"
#include "data_access/SQLDefs.h"
#include "foundation/Errors.h"
#include "platform/com/TypeLib.h"
#include "platform/win/DateTime.h"
#include "platform/win/Format.h"
#include "platform/win/Locale.h"

using namespace dacmysql;

namespace {

// The number under which the server reports the binary character set. Number and time columns
// carry it too, so a column counts as bytes only when IsTextualType holds as well.
constexpr unsigned kBinaryCharset = 63;
// Receive buffers of long columns start at this size and grow on demand.
constexpr unsigned long kInitialLongBuffer = 8192;

// Names, statements and values cross to the library as UTF-8, which matches the utf8mb4 character
// set that Open asks for. Another character set there would garble every text outside ASCII.
std::string ToClient(std::u16string_view s) { return WideToUtf8(s); }
WideString FromClient(const char* s) { return s ? Utf8ToWide(s) : WideString(); }

// A value as the library hands it: binary columns carry bytes, which become
// one character per byte so they convert back unchanged; the others are
// UTF-8 text.
WideString ValueText(const char* data, size_t length, bool binary) {
  // A NULL value has no data pointer and becomes an empty text, so a caller cannot tell it from an
  // empty string.
  if (!data) return {};
  return binary ? AnsiToWide(std::string_view(data, length)) : Utf8ToWide(std::string_view(data, length));
}

// The comparison is case-sensitive; callers pass text already in upper case.
bool StartsWithText(const WideString& s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && std::u16string_view(s).substr(0, prefix.size()) == prefix;
}

// The types whose values can be far longer than a usual receive buffer. Here they only widen
// IsTextualType, which counts them among the columns that carry text or bytes.
bool IsLongType(unsigned type) {
  switch (type) {
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_GEOMETRY:
    case MYSQL_TYPE_JSON:
      return true;
    default:
      return false;
  }
}

// Separates columns holding characters or bytes from numbers and times. Together with
// kBinaryCharset it decides whether a value is converted byte by byte or read as UTF-8.
bool IsTextualType(unsigned type) {
  switch (type) {
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VARCHAR:
      return true;
    default:
      return IsLongType(type);
  }
}

// The buffer type a result column is received in, and its buffer size.
enum_field_types ReceiveType(enum_field_types type) {
  // Types without a buffer form of their own are widened or mapped: a 24-bit integer arrives in 32
  // bits, a year in 16. Whatever is not named, decimals included, arrives as a string.
  // GetFieldNoAsString41 reads the buffers by the same pairing, so a change here needs the
  // matching change there.
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_NULL:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
      return type;
    case MYSQL_TYPE_INT24:
      return MYSQL_TYPE_LONG;
    case MYSQL_TYPE_YEAR:
      return MYSQL_TYPE_SHORT;
    case MYSQL_TYPE_NEWDATE:
      return MYSQL_TYPE_DATE;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return MYSQL_TYPE_BLOB;
    default:
      return MYSQL_TYPE_STRING;
  }
}

// These types are received as a MYSQL_TIME structure, which is why BindResultColumns gives them
// that size of buffer.
bool IsTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_TIME || t == MYSQL_TYPE_DATETIME ||
         t == MYSQL_TYPE_NEWDATE;
}

// A date and time shown in the regional formats: the short date, and the
// long time when the time of day is not midnight. A time column shows the
// short time.
WideString ShowDateTime(enum_field_types type, TDateTime value, bool hasTime) {
  const TFormatSettings& fs = FormatSettings();
  if (type == MYSQL_TYPE_TIME) return FormatDateTime(fs.ShortTimeFormat, value);
  // A date column never shows a time, and a date-time at midnight shows the date alone. With
  // hasTime set, the value falls through to the date, a blank and the long time.
  if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE || !hasTime)
    return FormatDateTime(fs.ShortDateFormat, value);
  return FormatDateTime(fs.ShortDateFormat, value) + u" " + FormatDateTime(fs.LongTimeFormat, value);
}

// A MONEY value written with a comma for its decimal point (the regional
// form) as the server reads decimals, with a point; the server would stop
// at the comma and drop the cents. Any other text stays as it is.
std::string MoneyLiteral(const std::string& value) {
  std::string text = value;
  for (char& c : text)
    if (c == ',') c = '.';
  // The changed text is used only if a comma was replaced and the result reads as a number:
  // "12,50" becomes "12.50", while "a,b" comes back untouched.
  return text != value && IsNumberLiteral(Utf8ToWide(text)) ? text : value;
}

// Raises the list error for a column index out of range, and also for a parameter that was never
// given a value, with the index in the message.
[[noreturn]] void ListIndexError(int index) {
  throw EStringListError(u"List index out of bounds (" + IntToStrW(index) + u")");
}

}  // namespace

// ============================================================================
// TDacMySQLDatabase
// ============================================================================

TDacMySQLDatabase::TDacMySQLDatabase() : TAutoIntfObject(GetDacTypeLib(), IDacDatabase::IID) {
  // The client library's version decides the first choice of transaction routines and how column
  // types are worded. The server is not known before Open, which may still switch the transaction
  // routines back.
  FLib = &LoadMySQLLib();
  FClientVersion = MySQLClientVersion(*FLib);
  if (IsPreparedVersion(VersionNumber(FClientVersion))) {
    Use41Routines();
    FFieldTypeWord = &TDacMySQLDatabase::FieldTypeWord41;
  } else {
    Use323Routines();
    FFieldTypeWord = &TDacMySQLDatabase::FieldTypeWord323;
  }
}

TDacMySQLDatabase::~TDacMySQLDatabase() {
  // The owner closes first; a connection left open is not leaked.
  if (FHandle && FLib->mysql_close) FLib->mysql_close(FHandle);
}

// The three transaction routines are switched together, so that a transaction begun one way is not
// ended the other way.
void TDacMySQLDatabase::Use323Routines() {
  FStartTransactionRoutine = &TDacMySQLDatabase::StartTransaction323;
  FCommitRoutine = &TDacMySQLDatabase::Commit323;
  FRollbackRoutine = &TDacMySQLDatabase::Rollback323;
}

void TDacMySQLDatabase::Use41Routines() {
  FStartTransactionRoutine = &TDacMySQLDatabase::StartTransaction41;
  FCommitRoutine = &TDacMySQLDatabase::Commit41;
  FRollbackRoutine = &TDacMySQLDatabase::Rollback41;
}

// The library keeps its error text in the connection, so this must be read before the connection
// is closed or used for another call.
WideString TDacMySQLDatabase::LastError() const {
  return FHandle ? FromClient(MYSQL_CALL(*FLib, mysql_error)(FHandle)) : WideString(u"Not connected");
}

// The context is put before the message as it stands, so it has to bring its own " - " separator.
void TDacMySQLDatabase::RequireHandle(const char16_t* context) const {
  if (!FHandle) throw EDatabaseError(WideString(context) + u"Not connected");
}

// Switching autocommit off begins the transaction: the statements that follow are held until a
// commit or rollback, after which EndTransaction41 switches autocommit on again.
void TDacMySQLDatabase::StartTransaction41() {
  RequireHandle(u"TDacMySQLDatabase.StartTransaction41 - ");
  if (MYSQL_CALL(*FLib, mysql_autocommit)(FHandle, 0) != 0)
    throw EDatabaseError(u"TDacMySQLDatabase.StartTransaction41 - " + LastError());
}

void TDacMySQLDatabase::EndTransaction41(const char16_t* context, bool ok) {
  if (!ok) {
    // The message is taken before the rollback below, because that call would replace the
    // connection's error text with its own outcome.
    WideString message = WideString(context) + LastError();
    // What the failed commit left open is undone, and autocommit returns,
    // so that later statements are not held in a transaction nobody ends.
    MYSQL_CALL(*FLib, mysql_rollback)(FHandle);
    MYSQL_CALL(*FLib, mysql_autocommit)(FHandle, 1);
    throw EDatabaseError(message);
  }
  // After a successful commit or rollback only autocommit is left to restore. A failure here is
  // reported too, since later statements would otherwise stay uncommitted.
  if (MYSQL_CALL(*FLib, mysql_autocommit)(FHandle, 1) != 0) throw EDatabaseError(WideString(context) + LastError());
}

// The commit runs while the arguments are evaluated, and EndTransaction41 receives only its
// outcome. Rollback41 works the same way.
void TDacMySQLDatabase::Commit41() {
  RequireHandle(u"TDacMySQLDatabase.Commit41 - ");
  EndTransaction41(u"TDacMySQLDatabase.Commit41 - ", MYSQL_CALL(*FLib, mysql_commit)(FHandle) == 0);
}

void TDacMySQLDatabase::Rollback41() {
  RequireHandle(u"TDacMySQLDatabase.Rollback41 - ");
  EndTransaction41(u"TDacMySQLDatabase.Rollback41 - ", MYSQL_CALL(*FLib, mysql_rollback)(FHandle) == 0);
}

unsigned TDacMySQLDatabase::CharMaxLen(const MYSQL_FIELD* field) const {
  // Binary columns count one byte per character. The same divisor of 1 serves when the library
  // lacks the character set lookup, so lengths then stay in bytes.
  if (field->charsetnr == kBinaryCharset || !FLib->mariadb_get_charset_by_nr) return 1;
  const MARIADB_CHARSET_INFO* cs = FLib->mariadb_get_charset_by_nr(field->charsetnr);
  return cs && cs->char_maxlen > 0 ? cs->char_maxlen : 1;
}

// The server reports text lengths in bytes of the connection's character
// set; the type word counts characters.
WideString TDacMySQLDatabase::FieldTypeWord323(const MYSQL_FIELD* field) const {
  // A column reported as 80 bytes in a set of at most 4 bytes per character is described with a
  // length of 80 / 4 = 20. The last argument marks the older wording, as opposed to
  // FieldTypeWord41.
  return dacmysql::FieldTypeWord(field->type, field->length / CharMaxLen(field), false);
}

WideString TDacMySQLDatabase::FieldTypeWord41(const MYSQL_FIELD* field) const {
  return dacmysql::FieldTypeWord(field->type, field->length / CharMaxLen(field), true);
}

// The handle is cleared because GetConnected and the bound queries judge the connection by it.
// Closing twice does nothing the second time.
void TDacMySQLDatabase::Close() {
  if (FHandle) MYSQL_CALL(*FLib, mysql_close)(FHandle);
  FHandle = nullptr;
  FServerVersion.clear();
}

bool TDacMySQLDatabase::GetConnected() { return FHandle != nullptr; }

// Connects with the parameters stored by SetParamList, dropping an existing connection first. The
// handle must be created before the character set option is set, and the option must be set before
// the connect, which is when it takes effect.
void TDacMySQLDatabase::Open() {
  if (FHandle) Close();
  FHandle = MYSQL_CALL(*FLib, mysql_init)(nullptr);
  if (!FHandle) throw EDatabaseError(u"TDacMySQLDatabase.Open - mysql_init failed");
  if (FLib->mysql_options) FLib->mysql_options(FHandle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // An empty parameter is passed as a null pointer, for which the library uses its own default; a
  // null database name, for example, selects no database.
  auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  if (!MYSQL_CALL(*FLib, mysql_real_connect)(FHandle, orNull(FHost), orNull(FUser), orNull(FPassword),
                                             orNull(FDatabaseName), unsigned(FPort), nullptr, FClientFlag)) {
    // A failed connect leaves the database not connected.
    WideString message = LastError();
    // The error text was copied above because Close clears the handle, after which LastError would
    // only say "Not connected".
    Close();
    throw EDatabaseError(message);
  }
  // Counted up only after a successful connect. Queries compare it with the number they stored,
  // since a new connection may get the same address as the one just closed.
  ++FConnectionSerial;
  FServerVersion = FromClient(MYSQL_CALL(*FLib, mysql_get_server_info)(FHandle));
  // A new client library may be talking to an old server; the transaction routines then follow the
  // server.
  if (IsTextProtocolVersion(VersionNumber(FServerVersion))) Use323Routines();
}

// The comma text is parsed into a list once and handled by SetParamList, so both ways of giving
// parameters treat them alike.
void TDacMySQLDatabase::SetParams(const WideString& Params) {
  TWideStrings list;
  list.SetCommaTextKeepingUtf16(Params);
  SetParamList(list);
}

// Only stores the values; a connection already open keeps its settings until the next Open.
void TDacMySQLDatabase::SetParamList(const TWideStrings& list) {
  FHost = ToClient(list.GetValue(u"Host"));
  FUser = ToClient(list.GetValue(u"User"));
  FPassword = ToClient(list.GetValue(u"Password"));
  FDatabaseName = ToClient(list.GetValue(u"Database"));
  int64_t port = 0;
  // A port that is missing, unreadable or outside 0 to 65535 falls back to 3306: "3307" is taken
  // as it is, "70000" gives 3306.
  FPort = TryStrToInt64W(list.GetValue(u"Port"), port) && port >= 0 && port <= 65535 ? int32_t(port) : 3306;
  FClientFlag = ClientFlagBits(list.GetValue(u"ClientFlag"));
  FCheckDuplicatedParams = CheckDuplicatedParamsOn(list.GetValue(u"CheckDuplicatedParams"));
  WideString support = UpperW(list.GetValue(u"TransactionSupport"));
  // Transactions are on unless they are switched off by one of these three words, so a missing or
  // unknown value leaves them on.
  FTransactionSupport = !(support == u"0" || support == u"FALSE" || support == u"DISABLED");
}

void TDacMySQLDatabase::StartTransaction() {
  if (!FTransactionSupport) return;
  // Only the outermost call begins a real transaction. The level is raised afterwards, so a failed
  // start leaves it at 0 and a following Commit does nothing.
  if (FTransactionLevel == 0) (this->*FStartTransactionRoutine)();
  ++FTransactionLevel;
}

void TDacMySQLDatabase::EndLevel(TRoutine routine, const char16_t* context) {
  AddFailureContext(
      [&] {
        // The level drops to 0 before the routine runs, so that it is 0 even when the routine
        // fails and the error is passed on with the context added.
        FTransactionLevel = 0;
        (this->*routine)();
      },
      [&] { ReRaiseCurrentWithContext(context); });
}

// With two StartTransaction calls the first Commit lowers the level from 2 to 1 and returns; the
// second reaches 0 and commits. At level 0, also the case with transactions switched off, nothing
// happens.
void TDacMySQLDatabase::Commit() {
  if (FTransactionLevel == 0) return;
  if (--FTransactionLevel > 0) return;
  EndLevel(FCommitRoutine, u"TDacMySQLDatabase.Commit");
}

// Ends the transaction at any depth: at level 3 one call commits and leaves level 0, and the
// Commit calls still to come from the outer levels do nothing.
void TDacMySQLDatabase::ForceCommit() {
  if (FTransactionLevel != 0) EndLevel(FCommitRoutine, u"TDacMySQLDatabase.ForceCommit");
}

void TDacMySQLDatabase::Rollback() {
  if (FTransactionLevel != 0) EndLevel(FRollbackRoutine, u"TDacMySQLDatabase.Rollback");
}

// The cast picks one of the object's interface bases for the conversion to IUnknown. SetDatabase
// of the query casts the result back to this class and thereby recognises its own driver.
TComPtr<IUnknown> TDacMySQLDatabase::GetDriverObject() { return TComPtr<IUnknown>(static_cast<IDacDatabase*>(this)); }

// Connects on demand, as the other listing operations do. The null pattern asks for every table of
// the current database, and the name is the first column of each row.
WideString TDacMySQLDatabase::GetTableNames() {
  if (!GetConnected()) Open();
  MYSQL_RES* result = MYSQL_CALL(*FLib, mysql_list_tables)(FHandle, nullptr);
  if (!result) throw EDatabaseError(u"TDacMySQLDatabase.GetTableNames - " + LastError());
  TWideStrings names;
  if (MYSQL_CALL(*FLib, mysql_field_count)(FHandle) == 0) {
    FLib->mysql_free_result(result);
    throw EDatabaseError(u"TDacMySQLDatabase.GetTableNames - FieldCount=0");
  }
  while (MYSQL_ROW row = MYSQL_CALL(*FLib, mysql_fetch_row)(result)) names.Add(FromClient(row[0]));
  MYSQL_CALL(*FLib, mysql_free_result)(result);
  return names.GetCommaText();
}

WideString TDacMySQLDatabase::GetFieldDefs(const WideString& TableName) {
  if (!GetConnected()) Open();
  // Asks the server for the column descriptions of the table; no rows are read.
  MYSQL_RES* result = MYSQL_CALL(*FLib, mysql_list_fields)(FHandle, ToClient(TableName).c_str(), nullptr);
  if (!result) throw EDatabaseError(u"TDacMySQLDatabase.GetFieldDefs - " + LastError());
  TWideStrings defs;
  unsigned count = MYSQL_CALL(*FLib, mysql_num_fields)(result);
  for (unsigned i = 0; i < count; ++i) {
    const MYSQL_FIELD* field = MYSQL_CALL(*FLib, mysql_fetch_field_direct)(result, i);
    defs.Add(FromClient(field->name) + u"=" + FieldTypeWord(field));
  }
  MYSQL_CALL(*FLib, mysql_free_result)(result);
  return defs.GetCommaText();
}

// Builds one CREATE INDEX statement per index. Listing indexes is treated as optional: a failed
// connect, query or conversion gives an empty text instead of an error.
WideString TDacMySQLDatabase::GetIndexDefs(const WideString& TableName) {
  try {
    if (!GetConnected()) Open();
    std::string sql = ToClient(u"SHOW INDEX FROM " + QuotedIdentifier(TableName));
    if (MYSQL_CALL(*FLib, mysql_real_query)(FHandle, sql.data(), sql.size()) != 0) return {};
    // The rows are streamed, so they must be read to the end or the result freed before the
    // connection takes another statement. The inner handler frees it when a row fails.
    MYSQL_RES* result = MYSQL_CALL(*FLib, mysql_use_result)(FHandle);
    if (!result) return {};
    TWideStrings indexes;
    std::vector<TIndexOptions> options;
    try {
      // The loop reads columns 1 (not unique), 2 (index name) and 4 (column name), so a result
      // with fewer than five columns is skipped.
      if (MYSQL_CALL(*FLib, mysql_num_fields)(result) >= 5) {
        while (MYSQL_ROW row = MYSQL_CALL(*FLib, mysql_fetch_row)(result)) {
          WideString name = FromClient(row[2]);
          WideString column = FromClient(row[4]);
          // The server sends one row per indexed column. Rows (K, A) and (K, B) become the single
          // item "K=A,B"; a name met for the first time adds an entry to both lists, which keeps
          // options at the same positions as indexes.
          int i = indexes.IndexOfName(name);
          if (i < 0) {
            indexes.Add(name + u"=" + column);
            options.push_back(row[1] && std::strcmp(row[1], "0") == 0 ? int(ixUnique) : 0);
          } else {
            indexes.Put(i, indexes[i] + u"," + column);
          }
        }
      }
    } catch (...) {
      FLib->mysql_free_result(result);
      throw;
    }
    FLib->mysql_free_result(result);
    // The columns are complete only now, so each item's column list is replaced by the full
    // statement in a second pass.
    for (int i = 0; i < indexes.Count(); ++i) {
      WideString name = indexes.GetName(i);
      indexes.Put(i,
                  name + u"=" + BuildCreateIndexSQL(TableName, name, indexes.GetValueFromIndex(i), options[size_t(i)]));
    }
    return indexes.GetCommaText();
  } catch (...) {
    return {};
  }
}

WideString TDacMySQLDatabase::GetProcedureNames(const WideString&) {
  throw EDatabaseError(
      u"TDacMySQLDatabase.GetProcedureNames not implemented. Stored procedure are implemtend only "
      u"in MySQL 5.0");
}

// ============================================================================
// TDacMySQLQuery
// ============================================================================

const TDacMySQLQuery::TRoutines TDacMySQLQuery::k323 = {&TDacMySQLQuery::Close323,
                                                        &TDacMySQLQuery::ExecSQL323,
                                                        &TDacMySQLQuery::Eof323,
                                                        &TDacMySQLQuery::GetActive323,
                                                        &TDacMySQLQuery::GetFieldNoAsString323,
                                                        u"323",
                                                        &TDacMySQLQuery::Next323,
                                                        &TDacMySQLQuery::Open323,
                                                        &TDacMySQLQuery::Prepare323,
                                                        &TDacMySQLQuery::SetParamNoAsString323};
// The entries are positional and must keep the order in which TRoutines declares its members, as
// in k323. The text between them is the suffix NotImplemented puts into its messages. FieldCount
// compares the address of this table to learn which path is in use.
const TDacMySQLQuery::TRoutines TDacMySQLQuery::k41 = {&TDacMySQLQuery::Close41,
                                                       &TDacMySQLQuery::ExecSQL41,
                                                       &TDacMySQLQuery::Eof41,
                                                       &TDacMySQLQuery::GetActive41,
                                                       &TDacMySQLQuery::GetFieldNoAsString41,
                                                       u"41",
                                                       &TDacMySQLQuery::Next41,
                                                       &TDacMySQLQuery::Open41,
                                                       &TDacMySQLQuery::Prepare41,
                                                       &TDacMySQLQuery::SetParamNoAsString41};

TDacMySQLQuery::TDacMySQLQuery() : TAutoIntfObject(GetDacTypeLib(), IDacQuery::IID) {}

TDacMySQLQuery::~TDacMySQLQuery() {
  // An exception leaving a destructor would end the program, so a failing close is only traced,
  // and the statement is still freed.
  try {
    (this->*FRoutines->Close)();
  } catch (...) {
    TraceSwallowed(u"TDacMySQLQuery", u"Destroy - Close");
  }
  FreeStatement();
}

// Reaches the library through the database and therefore needs a bound one. Callers first check
// the database or a result that only a bound query can have.
const TMySQLLib& TDacMySQLQuery::Lib() const { return FMySQLDatabase->Lib(); }

void TDacMySQLQuery::Use323Routines() {
  FRoutines = &k323;
  FFieldTypeWord41 = false;
}

void TDacMySQLQuery::Use41Routines() {
  FRoutines = &k41;
  FFieldTypeWord41 = true;
}

// Puts the path's suffix after the operation name: "GetParamAsString" on the prepared path gives
// "GetParamAsString41 not implemented".
void TDacMySQLQuery::NotImplemented(const char16_t* operation) const {
  throw EDatabaseError(WideString(operation) + FRoutines->Suffix + u" not implemented");
}

// Needs the database still bound, because the library's functions are reached through it.
// SetDatabase therefore calls this before it clears FMySQLDatabase. Pointers are cleared as they
// are freed, so a second call does nothing.
void TDacMySQLQuery::FreeStatement() {
  if (!FMySQLDatabase) return;
  if (FResultMetadata) Lib().mysql_free_result(FResultMetadata);
  FResultMetadata = nullptr;
  if (FStatement) Lib().mysql_stmt_close(FStatement);
  FStatement = nullptr;
  FActive = false;
  FEof = true;
}

// Binds the query to a database, or unbinds it when given null. The old result is closed through
// the old routines first, before the table of routines may change.
void TDacMySQLQuery::SetDatabase(IDacDatabase* Database) {
  (this->*FRoutines->Close)();
  FreeStatement();
  FPrepared = false;
  FDatabaseRef = nullptr;
  FMySQLDatabase = nullptr;
  FHandle = nullptr;
  if (Database) {
    TComPtr<IUnknown> driver = Database->GetDriverObject();
    auto* db = dynamic_cast<TDacMySQLDatabase*>(driver.get());
    // A database of another driver is refused after the old binding was dropped, which leaves the
    // query unbound.
    if (!db) throw EDatabaseError(u"TDacMySQLQuery.SetDatabase - not a MySQL database");
    // The reference keeps the database object alive while the plain pointer beside it is used.
    // Handle and serial are copied to notice a later reconnect.
    FDatabaseRef = driver;
    FMySQLDatabase = db;
    FHandle = db->Handle();
    FConnectionSerial = db->ConnectionSerial();
  }
  // The path follows the server: prepared statements need a server that knows them, however new
  // the client library is.
  if (FMySQLDatabase && IsPreparedVersion(VersionNumber(FMySQLDatabase->ServerVersion()))) Use41Routines();
  else Use323Routines();
  // The column-description reading follows the client library.
  if (FMySQLDatabase && IsPreparedVersion(VersionNumber(FMySQLDatabase->ClientVersion()))) FFieldTypeWord41 = true;
}

// The connection the query was bound to must still be the database's: a
// database that reconnected gives the query its new connection (and the
// routines for its server), never a handle that was closed.
void TDacMySQLQuery::SyncConnection() {
  // Without a live connection there is nothing to switch to; RequireHandle then reports it when
  // the operation starts.
  if (!FMySQLDatabase || !FMySQLDatabase->Handle()) return;
  if (FMySQLDatabase->Handle() != FHandle || FMySQLDatabase->ConnectionSerial() != FConnectionSerial) {
    // SetDatabase clears FDatabaseRef before it asks the database for its driver object. This
    // second reference keeps the object from being destroyed in between, should the query hold the
    // last one.
    TComPtr<IUnknown> keep = FDatabaseRef;
    SetDatabase(static_cast<IDacDatabase*>(FMySQLDatabase));
  }
}

// Tests more than whether a connection exists: one opened after the query was bound does not count
// until SyncConnection has taken it over.
void TDacMySQLQuery::RequireHandle(const char16_t* context) const {
  if (!ConnectionCurrent()) throw EDatabaseError(WideString(context) + u"Database not connected");
}

// Splits the statement into text with markers and the list of parameter names. Without a database
// the check for duplicated parameters is on.
void TDacMySQLQuery::SetSQL(const WideString& SQL) {
  bool check = FMySQLDatabase ? FMySQLDatabase->CheckDuplicatedParams() : true;
  FSQL = ToClient(PreprocessSQL(SQL, FParams, check, TSqlDialect::MySQL));
  size_t n = size_t(FParams.Count());
  FParamBinds.resize(n);
  FParamBuffers.resize(n);
  FParamTimes.resize(n);
  FParamLengths.resize(n);
  // Character sets left from the previous statement would make StatementToPrepare wrap the wrong
  // markers. The old prepared statement is not freed here; Open41 and ExecSQL41 see the changed
  // text and prepare again.
  FParamCharsets.assign(n, TBlobCharset::None);
  FPrepared = false;
}

int32_t TDacMySQLQuery::FieldCount() {
  // On the prepared path the count is known once the statement is prepared; on the text path there
  // must be an open result.
  if (FRoutines == &k41) return FStatement ? int32_t(Lib().mysql_stmt_field_count(FStatement)) : 0;
  return FResult ? int32_t(Lib().mysql_num_fields(FResult)) : 0;
}

// ---- operations through the slots -------------------------------------------------

void TDacMySQLQuery::Close() { (this->*FRoutines->Close)(); }
void TDacMySQLQuery::ExecSQL() {
  // Must come first, since it may replace FRoutines, which the call below reads. Open and Prepare
  // do the same. Eof, Next and Close do not, as rebinding would throw away the open result.
  SyncConnection();
  (this->*FRoutines->ExecSQL)();
}
bool TDacMySQLQuery::Eof() { return (this->*FRoutines->Eof)(); }
bool TDacMySQLQuery::GetActive() { return (this->*FRoutines->GetActive)(); }
void TDacMySQLQuery::Next() { (this->*FRoutines->Next)(); }
void TDacMySQLQuery::Open() {
  SyncConnection();
  (this->*FRoutines->Open)();
}
void TDacMySQLQuery::Prepare() {
  SyncConnection();
  (this->*FRoutines->Prepare)();
}
bool TDacMySQLQuery::GetPrepared() { return FPrepared; }
int32_t TDacMySQLQuery::ParamCount() { return FParams.Count(); }

WideString TDacMySQLQuery::GetFieldNoAsString(int32_t Index) { return (this->*FRoutines->GetFieldNoAsString)(Index); }

WideString TDacMySQLQuery::GetFieldAsString(const WideString& Name) {
  // An unknown column name gives an empty text, whereas an index out of range is reported by the
  // numbered form while a row is present.
  int i = FFields.IndexOfName(Name);
  return i < 0 ? WideString() : GetFieldNoAsString(i);
}

WideString TDacMySQLQuery::GetFieldName(int32_t Index) {
  FFields.Get(Index);  // an index beyond the columns is a list error
  return FFields.GetName(Index);
}

WideString TDacMySQLQuery::GetFieldNoType(int32_t Index) {
  // Called only for its range check, since an index beyond the columns must raise an error before
  // the type is read.
  FFields.Get(Index);
  return FFields.GetValueFromIndex(Index);
}

WideString TDacMySQLQuery::GetFieldType(const WideString& Name) { return FFields.GetValue(Name); }

WideString TDacMySQLQuery::GetParamName(int32_t Index) {
  // An index out of range gives an empty name here, while GetParamNoType raises a list error for
  // it.
  return Index >= 0 && Index < FParams.Count() ? FParams.GetName(Index) : WideString();
}

WideString TDacMySQLQuery::GetParamNoType(int32_t Index) {
  FParams.Get(Index);
  return FParams.GetValueFromIndex(Index);
}

WideString TDacMySQLQuery::GetParamType(const WideString& Name) { return FParams.GetValue(Name); }

WideString TDacMySQLQuery::GetParamAsString(const WideString&) { NotImplemented(u"GetParamAsString"); }
WideString TDacMySQLQuery::GetParamNoAsString(int32_t) { NotImplemented(u"GetParamNoAsString"); }
void TDacMySQLQuery::SetFieldAsString(const WideString&, const WideString&) { NotImplemented(u"SetFieldAsString"); }
void TDacMySQLQuery::SetFieldNoAsString(int32_t, const WideString&) { NotImplemented(u"SetFieldNoAsString"); }

void TDacMySQLQuery::SetParamAsString(const WideString& Name, const WideString& Value) {
  // A name that the statement does not contain is ignored.
  int i = FParams.IndexOfName(Name);
  if (i >= 0) SetParamNoAsString(i, Value);
}

void TDacMySQLQuery::SetParamNoAsString(int32_t Index, const WideString& Value) {
  (this->*FRoutines->SetParamNoAsString)(Index, Value);
}

void TDacMySQLQuery::SetParamType(const WideString& Name, const WideString& TypeWord) {
  // The cursor option is taken at the next Open: "USESERVER" streams the rows, any other value
  // fetches them all at once. A parameter that happens to have this name still receives its type
  // below.
  if (UpperW(Name) == u"CURSORLOCATION") FCursorLocation = UpperW(TypeWord);
  int i = FParams.IndexOfName(Name);
  if (i >= 0) SetParamNoType(i, TypeWord);
}

void TDacMySQLQuery::SetParamNoType(int32_t Index, const WideString& TypeWord) {
  // The type has to be set before the value, because both SetParamNoAsString routines convert by
  // the type word they find at that moment.
  if (Index >= 0 && Index < FParams.Count()) FParams.SetValueFromIndex(Index, TypeWord);
}

WideString TDacMySQLQuery::GetCommandType() { return FCommandType; }
void TDacMySQLQuery::SetCommandType(const WideString& Value) { FCommandType = Value; }

// ---- text path ---------------------------------------------------------------

bool TDacMySQLQuery::ConnectionCurrent() const {
  // The handle alone is not enough: after a reconnect the library may return the same address for
  // a new connection, and only the serial shows the difference.
  return FMySQLDatabase && FMySQLDatabase->Handle() && FMySQLDatabase->Handle() == FHandle &&
         FMySQLDatabase->ConnectionSerial() == FConnectionSerial;
}

void TDacMySQLQuery::Close323() {
  // A streamed result refers to its connection; once that is closed it is
  // released without reading the rest of the rows.
  if (FResult && !ConnectionCurrent()) FResult->handle = nullptr;
  if (FResult) Lib().mysql_free_result(FResult);
  FResult = nullptr;
  // The row and its lengths point into the result just freed, so they must be cleared with it.
  FRow = nullptr;
  FRowLengths = nullptr;
}

// Stores the value in the form SubstituteParams expects: dates as finished literals, BLOB values
// as bytes, the rest as plain UTF-8 text. The list grows up to the highest index used, and the Set
// mark tells a given value from a gap.
void TDacMySQLQuery::SetParamNoAsString323(int32_t Index, const WideString& Value) {
  if (Index < 0 || Index >= FParams.Count()) return;
  if (FParamValues.size() <= size_t(Index)) FParamValues.resize(size_t(Index) + 1);
  TParamValue& v = FParamValues[size_t(Index)];
  v.Set = true;
  v.Date = UpperW(FParams.GetValueFromIndex(Index)) == kTypeDate;
  if (v.Date && TrimW(Value).empty()) {
    v.Text = "NULL";  // an empty date is no date
  } else if (v.Date) {
    TDateTime dt = 0;
    // A text that does not read as a date becomes day zero, written as '1899-12-30 00:00:00'. In
    // the format below "nn" stands for minutes, as "mm" is the month.
    if (!TryReadRegionalDateTime(Value, dt)) dt = 0;
    v.Text = ToClient(u"'" + FormatDateTime(u"yyyy-mm-dd hh:nn:ss", dt) + u"'");
  } else if (UpperW(FParams.GetValueFromIndex(Index)) == kTypeBlob) {
    // BlobBytes also reports in v.Charset the character set of those bytes, which SubstituteParams
    // names in front of the literal.
    v.Text = BlobBytes(Value, v.Charset);
  } else {
    v.Text = ToClient(Value);
    v.Charset = TBlobCharset::None;
  }
}

std::string TDacMySQLQuery::EscapedLiteral(const std::string& value) {
  // In the worst case each byte is escaped to two, and the library adds a closing zero: 7 bytes
  // need room for 15. The connection is passed because escaping depends on its character set.
  std::string buffer(value.size() * 2 + 1, '\0');
  unsigned long n = MYSQL_CALL(Lib(), mysql_real_escape_string)(FHandle, buffer.data(), value.data(), value.size());
  if (n == static_cast<unsigned long>(-1)) n = 0;
  return "'" + buffer.substr(0, n) + "'";
}

// Replaces each marker by its value. The pieces are copied from FSQL and never searched again, so
// a question mark inside a value is not taken for a marker. For "a=? and b=?" the markers are 2
// and 10: the first round copies characters 0 to 1, the second 3 to 9.
std::string TDacMySQLQuery::SubstituteParams() {
  std::vector<size_t> markers = FindMarkers(FSQL);
  std::string out;
  size_t from = 0;
  for (int i = 0; i < FParams.Count() && size_t(i) < markers.size(); ++i) {
    // A parameter without a value stops the statement instead of being sent as an empty text.
    if (size_t(i) >= FParamValues.size() || !FParamValues[size_t(i)].Set) ListIndexError(i);
    const TParamValue& v = FParamValues[size_t(i)];
    WideString word = UpperW(FParams.GetValueFromIndex(i));
    std::string rendered;
    if (StartsWithText(word, u"VARCHAR") || word == kTypeMemo) {
      rendered = v.Text.empty() ? std::string("''") : EscapedLiteral(v.Text);
    } else if (word == kTypeDate && v.Date) {
      // Already a complete literal, either quoted or the word NULL; quoting it again would turn
      // NULL into a string.
      rendered = v.Text;
    } else if (word == kTypeDate) {
      // Reached when the type became DATE only after the value was stored: the text is then raw
      // and still needs its quotes.
      rendered = EscapedLiteral(v.Text);
    } else if (word == kTypeBlob) {
      // Bytes travel as a hexadecimal literal: a quoted literal would be
      // read in the connection's character set. The introducer names the
      // set that reads them as text, for a text column.
      static const char kHex[] = "0123456789ABCDEF";
      rendered = v.Charset == TBlobCharset::None ? std::string() : std::string("_") + BlobCharsetName(v.Charset) + " ";
      rendered += "X'";
      for (unsigned char c : v.Text) {
        // Each byte gives two digits, the high half first: 0x4A gives "4" and "A". An empty value
        // gives X''.
        rendered += kHex[c >> 4];
        rendered += kHex[c & 15];
      }
      rendered += "'";
    } else {
      std::string text = word == kTypeMoney ? MoneyLiteral(v.Text) : v.Text;
      if (word == kTypeFloat)
        for (char& c : text)
          if (c == ',') c = '.';
      // Only text that reads as a number is written bare: a FLOAT "1,5" goes as 1.5, while "12x"
      // goes as the string '12x'. Anything that fails the test is quoted and escaped, so it stays
      // a single value.
      rendered = IsNumberLiteral(Utf8ToWide(text)) ? text : EscapedLiteral(text);
    }
    out.append(FSQL, from, markers[size_t(i)] - from);
    out += rendered;
    from = markers[size_t(i)] + 1;
  }
  // Copies what follows the last replaced marker. If the marker was the last character, from
  // equals the length of FSQL, which append accepts as an empty piece.
  out.append(FSQL, from, std::string::npos);
  FLastStatement = out;
  return out;
}

void TDacMySQLQuery::Open323() {
  RequireHandle(u"TDacMySQLQuery.Open323 - ");
  // The previous result must go before the new query, since a streamed one occupies the connection
  // until it is freed.
  Close323();
  std::string text = SubstituteParams();
  const TMySQLLib& lib = Lib();
  if (MYSQL_CALL(lib, mysql_real_query)(FHandle, text.data(), text.size()) != 0)
    throw EDatabaseError(u"TDacMySQLQuery.Open323 - " + FromClient(lib.mysql_error(FHandle)));
  // A streamed result keeps rows on the server and the connection busy until it is read or freed.
  // A stored result is copied to the client at once and leaves the connection free.
  FResult = FCursorLocation == u"USESERVER" ? MYSQL_CALL(lib, mysql_use_result)(FHandle)
                                            : MYSQL_CALL(lib, mysql_store_result)(FHandle);
  // A statement that succeeds but yields no rows set, such as an UPDATE, also ends here; it
  // belongs in ExecSQL.
  if (!FResult) throw EDatabaseError(u"TDacMySQLQuery.Open323 - " + FromClient(lib.mysql_error(FHandle)));
  FFields.Clear();
  unsigned count = lib.mysql_num_fields(FResult);
  for (unsigned i = 0; i < count; ++i) {
    const MYSQL_FIELD* field = lib.mysql_fetch_field_direct(FResult, i);
    FFields.Add(FromClient(field->name) + u"=" +
                (FFieldTypeWord41 ? FMySQLDatabase->FieldTypeWord41(field) : FMySQLDatabase->FieldTypeWord323(field)));
  }
  // The first row is read at once, so the query stands on it after Open and an empty result is at
  // its end immediately.
  Fetch323();
}

void TDacMySQLQuery::Next323() {
  if (FResult && FRow) {
    // Only a streamed result holds a handle. A stored one has all its rows in memory and can be
    // read on after the connection is gone.
    if (FResult->handle && !ConnectionCurrent()) {
      FRow = nullptr;  // the rows still on the server went with the connection
      FRowLengths = nullptr;
    } else {
      Fetch323();
    }
  }
}

void TDacMySQLQuery::Fetch323() {
  // Returns null at the end of the rows. The lengths belong to the current row only and have to be
  // asked for again after each fetch.
  FRow = Lib().mysql_fetch_row(FResult);
  FRowLengths = FRow ? Lib().mysql_fetch_lengths(FResult) : nullptr;
}

void TDacMySQLQuery::ExecSQL323() {
  RequireHandle(u"TDacMySQLQuery.ExecSQL323 - ");
  std::string text = SubstituteParams();
  const TMySQLLib& lib = Lib();
  if (MYSQL_CALL(lib, mysql_real_query)(FHandle, text.data(), text.size()) != 0)
    throw EDatabaseError(u"TDacMySQLQuery.ExecSQL323 - " + FromClient(lib.mysql_error(FHandle)));
  // A statement that returned rows anyway is read off, so the connection
  // stays usable.
  if (MYSQL_RES* rows = lib.mysql_store_result(FHandle)) lib.mysql_free_result(rows);
}

WideString TDacMySQLQuery::GetFieldNoAsString323(int32_t Index) {
  // Without a current row every index gives an empty text; the range check applies only while a
  // row is present.
  if (!FRow || !FResult) return {};
  if (Index < 0 || Index >= int32_t(Lib().mysql_num_fields(FResult))) ListIndexError(Index);
  const char* data = FRow[Index];
  // NULL gives an empty text whatever the column type. The prepared path differs: a NULL number
  // reads as "0" there.
  if (!data) return {};
  const MYSQL_FIELD* field = Lib().mysql_fetch_field_direct(FResult, unsigned(Index));
  if (UpperW(FFields.GetValueFromIndex(Index)) == kTypeDate) {
    // Dates read as "yyyy-mm-dd" with an optional "hh:nn:ss"; a time column
    // as "hh:nn:ss". A text that does not read gives 0.
    TDateTime value = 0;
    WideString t = Utf8ToWide(data);
    bool hasTime = false;
    if (field->type == MYSQL_TYPE_TIME) {
      // The time is read on day zero, so the value holds just the time of day: "12:00:00" gives
      // 0.5.
      if (!TryReadDateTime(u"1899-12-30 " + t, u"yyyy-mm-dd", u'-', u':', value)) value = 0;
    } else if (TryReadDateTime(t, u"yyyy-mm-dd", u'-', u':', value)) {
      // Midnight equals its own date, so "2024-03-05 00:00:00" is shown as a date alone.
      hasTime = value != DateOf(value);
    } else {
      value = 0;
    }
    return ShowDateTime(field->type, value, hasTime);
  }
  bool binary = field->charsetnr == kBinaryCharset && IsTextualType(field->type);
  // Text ends at its first zero byte; binary values keep every byte.
  size_t length = binary && FRowLengths ? FRowLengths[Index] : std::strlen(data);
  return ValueText(data, length, binary);
}

// ---- prepared path ------------------------------------------------------------

void TDacMySQLQuery::RaiseStatementError(const char16_t* context) {
  // The message comes from the statement, which keeps its own error text apart from the
  // connection's.
  throw EDatabaseError(WideString(context) + FromClient(Lib().mysql_stmt_error(FStatement)));
}

// Points one bind at its buffer and at its length, null and error slots. The caller must have
// given all these arrays their final size, because growing them later would move what the bind
// points to.
void TDacMySQLQuery::BindColumn(int i, enum_field_types bufferType, unsigned long size) {
  MYSQL_BIND& b = FResultBinds[size_t(i)];
  FResultBuffers[size_t(i)].assign(size, '\0');
  b.buffer_type = bufferType;
  b.buffer = FResultBuffers[size_t(i)].data();
  b.buffer_length = size;
  b.length = &FLengths[size_t(i)];
  b.is_null = &FIsNull[size_t(i)];
  b.error = &FErrors[size_t(i)];
}

// Supplies the ten columns of an EXPLAIN result when the prepared statement describes none. There
// is no metadata in this case, so RebindIfChanged leaves these binds alone and
// GetFieldNoAsString41 reads the strings as text.
void TDacMySQLQuery::BindExplainColumns() {
  static const struct {
    const char16_t* Item;
    enum_field_types Type;
  } kColumns[] = {{u"id=INTEGER", MYSQL_TYPE_LONGLONG},          {u"select_type=VARCHAR", MYSQL_TYPE_STRING},
                  {u"table=VARCHAR", MYSQL_TYPE_STRING},         {u"type=VARCHAR", MYSQL_TYPE_STRING},
                  {u"possible_keys=VARCHAR", MYSQL_TYPE_STRING}, {u"key=VARCHAR", MYSQL_TYPE_STRING},
                  {u"key_len=INTEGER", MYSQL_TYPE_LONGLONG},     {u"ref=VARCHAR", MYSQL_TYPE_STRING},
                  {u"rows=INTEGER", MYSQL_TYPE_LONGLONG},        {u"Extra=VARCHAR", MYSQL_TYPE_STRING}};
  size_t n = std::size(kColumns);
  FResultBinds.assign(n, MYSQL_BIND{});
  FResultBuffers.assign(n, {});
  FColumnTypes.clear();
  FIsNull.reset(new my_bool[n]());
  FErrors.reset(new my_bool[n]());
  FLengths.reset(new unsigned long[n]());
  for (size_t i = 0; i < n; ++i) {
    FFields.Add(kColumns[i].Item);
    FColumnTypes.push_back(kColumns[i].Type);
    BindColumn(int(i), kColumns[i].Type, kColumns[i].Type == MYSQL_TYPE_STRING ? 255 : 8);
  }
}

void TDacMySQLQuery::Prepare41() {
  RequireHandle(u"TDacMySQLQuery.Prepare41 - ");
  // The old result is released while its statement still exists, then the statement itself.
  Close41();
  FreeStatement();
  FFields.Clear();
  FResultBinds.clear();
  FColumnTypes.clear();
  const TMySQLLib& lib = Lib();
  FStatement = MYSQL_CALL(lib, mysql_stmt_init)(FHandle);
  if (!FStatement) throw EDatabaseError(u"TDacMySQLQuery.SetSQL - " + FromClient(lib.mysql_error(FHandle)));
  // The text sent is remembered, so that Open41 and ExecSQL41 can tell whether the statement still
  // fits or must be prepared again.
  FPreparedSQL = StatementToPrepare();
  if (MYSQL_CALL(lib, mysql_stmt_prepare)(FStatement, FPreparedSQL.data(), FPreparedSQL.size()) != 0) {
    // The error text lives in the statement and must be copied before FreeStatement closes it.
    WideString message = u"TDacMySQLQuery.Prepare41 - " + FromClient(lib.mysql_stmt_error(FStatement));
    FreeStatement();
    throw EDatabaseError(message);
  }
  FPrepared = true;
  unsigned n = lib.mysql_stmt_field_count(FStatement);
  // No described columns means a statement without rows, unless it is an EXPLAIN, whose columns
  // are then set by hand.
  if (n == 0) {
    if (StartsWithText(UpperW(TrimW(Utf8ToWide(FSQL))), u"EXPLAIN")) BindExplainColumns();
    return;
  }
  FResultMetadata = lib.mysql_stmt_result_metadata(FStatement);
  if (!FResultMetadata) RaiseStatementError(u"TDacMySQLQuery.Prepare41 - ");
  BindResultColumns();
}

// Rebuilds names, types and receive buffers from FResultMetadata. Open41 must hand the new binds
// to the library afterwards, as the old arrays are gone.
void TDacMySQLQuery::BindResultColumns() {
  const TMySQLLib& lib = Lib();
  unsigned n = lib.mysql_num_fields(FResultMetadata);
  FFields.Clear();
  FColumnTypes.clear();
  FResultBinds.assign(n, MYSQL_BIND{});
  FResultBuffers.assign(n, {});
  FIsNull.reset(new my_bool[n]());
  FErrors.reset(new my_bool[n]());
  FLengths.reset(new unsigned long[n]());
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD* field = lib.mysql_fetch_field_direct(FResultMetadata, i);
    WideString word =
        FFieldTypeWord41 ? FMySQLDatabase->FieldTypeWord41(field) : FMySQLDatabase->FieldTypeWord323(field);
    FFields.Add(FromClient(field->name) + u"=" + word);
    enum_field_types receive = ReceiveType(field->type);
    // Keeps the column's own type, not the receive type: RebindIfChanged compares it with the
    // server's description, and GetFieldNoAsString41 chooses the conversion by it.
    FColumnTypes.push_back(field->type);
    // A string column of 80 bytes gets 80, one declared at 4 GiB gets 8192, and one declared with
    // length 0 gets 1, so that the buffer is never empty.
    unsigned long size;
    if (IsTimeType(field->type)) {
      size = sizeof(MYSQL_TIME);
    } else if (receive == MYSQL_TYPE_STRING || receive == MYSQL_TYPE_BLOB) {
      // Long types declare up to 4 GiB; their buffers grow when a value
      // does not fit.
      size = std::max<unsigned long>(1, std::min<unsigned long>(field->length, kInitialLongBuffer));
    } else {
      size = sizeof(double);  // every number type fits
    }
    BindColumn(int(i), receive, size);
    // The sign flag decides later whether the same bytes read as a signed or an unsigned number.
    FResultBinds[i].is_unsigned = (field->flags & UNSIGNED_FLAG) != 0;
  }
}

// The columns a statement described when it was prepared may differ from
// those of its execution (a column that only a parameter fills is untyped
// until then): the binds follow the execution's description.
void TDacMySQLQuery::RebindIfChanged() {
  // Has to run after the statement was executed and before its binds are handed over. Without
  // prepared metadata, or without columns, nothing is compared.
  const TMySQLLib& lib = Lib();
  if (!FResultMetadata || lib.mysql_stmt_field_count(FStatement) == 0) return;
  MYSQL_RES* meta = lib.mysql_stmt_result_metadata(FStatement);
  if (!meta) return;
  unsigned n = lib.mysql_num_fields(meta);
  bool same = n == FColumnTypes.size();
  for (unsigned i = 0; same && i < n; ++i) same = lib.mysql_fetch_field_direct(meta, i)->type == FColumnTypes[i];
  // The new description is freed when nothing changed, which also keeps buffers that earlier rows
  // made larger.
  if (same) {
    lib.mysql_free_result(meta);
    return;
  }
  // The query owns one description at a time, so the old one is freed before the new one takes its
  // place.
  lib.mysql_free_result(FResultMetadata);
  FResultMetadata = meta;
  BindResultColumns();
}

void TDacMySQLQuery::SetParamNoAsString41(int32_t Index, const WideString& Value) {
  if (Index < 0 || Index >= FParams.Count() || size_t(Index) >= FParamBinds.size()) return;
  size_t i = size_t(Index);
  // Starts from an empty bind, so nothing stays from an earlier value or type. The data pointer is
  // left open here; BindParams sets it just before execution.
  FParamBinds[i] = MYSQL_BIND{};
  MYSQL_BIND& b = FParamBinds[i];
  std::string& data = FParamBuffers[i];
  WideString word = UpperW(FParams.GetValueFromIndex(Index));
  switch (ParamKindOfTypeWord(word)) {
    case TParamKind::Integer: {
      int64_t v = 0;
      // Text that does not read as a whole number, the empty text included, is sent as 0.
      if (!TryStrToInt64W(TrimW(Value), v)) v = 0;
      // 42 fits and goes as 4 bytes; 3000000000 is above 2147483647 and goes as 8.
      if (v >= INT32_MIN && v <= INT32_MAX) {
        int32_t n = int32_t(v);
        data.assign(reinterpret_cast<const char*>(&n), sizeof n);
        b.buffer_type = MYSQL_TYPE_LONG;
      } else {
        // A whole number beyond 32 bits (an INT UNSIGNED value, say) goes
        // whole, as the text path writes it, never as 0.
        data.assign(reinterpret_cast<const char*>(&v), sizeof v);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
      }
      break;
    }
    case TParamKind::Int64: {
      int64_t v = 0;
      if (!TryStrToInt64W(TrimW(Value), v)) v = 0;
      data.assign(reinterpret_cast<const char*>(&v), sizeof v);
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      break;
    }
    case TParamKind::Float: {
      double v = 0;
      // The regional form is tried first: where the comma is the separator, "1,5" reads here and
      // "1.5" only in the second attempt. If both fail, the value is 0.
      if (!TryStrToFloatW(TrimW(Value), v)) {
        // A point reads as the decimal separator too: the text path takes
        // it, and the server writes its decimals with it.
        TFormatSettings point = FormatSettings();
        point.DecimalSeparator = u'.';
        if (!TryStrToFloatW(TrimW(Value), v, point)) v = 0;
      }
      data.assign(reinterpret_cast<const char*>(&v), sizeof v);
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      break;
    }
    case TParamKind::Money:
      // An amount travels as decimal text, so it does not pass through a binary floating-point
      // number on its way.
      data = MoneyLiteral(ToClient(Value));
      b.buffer_type = MYSQL_TYPE_NEWDECIMAL;
      b.buffer_length = data.size();
      break;
    case TParamKind::Date: {
      if (TrimW(Value).empty()) {
        // An empty date is no date: NULL, never the day zero 1899-12-30.
        data.clear();
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      }
      TDateTime dt = 0;
      if (!TryReadRegionalDateTime(Value, dt)) dt = 0;
      MYSQL_TIME& t = FParamTimes[i];
      t = MYSQL_TIME{};
      int year, month, day, hour, minute, second, ms;
      // Milliseconds are decoded but not sent; the value carries whole seconds, as the text path
      // does.
      DecodeDate(dt, year, month, day);
      DecodeTime(dt, hour, minute, second, ms);
      t.year = unsigned(year);
      t.month = unsigned(month);
      t.day = unsigned(day);
      t.hour = unsigned(hour);
      t.minute = unsigned(minute);
      t.second = unsigned(second);
      t.time_type = MYSQL_TIMESTAMP_DATETIME;
      // The empty buffer is a signal: BindParams takes a DATETIME with an empty buffer from
      // FParamTimes.
      data.clear();
      b.buffer_type = MYSQL_TYPE_DATETIME;
      break;
    }
    case TParamKind::Text:
      // Text travels as UTF-8. A BLOB value travels as bytes, which its
      // marker reads in their character set (StatementToPrepare).
      if (word == kTypeBlob) {
        // The character set found here changes the text StatementToPrepare builds, which makes the
        // next Open or ExecSQL prepare again.
        data = BlobBytes(Value, FParamCharsets[i]);
        b.buffer_type = MYSQL_TYPE_BLOB;
      } else {
        data = ToClient(Value);
        b.buffer_type = MYSQL_TYPE_VAR_STRING;
      }
      b.buffer_length = data.size();
      break;
  }
  // A parameter that is no longer a BLOB must lose its character set, or its marker would still be
  // wrapped in CONVERT.
  if (word != kTypeBlob) FParamCharsets[i] = TBlobCharset::None;
}

std::string TDacMySQLQuery::StatementToPrepare() const {
  // The usual case: with no character set recorded, the statement goes to the server unchanged.
  if (std::all_of(FParamCharsets.begin(), FParamCharsets.end(), [](TBlobCharset c) { return c == TBlobCharset::None; }))
    return FSQL;
  std::vector<size_t> markers = FindMarkers(FSQL);
  std::string out;
  size_t from = 0;
  for (size_t i = 0; i < markers.size() && i < FParamCharsets.size(); ++i) {
    // An unwrapped marker is skipped without moving from, so it is copied with the piece before
    // the next wrapped marker. "(?, ?)" with a set X on the second becomes "(?, CONVERT(? USING
    // X))"; the number and order of markers stay the same.
    if (FParamCharsets[i] == TBlobCharset::None) continue;
    out.append(FSQL, from, markers[i] - from);
    out += "CONVERT(? USING ";
    out += BlobCharsetName(FParamCharsets[i]);
    out += ")";
    from = markers[i] + 1;
  }
  out.append(FSQL, from, std::string::npos);
  return out;
}

// The buffers are pointed to just before the binds are handed over: the
// strings holding them may have moved since they were filled.
void TDacMySQLQuery::BindParams(const char16_t* context) {
  const TMySQLLib& lib = Lib();
  // With fewer binds than markers the library would read past the end of the array, so the
  // mismatch is raised first.
  if (lib.mysql_stmt_param_count && FParamBinds.size() < lib.mysql_stmt_param_count(FStatement))
    throw EDatabaseError(WideString(context) + u"parameter count mismatch");
  if (FParamBinds.empty()) return;
  for (size_t i = 0; i < FParamBinds.size(); ++i) {
    MYSQL_BIND& b = FParamBinds[i];
    // Matters for text, bytes and decimals. Whole numbers and doubles leave it at 0, because the
    // library takes their size from the type.
    FParamLengths[i] = b.buffer_length;
    if (b.buffer_type == MYSQL_TYPE_DATETIME && FParamBuffers[i].empty()) {
      b.buffer = &FParamTimes[i];
      b.buffer_length = sizeof(MYSQL_TIME);
    } else if (b.buffer_type == MYSQL_TYPE_DECIMAL && !b.buffer) {
      // A parameter never given a value travels as an empty decimal.
      b.buffer_type = MYSQL_TYPE_NEWDECIMAL;
      // An empty bind is all zero, and zero is MYSQL_TYPE_DECIMAL. SetParamNoAsString41 never sets
      // that type, so it marks a parameter that was not filled.
      b.buffer = FParamBuffers[i].data();
      FParamLengths[i] = 0;
    } else {
      b.buffer = FParamBuffers[i].data();
    }
    b.length = &FParamLengths[i];
  }
  if (lib.mysql_stmt_bind_param(FStatement, FParamBinds.data())) RaiseStatementError(context);
}

void TDacMySQLQuery::Open41() {
  RequireHandle(u"TDacMySQLQuery.Open41 - ");
  // Prepares when there is no statement yet or when its text changed through SetSQL or a BLOB
  // character set; otherwise the same statement runs again with new values.
  if (!FStatement || StatementToPrepare() != FPreparedSQL) Prepare41();
  Close41();
  const TMySQLLib& lib = Lib();
  BindParams(u"TDacMySQLQuery.Open41 - ");
  if (lib.mysql_stmt_execute(FStatement)) RaiseStatementError(u"TDacMySQLQuery.Open41 - ");
  // Set before the remaining steps can fail, so that Close41 releases the rows of this execution
  // even after an error.
  FActive = true;
  RebindIfChanged();
  if (!FResultBinds.empty() && lib.mysql_stmt_bind_result(FStatement, FResultBinds.data()))
    RaiseStatementError(u"TDacMySQLQuery.Open41 - ");
  // Fetching all rows now frees the connection for other statements; with "USESERVER" they stay on
  // the server until read.
  if (FCursorLocation != u"USESERVER" && lib.mysql_stmt_store_result(FStatement))
    RaiseStatementError(u"TDacMySQLQuery.Open41 - ");
  // Must precede the fetch, because Fetch41 returns at once while FEof is set.
  FEof = false;
  Fetch41();
}

void TDacMySQLQuery::Fetch41() {
  if (FEof || !FStatement) return;
  const TMySQLLib& lib = Lib();
  // Rows still on the server went with a connection that was closed.
  int r = FResultBinds.empty() || !ConnectionCurrent() ? MYSQL_NO_DATA : lib.mysql_stmt_fetch(FStatement);
  if (r == MYSQL_DATA_TRUNCATED) {
    // Every value that did not fit is fetched again into a larger buffer,
    // and the larger buffers serve the rows that follow.
    for (size_t i = 0; i < FResultBinds.size(); ++i) {
      MYSQL_BIND& b = FResultBinds[i];
      // Only values longer than their buffer are read again. With a buffer of 8192, a value of
      // 9000 bytes gets 16384 and one of 20000 gets 20000; doubling avoids growing again for each
      // slightly longer row.
      if (!FErrors[i] || FLengths[i] <= b.buffer_length) continue;
      unsigned long size = std::max<unsigned long>(FLengths[i], b.buffer_length * 2);
      FResultBuffers[i].assign(size, '\0');
      b.buffer = FResultBuffers[i].data();
      b.buffer_length = size;
      if (MYSQL_CALL(lib, mysql_stmt_fetch_column)(FStatement, &b, unsigned(i), 0))
        RaiseStatementError(u"TDacMySQLQuery.Next41 - ");
      FErrors[i] = 0;
    }
    // The library works from its own copy of the binds, so the new buffers have to be handed over
    // before the next row.
    if (lib.mysql_stmt_bind_result(FStatement, FResultBinds.data())) RaiseStatementError(u"TDacMySQLQuery.Next41 - ");
    r = 0;
  }
  if (r == 1) {
    // Set before raising, so that a further Next does not fetch from the failed result again.
    FEof = true;
    RaiseStatementError(u"TDacMySQLQuery.Next41 - ");
  }
  if (r != 0) {
    FEof = true;
    // Past the last row every column is marked NULL, so a read gives "0" or an empty text instead
    // of the previous row's value.
    for (size_t i = 0; i < FResultBinds.size(); ++i) FIsNull[i] = 1;
  }
}

void TDacMySQLQuery::Next41() { Fetch41(); }

void TDacMySQLQuery::Close41() {
  // Releasing rows uses the connection, so it is skipped once that was closed or replaced. The
  // statement and its binds stay for the next Open.
  if (FActive && FStatement && ConnectionCurrent()) Lib().mysql_stmt_free_result(FStatement);
  FActive = false;
  FEof = true;
  for (size_t i = 0; i < FResultBinds.size(); ++i) FIsNull[i] = 1;
}

// Follows the steps of Open41 up to the execution, but leaves FActive unset because no rows are
// kept for reading.
void TDacMySQLQuery::ExecSQL41() {
  RequireHandle(u"TDacMySQLQuery.ExecSQL41 - ");
  if (!FStatement || StatementToPrepare() != FPreparedSQL) Prepare41();
  Close41();
  const TMySQLLib& lib = Lib();
  BindParams(u"TDacMySQLQuery.ExecSQL41 - ");
  if (lib.mysql_stmt_execute(FStatement)) RaiseStatementError(u"TDacMySQLQuery.ExecSQL41 - ");
  // Rows a statement returned anyway are released, so the connection stays
  // usable.
  if (lib.mysql_stmt_field_count(FStatement) > 0) lib.mysql_stmt_free_result(FStatement);
}

WideString TDacMySQLQuery::GetFieldNoAsString41(int32_t Index) {
  if (Index < 0 || size_t(Index) >= FResultBinds.size()) {
    // A statement without columns gives an empty text for every index; with columns, an index out
    // of range is an error.
    if (FResultBinds.empty()) return {};
    ListIndexError(Index);
  }
  size_t i = size_t(Index);
  const MYSQL_BIND& b = FResultBinds[i];
  enum_field_types type = FColumnTypes[i];
  bool null = FIsNull[i] != 0;
  const char* data = FResultBuffers[i].data();
  bool isUnsigned = b.is_unsigned != 0;
  switch (type) {
    case MYSQL_TYPE_TINY:
      // A NULL number reads as "0", and so does a number column when no row is current, as all
      // columns are then marked NULL.
      if (null) return u"0";
      // The same byte 0xC8 is 200 in an unsigned column and -56 in a signed one.
      return isUnsigned ? IntToStrW(*reinterpret_cast<const uint8_t*>(data))
                        : IntToStrW(*reinterpret_cast<const int8_t*>(data));
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
      if (null) return u"0";
      return isUnsigned ? IntToStrW(*reinterpret_cast<const uint16_t*>(data))
                        : IntToStrW(*reinterpret_cast<const int16_t*>(data));
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
      if (null) return u"0";
      return isUnsigned ? IntToStrW(*reinterpret_cast<const uint32_t*>(data))
                        : IntToStrW(*reinterpret_cast<const int32_t*>(data));
    case MYSQL_TYPE_LONGLONG:
      if (null) return u"0";
      if (isUnsigned) {
        uint64_t v = *reinterpret_cast<const uint64_t*>(data);
        // Goes through to_string because values above the signed range, up to
        // 18446744073709551615, would come out negative as int64_t.
        return Utf8ToWide(std::to_string(v));
      }
      return IntToStrW(*reinterpret_cast<const int64_t*>(data));
    case MYSQL_TYPE_FLOAT:
      return null ? WideString(u"0") : FloatToStrW(*reinterpret_cast<const float*>(data));
    case MYSQL_TYPE_DOUBLE:
      return null ? WideString(u"0") : FloatToStrW(*reinterpret_cast<const double*>(data));
    case MYSQL_TYPE_NULL:
      return {};
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME: {
      if (null) return {};
      const auto& t = *reinterpret_cast<const MYSQL_TIME*>(data);
      // A zero date, a time of 24 hours or more and a negative time have no
      // date-time value.
      if (t.neg) throw EConvertError(u"Invalid argument to time encode");
      TDateTime time = EncodeTime(int(t.hour), int(t.minute), int(t.second), 0);
      // A time column returns before the date is built, as its year, month and day hold no
      // calendar date.
      if (type == MYSQL_TYPE_TIME) return ShowDateTime(type, time, true);
      TDateTime date = EncodeDate(int(t.year), int(t.month), int(t.day));
      return ShowDateTime(type, ComposeDateTime(date, time), t.hour || t.minute || t.second);
    }
    default: {
      if (null) return {};
      // The reported length is that of the whole value and can exceed what the buffer holds; the
      // smaller of the two keeps the read inside the buffer.
      size_t length = std::min<size_t>(FLengths[i], b.buffer_length);
      bool binary = FResultMetadata &&
                    Lib().mysql_fetch_field_direct(FResultMetadata, unsigned(i))->charsetnr == kBinaryCharset &&
                    IsTextualType(type);
      return ValueText(data, length, binary);
    }
  }
}

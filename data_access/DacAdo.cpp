// The ADO driver database, and the conversions its query shares.
#include "data_access/DacAdo.h"

#include "data_access/DacDatabase.h"

#include <climits>

#include "foundation/Errors.h"
#include "foundation/Trace.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"

using namespace ado;

// ---- conversions --------------------------------------------------------------

TFieldType AdoTypeToFieldType(int adoType, bool allowBCD) {
  // A type number without a case gives ftUnknown, which GetAdoFieldInfo checks before it works out
  // a size.
  switch (adoType) {
    case adSmallInt:
    case adTinyInt:
      return ftSmallint;
    case adInteger:
    case adError:
    case adUnsignedInt:
      return ftInteger;
    case adSingle:
    case adDouble:
      return ftFloat;
    case adCurrency:
      return ftCurrency;
    case adDate:
    case adFileTime:
    case adDBTimeStamp:
    case adDBFileTime:
      return ftDateTime;
    case adBSTR:
    case adGUID:
    case adChar:
    case adWChar:
    case adVarChar:
    case adVarWChar:
      return ftString;
    case adBoolean:
      return ftBoolean;
    case adDecimal:
    case adNumeric:
    case adVarNumeric:
      return allowBCD ? ftBCD : ftFloat;
    case adUnsignedTinyInt:
    case adUnsignedSmallInt:
      return ftWord;
    case adBigInt:
    case adUnsignedBigInt:
      return ftLargeint;
    case adBinary:
      return ftBytes;
    case adDBDate:
      return ftDate;
    case adDBTime:
      return ftTime;
    case adLongVarChar:
    case adLongVarWChar:
      return ftMemo;
    case adVarBinary:
      return ftVarBytes;
    case adLongVarBinary:
      return ftBlob;
    default:
      return ftUnknown;
  }
}

WideString AdoTypeToSQL(int adoType, int64_t size) {
  // Coarser than AdoTypeToFieldType: booleans and integers of up to 32 bits share one word, and so
  // do dates, times and timestamps. Only the text and binary group uses size, and an unlisted type
  // gives an empty word.
  switch (adoType) {
    case adSmallInt:
    case adInteger:
    case adError:
    case adBoolean:
    case adTinyInt:
    case adUnsignedTinyInt:
    case adUnsignedSmallInt:
    case adUnsignedInt:
      return kTypeInteger;
    case adSingle:
    case adDouble:
    case adDecimal:
    case adNumeric:
    case adVarNumeric:
      return kTypeFloat;
    case adCurrency:
      return kTypeMoney;
    case adDate:
    case adFileTime:
    case adDBDate:
    case adDBTime:
    case adDBTimeStamp:
    case adDBFileTime:
      return kTypeDate;
    case adBigInt:
    case adUnsignedBigInt:
      return kTypeInt64;
    case adBSTR:
    case adGUID:
    case adBinary:
    case adChar:
    case adWChar:
    case adVarChar:
    case adLongVarChar:
    case adVarWChar:
    case adLongVarWChar:
    case adVarBinary:
    case adLongVarBinary:
      return VarcharType(size);
    default:
      return {};
  }
}

// The whole word has to match once upper-cased. "Serializable" is found, while "READ COMMITTED"
// with a space reaches the last line like any unknown word.
int AdoIsolationLevel(const WideString& word) {
  const WideString w = UpperW(word);
  if (w == u"READUNCOMMITTED" || w == u"BROWSE") return adXactReadUncommitted;
  if (w == u"REPEATABLEREAD") return adXactRepeatableRead;
  if (w == u"SERIALIZABLE" || w == u"ISOLATED") return adXactSerializable;
  if (w == u"CHAOS") return adXactChaos;
  return adXactReadCommitted;
}

int AdoLockType(const WideString& word) {
  const WideString w = UpperW(word);
  if (w == u"LOCKREADONLY") return adLockReadOnly;
  if (w == u"LOCKPESSIMISTIC") return adLockPessimistic;
  if (w == u"LOCKOPTIMISTIC") return adLockOptimistic;
  if (w == u"LOCKBATCHOPTIMISTIC") return adLockBatchOptimistic;
  return adLockUnspecified;
}

int AdoTimeoutSeconds(const WideString& text) {
  int64_t seconds = 30;
  // Parsing in 64 bits lets the range be checked before narrowing: "3000000000" parses, exceeds
  // INT32_MAX and gives 30. Zero and negative numbers within range are returned as they are.
  if (!TryStrToInt64W(TrimW(text), seconds) || seconds < INT32_MIN || seconds > INT32_MAX) return 30;
  return int(seconds);
}

// Compares without upper-casing, unlike AdoLockType, so a word in another case than the constant
// is bound as adVarChar.
int AdoParamTypeOfWord(const WideString& word) {
  if (word == kTypeInteger) return adInteger;
  if (word == kTypeInt64) return adBigInt;
  if (word == kTypeFloat) return adDouble;
  if (word == kTypeMoney) return adCurrency;
  if (word == kTypeDate) return adDate;
  return adVarChar;
}

WideString AdoProviderKind(const WideString& connectionString) {
  // A match replaces the whole string with the short word, so later tests see only that word. A
  // string naming both MSDAORA and SQLOLEDB therefore gives MSDAORA.
  WideString kind = UpperW(connectionString);
  // Each step reads the result of the one before, as the providers are told apart.
  if (kind.find(u"MSDAORA") != WideString::npos) kind = u"MSDAORA";
  if (kind.find(u"ORAOLEDB") != WideString::npos) kind = u"ORAOLEDB";
  if (kind.find(u"SQLOLEDB") != WideString::npos) kind = u"SQLOLEDB";
  if (kind.find(u"JET.OLEDB") != WideString::npos) kind = u"JET";
  return kind;
}

int64_t AdoValueSize(const Variant& value) {
  if (value.IsNull()) return -1;
  // Tested before the text check, which would count an array as a 16-byte value. Ten bytes indexed
  // from 0 have the high bound 9 and give 10.
  if (value.IsArray()) return value.ArrayHighBound(1) + 1;
  if (!VarIsStr(value)) return 16;
  const WideString s = value.ToString();
  return s.empty() ? -1 : int64_t(s.size());
}

WideString AdoValueToText(const Variant& value) {
  if (value.IsArray()) {
    // Binary values read as hex, two digits a byte.
    static constexpr char16_t digits[] = u"0123456789ABCDEF";
    WideString out;
    for (int i = value.ArrayLowBound(1); i <= value.ArrayHighBound(1); ++i) {
      // The mask keeps the low byte, so the digit indexes stay within 0 to 15 even for a negative
      // element: -1 reads as FF.
      const int b = value[i].ToInteger() & 0xFF;
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  }
  return VarToStr(value);
}

WideString AdoQuoteTableName(const WideString& tableName) {
  WideString name = TrimW(tableName);
  if (name.empty()) return u"\"\"";
  // Only the first character is looked at. A name that starts with a quote of one of these kinds
  // is returned whole, whatever follows.
  if (name[0] == u'"' || name[0] == u'[' || name[0] == u'`') return name;
  // "schema.table": each part is an identifier; an empty schema (a name
  // listed with a leading ".") names the default one.
  WideString out;
  size_t start = 0;
  // The bound includes name.size() so that a trailing dot still yields its last, empty part:
  // "dbo." gives "dbo"."". The step past the final part then ends the loop.
  while (start <= name.size()) {
    size_t dot = name.find(u'.', start);
    if (dot == WideString::npos) dot = name.size();
    const WideString part = name.substr(start, dot - start);
    // An empty part is skipped unless it is the last one, so ".Items" gives "Items" in quotes with
    // no dot before it.
    if (!part.empty() || dot == name.size()) {
      if (!out.empty()) out += u'.';
      out += u"\"" + StringReplaceW(part, u"\"", u"\"\"") + u"\"";
    }
    start = dot + 1;
  }
  return out;
}

TAdoFieldInfo GetAdoFieldInfo(Field& field) {
  TAdoFieldInfo info;
  info.Name = field.Name();
  const int type = field.Type();
  info.FieldType = AdoTypeToFieldType(type, true);
  if (info.FieldType == ftUnknown) return info;
  // Nine digits without decimals reach 999,999,999 at most, which fits 32 bits; ten digits might
  // not. This has to come before the switch, which picks Size by the field type. An adDecimal
  // column is not narrowed.
  if (type == adNumeric && field.NumericScale() == 0 && field.Precision() < 10) info.FieldType = ftInteger;
  switch (info.FieldType) {
    case ftString:
    case ftBytes:
    case ftVarBytes:
      info.Size = int32_t(field.DefinedSize() > INT32_MAX ? INT32_MAX : field.DefinedSize());
      break;
    case ftBCD:
      // For ftBCD, Size holds the number of decimals and not a length: a numeric column of
      // precision 12 and scale 2 gives 2.
      info.Size = field.NumericScale() > 127 ? 4 : field.NumericScale();
      break;
    default:
      info.Size = 0;
  }
  return info;
}

// Reads the field definitions and no row, so a recordset without rows gives the full list too.
WideString AdoFieldDefsToText(Recordset& recordset) {
  TWideStrings list;
  Fields& fields = recordset.GetFields();
  for (int i = 0; i < fields.Count(); ++i) {
    const TAdoFieldInfo info = GetAdoFieldInfo(fields.Item(i));
    list.Add(info.Name + u"=" + FieldTypeToSQL(info.FieldType, info.Size));
  }
  return list.GetCommaText();
}

// ---- database --------------------------------------------------------------------

namespace {

const char16_t* const kTraceSource = u"TDacAdoDatabase";

WideString FieldText(Fields& fields, const char16_t* name) { return VarToStr(fields.Item(name).Value()); }

bool FieldTrue(Fields& fields, const char16_t* name) {
  const Variant& v = fields.Item(name).Value();
  // Null and empty values are ruled out before ToBool and count as false.
  return !v.IsNull() && !v.IsEmpty() && v.ToBool();
}

}  // namespace

TDacAdoDatabase::TDacAdoDatabase()
    : TAutoIntfObject(GetDacTypeLib(), IDacDatabase::IID), FConnection(ado::Connection::Create()) {
  // Recordsets opened through this connection take the client cursor by default; GetFieldDefs
  // picks a server cursor for its own.
  FConnection->SetCursorLocation(adUseClient);
}

TDacAdoDatabase::~TDacAdoDatabase() = default;

TDacAdoDatabase* TDacAdoDatabase::FromInterface(IDacDatabase* database) {
  if (!database) return nullptr;
  TComPtr<IUnknown> object = database->GetDriverObject();
  // Another driver's object fails the cast and gives nullptr. The local reference is released on
  // return, so the pointer is borrowed and the caller must keep the database alive while using it.
  return dynamic_cast<TDacAdoDatabase*>(object.get());
}

void DetachAttachedDatabases(TDacDatabase* Database) {
  // Passes over a null database and over one whose driver is not ADO, so the calls below need no
  // tests of their own.
  auto detach = [](TDacDatabase* database) {
    if (!database) return;
    if (TDacAdoDatabase* ado = TDacAdoDatabase::FromInterface(database->DriverDatabase().get()))
      if (ado->Connection()) ado->Connection()->DetachAll();
  };
  if (!Database) return;
  detach(Database);
  detach(Database->ExecDatabase());
  for (int32_t i = 0; i < Database->PoolCount(); ++i) detach(Database->PoolItem(i));
}

void TDacAdoDatabase::SetParams(const WideString& Params) {
  TWideStrings p;
  p.SetCommaTextKeepingUtf16(Params);
  SetParamList(p);
}

void TDacAdoDatabase::SetParamList(const TWideStrings& p) {
  // The connection string and the provider change only when their keys have a value. The other
  // settings are rewritten on each call, so a later list that leaves out IsolationLevel or
  // CommandTimeOut puts back read committed or 30 seconds.
  const WideString server = p.GetValue(u"SERVER NAME");
  if (!server.empty()) FConnection->SetConnectionString(server);
  const WideString connectionString = p.GetValue(u"ConnectionString");
  if (!connectionString.empty()) FConnection->SetConnectionString(connectionString);
  const WideString provider = p.GetValue(u"Provider");
  if (!provider.empty()) FConnection->SetProvider(provider);
  FConnection->SetIsolationLevel(AdoIsolationLevel(p.GetValue(u"IsolationLevel")));
  FSQLFormat = p.GetValue(u"SQLFormat");
  FForcePlan = p.GetValue(u"ForcePlan") == u"1";
  FNativeADO = p.GetValue(u"NativeADO") == u"1";
  FCheckDuplicatedParams = CheckDuplicatedParamsOn(p.GetValue(u"CheckDuplicatedParams"));
  const WideString useSchema = p.GetValue(u"UseTableSchema");
  FUseTableSchema = UpperW(useSchema) == u"TRUE" || useSchema == u"1";
  // Comes after the connection string and provider are set because it asks the connection for its
  // provider. The rfind from position 0 is a starts-with test, so "MSIDXS.1" turns transactions
  // off.
  const WideString support = UpperW(p.GetValue(u"TransactionSupport"));
  if (support == u"0" || support == u"FALSE" || support == u"DISABLED") FTransactionSupport = false;
  else FTransactionSupport = FConnection->Provider().rfind(u"MSIDXS", 0) != 0;
  FConnection->SetCommandTimeout(AdoTimeoutSeconds(p.GetValue(u"CommandTimeOut")));
}

void TDacAdoDatabase::Open() {
  FConnection->Open(FConnection->ConnectionString(), {}, {}, 0);
  FTransactionLevel = 0;
  // SET FORCEPLAN is a statement on the session, so it can run only once the connection is open
  // and has to be sent again after each Open.
  if (FForcePlan) {
    TComPtr<TDacAdoQuery> query = MakeCom<TDacAdoQuery>();
    query->SetDatabase(this);
    query->SetSQL(u"SET FORCEPLAN ON");
    query->ExecSQL();
  }
}

void TDacAdoDatabase::Close() {
  FConnection->Close();
  // Closing drops what the connection had not committed: no level is left open.
  FTransactionLevel = 0;
}

// State is a set of bits, so the open bit is tested alone and a connection that is also busy still
// counts as connected.
bool TDacAdoDatabase::GetConnected() { return FConnection && (FConnection->State() & adStateOpen) != 0; }

TComPtr<IUnknown> TDacAdoDatabase::GetDriverObject() {
  // Going through IDacDatabase settles which base supplies the IUnknown. FromInterface casts it
  // back to the class.
  return TComPtr<IUnknown>(static_cast<IUnknown*>(static_cast<IDacDatabase*>(this)));
}

// Nested calls only count: two starts and two commits make one BeginTrans and, at the second
// Commit, one CommitTrans. With transactions off the level stays 0, which makes Commit, Rollback
// and ForceCommit return at once. The level rises after BeginTrans, so a failure there leaves it
// at 0.
void TDacAdoDatabase::StartTransaction() {
  if (!FTransactionSupport) return;
  if (FTransactionLevel == 0) FConnection->BeginTrans();
  ++FTransactionLevel;
}

void TDacAdoDatabase::Commit() {
  if (FTransactionLevel == 0) return;
  if (--FTransactionLevel > 0) return;
  AddFailureContext([&] { FConnection->CommitTrans(); },
                    [&] {
                      FTransactionLevel = 0;
                      RaiseCurrentAs(u"TDacADODatabase.Commit\r\n");
                    });
}

// Ends all levels at once: after three starts, one Rollback undoes the whole transaction and the
// outer callers' Commit calls find level 0 and do nothing.
void TDacAdoDatabase::Rollback() {
  if (FTransactionLevel == 0) return;
  // Cleared before the call, so the level is 0 even when RollbackTrans throws.
  FTransactionLevel = 0;
  AddFailureContext([&] { FConnection->RollbackTrans(); }, [] { RaiseCurrentAs(u"TDacADODatabase.Rollback\r\n"); });
}

// Commits at any depth, where Commit would only lower the level by one.
void TDacAdoDatabase::ForceCommit() {
  if (FTransactionLevel == 0) return;
  FTransactionLevel = 0;
  AddFailureContext([&] { FConnection->CommitTrans(); }, [] { RaiseCurrentAs(u"TDacADODatabase.ForceCommit\r\n"); });
}

WideString TDacAdoDatabase::GetTableNames() {
  RecordsetPtr rs = FConnection->OpenSchema(adSchemaTables);
  TWideStrings list;
  // The reference is taken once and shows whichever row is current, so MoveNext is all that is
  // needed to read the next one.
  for (Fields& f = rs->GetFields(); !rs->EOF_(); rs->MoveNext()) {
    const WideString type = FieldText(f, u"TABLE_TYPE");
    if (type != u"TABLE" && type != u"VIEW") continue;
    WideString name = FieldText(f, u"TABLE_NAME");
    // A table without a schema is listed with a leading dot, a form AdoQuoteTableName accepts when
    // the name comes back through GetFieldDefs.
    if (FUseTableSchema) name = FieldText(f, u"TABLE_SCHEMA") + u"." + name;
    list.Add(name);
  }
  rs->Close();
  return list.GetCommaText();
}

// The argument is left unnamed because it is not used: the list holds the procedures of the whole
// connection.
WideString TDacAdoDatabase::GetProcedureNames(const WideString&) {
  RecordsetPtr rs = FConnection->OpenSchema(adSchemaProcedures);
  TWideStrings list;
  for (Fields& f = rs->GetFields(); !rs->EOF_(); rs->MoveNext()) list.Add(FieldText(f, u"PROCEDURE_NAME"));
  rs->Close();
  return list.GetCommaText();
}

WideString TDacAdoDatabase::GetIndexDefs(const WideString& TableName) {
  try {
    // Restrictions go by position, and for the index schema the table name is the fifth; the four
    // before it hold their places.
    RecordsetPtr rs = FConnection->OpenSchema(
        adSchemaIndexes, VarArrayOf({Variant(u""), Variant(u""), Variant(u""), Variant(u""), Variant(TableName)}));
    TWideStrings list;
    // One row per column of an index: one item per row, flags of that row alone.
    for (Fields& f = rs->GetFields(); !rs->EOF_(); rs->MoveNext()) {
      const WideString index = FieldText(f, u"INDEX_NAME");
      TIndexOptions options = 0;
      if (FieldTrue(f, u"PRIMARY_KEY")) options |= ixPrimary;
      if (FieldTrue(f, u"UNIQUE")) options |= ixUnique;
      // An index over columns A and B gives two items under the same name, one creating it on A
      // and one on B.
      list.Add(index + u"=" + BuildCreateIndexSQL(TableName, index, FieldText(f, u"COLUMN_NAME"), options));
    }
    rs->Close();
    return list.GetCommaText();
  } catch (const Exception& e) {
    // The caller gets an empty list; the reason goes to the trace.
    if (LogLevelWarning)
      TraceWarning(LogSettings, nullptr, kTraceSource, u"GetIndexDefs(" + TableName + u") - " + e.Message());
    return {};
  }
}

WideString TDacAdoDatabase::GetFieldDefs(const WideString& TableName) {
  CommandPtr cmd = ado::Command::Create();
  cmd->SetActiveConnection(FConnection);
  cmd->SetCommandType(adCmdTable);
  // With adCmdTable the text is a table name that ends up inside a generated SELECT, hence the
  // quoting.
  cmd->SetCommandText(AdoQuoteTableName(TableName));
  RecordsetPtr rs = ado::Recordset::Create();
  // A client cursor would fetch the table's rows on opening, while only the field definitions are
  // wanted here.
  rs->SetCursorLocation(adUseServer);
  // The connection argument is null because the command already carries its connection.
  rs->Open(cmd, nullptr, adOpenKeyset, adLockOptimistic, adCmdTable);
  return AdoFieldDefsToText(*rs);
}

// ---- registration ------------------------------------------------------------------

void RegisterAdoDacDriver() {
  // Registers two factories, the first for databases and the second for queries; each call makes a
  // new object.
  RegisterDacDriver(
      u"ADO", {[] { return DacDatabaseRef(new TDacAdoDatabase()); }, [] { return DacQueryRef(new TDacAdoQuery()); }});
}

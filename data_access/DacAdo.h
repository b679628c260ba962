// The built-in ADO driver (middleware "ADO"): TDacAdoDatabase over one ADO
// Connection and TDacAdoQuery over one ADO Command and the Recordset of its
// last Open or ExecSQL (platform/ado).
//
// Params keys of the database (comma text of Key=Value items):
//   "SERVER NAME", then "ConnectionString" (the later wins): the connection
//   string; "Provider"; "IsolationLevel" (READCOMMITTED, READUNCOMMITTED,
//   REPEATABLEREAD, SERIALIZABLE, ISOLATED, CHAOS, BROWSE; anything else is
//   read committed); "SQLFormat" ("TEXT": statements arrive as CR LF text,
//   else as comma text); "ForcePlan"=1 (runs SET FORCEPLAN ON after Open);
//   "NativeADO"=1 (Prepare lets ADO derive the parameters);
//   "CheckDuplicatedParams" (on unless "0"); "UseTableSchema" (TRUE or 1:
//   table names carry their schema); "TransactionSupport" (0, FALSE or
//   DISABLED switch transactions off; a provider starting "MSIDXS" has
//   none); "CommandTimeOut" (seconds, 30 when absent or not a number).
//
// Values cross as text in the process locale's forms: numbers with its
// decimal separator, dates as its short date plus the long time when the
// time of day is not zero, booleans "True"/"False", binary values as hex.
// A NULL number reads "0", a NULL text reads empty, the zero date reads empty.
#pragma once

#include <cstdint>
#include <vector>

#include "data_access/DacDriver.h"
#include "data_access/SQLDefs.h"
#include "platform/ado/Ado.h"
#include "platform/com/AutoObject.h"
#include "platform/win/WideStrings.h"

// ---- conversions shared by the database and the query -------------------------
// The field type of an ADO type number; decimals are ftBCD when allowBCD, else ftFloat.
TFieldType AdoTypeToFieldType(int adoType, bool allowBCD);
// The type word of an ADO type number; Size is the text length of text and binary types.
WideString AdoTypeToSQL(int adoType, int64_t size);
// The ADO isolation level of a Params word (any case).
int AdoIsolationLevel(const WideString& word);
// The Recordset LockType of an option word (any case); -1 for anything else.
int AdoLockType(const WideString& word);
// Seconds from an option or Params text; 30 when it is not a number.
int AdoTimeoutSeconds(const WideString& text);
// The ADO parameter type of a type word (exact): adInteger, adBigInt,
// adDouble, adCurrency, adDate, else adVarChar.
int AdoParamTypeOfWord(const WideString& word);
// "MSDAORA", "ORAOLEDB", "SQLOLEDB", "JET", or the upper-cased connection string.
WideString AdoProviderKind(const WideString& connectionString);
// The size a value needs in a parameter: Null -1, an array its high bound + 1,
// a non-text value 16, a text its length (-1 when empty).
int64_t AdoValueSize(const Variant& value);
// A value as the driver's text (see the header comment); Null gives "".
WideString AdoValueToText(const Variant& value);
// A table name for a table command: each dot-separated part quoted as an
// identifier, quotes inside doubled; a name already quoted stays as it is.
WideString AdoQuoteTableName(const WideString& tableName);

// The name, field type and size of a field of a recordset.
struct TAdoFieldInfo {
  WideString Name;
  TFieldType FieldType = ftUnknown;
  int32_t Size = 0;
};
TAdoFieldInfo GetAdoFieldInfo(ado::Field& field);
// "name=TYPE" comma text of the fields of a recordset.
WideString AdoFieldDefsToText(ado::Recordset& recordset);

// ---- database -------------------------------------------------------------------
class TDacAdoDatabase : public TAutoIntfObject<DualImpl<IDacDatabase>>, public IDacParamList {
 public:
  TDacAdoDatabase();
  ~TDacAdoDatabase() override;

  TAVRIK_OVERRIDES(TAVRIK_IDACDATABASE)
  void SetParamList(const TWideStrings& Params) override;

  // ---- for the query and the tests ----
  const ado::ConnectionPtr& Connection() const { return FConnection; }
  bool CheckDuplicatedParams() const { return FCheckDuplicatedParams; }
  bool ForcePlan() const { return FForcePlan; }
  bool NativeADO() const { return FNativeADO; }
  const WideString& SQLFormat() const { return FSQLFormat; }
  bool TransactionSupport() const { return FTransactionSupport; }
  bool UseTableSchema() const { return FUseTableSchema; }
  int32_t TransactionLevel() const { return FTransactionLevel; }

  // The ADO database behind a driver interface; nullptr when it is another driver's.
  static TDacAdoDatabase* FromInterface(IDacDatabase* database);

 private:
  bool FCheckDuplicatedParams = true;
  ado::ConnectionPtr FConnection;
  bool FForcePlan = false;
  bool FNativeADO = false;
  int32_t FTransactionLevel = 0;
  WideString FSQLFormat;
  bool FTransactionSupport = false;
  bool FUseTableSchema = false;
};

// Leaves no database attached (SQLite's ATTACH) to the ADO connections of
// Database: its own, its pool's and the one for statements without results.
// Other drivers' connections are left as they are.
class TDacDatabase;
void DetachAttachedDatabases(TDacDatabase* Database);

// ---- query ------------------------------------------------------------------------
class TDacAdoQuery : public TAutoIntfObject<DualImpl<IDacQuery>>, public IDacFieldRefs, public IDacFieldUtf8 {
 public:
  TDacAdoQuery();
  ~TDacAdoQuery() override;

  TAVRIK_OVERRIDES(TAVRIK_IDACQUERY)

  // The text of a field is converted once per row: a text value is read
  // where the recordset keeps it; any other is converted and kept, with the
  // recordset's serial and row version it was read at, until either changes.
  const WideString* FieldNameRef(int32_t index) noexcept override;
  const WideString* FieldTextRef(int32_t index) noexcept override;
  // A client cursor that keeps its texts in UTF-8 hands a text value out
  // where it keeps it (plain ASCII) or converted as its UTF-16 form would
  // be; an integer is written in decimal and a double as FloatToStrW
  // writes it, with no value made of either; any other value is its text
  // converted.
  void SetKeepUtf8(bool keep) noexcept override { FKeepUtf8 = keep; }
  // The recordset of such an open reads its rows in place (ado::Recordset::SetReadsOnce).
  void SetReadOnce(bool once) noexcept override { FReadOnce = once; }
  bool FieldTextUtf8(int32_t index, std::string_view& text) noexcept override;
  int32_t RowTextsUtf8(std::string_view* texts, int32_t count) noexcept override;

  // ---- for the tests ----
  const ado::CommandPtr& Command() const { return FCommand; }
  const ado::RecordsetPtr& Recordset() const { return FRecordset; }
  const WideString& ProviderKind() const { return FProviderKind; }
  const WideString& CursorLocation() const { return FCursorLocation; }
  int32_t LockType() const { return FLockType; }
  bool ShowPlan() const { return FShowPlan; }

 private:
  void ApplyAdoSQL(const WideString& sql);
  void DeriveAdoParameters();
  // The position of Name in the parameter names; -1 when absent.
  int ParamIndex(const WideString& name) const;
  int RequireParamIndex(const WideString& name) const;
  ado::Field& RequireField(const WideString& name, const char16_t* operation);
  ado::Field& RequireField(int32_t index, const char16_t* operation);
  WideString AdoFieldValueToString(ado::Field& field);
  bool CellTextUtf8(ado::Field& field, std::string_view& text);
  // The same with the cell as the recordset viewed it, when it could.
  bool CellTextUtf8(ado::Field& field, const ado::CellView* cell, std::string_view& text);
  // The field's text on the current row, converted on the first read of the row.
  const WideString& FieldText(ado::Field& field);
  WideString GetAdoParamValue(int index);
  void SetAdoParamValue(ado::Parameter& parameter, const WideString& text);
  bool OracleProvider() const { return FProviderKind == u"MSDAORA" || FProviderKind == u"ORAOLEDB"; }

  WideString FCommandTypeWord = u"QUERY";
  ado::CommandPtr FCommand;
  WideString FCursorLocation;
  TDacAdoDatabase* FAdoDatabase = nullptr;
  DacDatabaseRef FDatabaseRef;  // keeps the bound database (and its connection) alive
  int32_t FLockType = ado::adLockUnspecified;
  TWideStrings FParamNames;
  bool FPrepared = false;
  WideString FProviderKind;
  ado::RecordsetPtr FRecordset;
  bool FShowPlan = false;
  struct TFieldText {
    uint64_t Serial = 0;  // no recordset has serial 0
    uint64_t RowVersion = 0;
    WideString Text;
  };
  std::vector<TFieldText> FFieldTexts;  // by field index
  bool FKeepUtf8 = false;
  bool FReadOnce = false;               // for the next Open only
  std::vector<std::string> FUtf8Texts;  // by field index: the texts FieldTextUtf8 made
  std::vector<ado::CellView> FViews;    // RowTextsUtf8's row
};

// Registers TDacAdoDatabase and TDacAdoQuery under the middleware name "ADO".
void RegisterAdoDacDriver();

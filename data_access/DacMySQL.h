// The built-in MySQL driver (middleware name "MYSQL") over the MySQL client
// library, which DacMySQLLib loads at run time.
//
// The driver serves two generations of client and server: 3.23 and 4.0 know
// only the text protocol, 4.1 and later add transaction calls and prepared
// statements. Versions are compared as numbers, so a MariaDB 10.x client or
// server counts as 4.1 or later. The version-dependent work sits in routine
// slots filled from the versions found.
//
// Text crosses the client library as UTF-8, and the connection character
// set is utf8mb4.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data_access/DacDriver.h"
#include "data_access/DacMySQLLib.h"
#include "data_access/DacMySQLText.h"
#include "platform/com/AutoObject.h"
#include "platform/com/DAC.h"
#include "platform/win/WideStrings.h"

class TDacMySQLDatabase : public TAutoIntfObject<DualImpl<IDacDatabase>>, public IDacParamList {
 public:
  // Loads the client library of MySQLLibraryName() on first use and picks
  // the routines by its version.
  TDacMySQLDatabase();
  ~TDacMySQLDatabase() override;

  // ---- IDacDatabase
  TAVRIK_OVERRIDES(TAVRIK_IDACDATABASE)
  void SetParamList(const TWideStrings& Params) override;

  // ---- what the queries read
  const TMySQLLib& Lib() const { return *FLib; }
  MYSQL* Handle() const { return FHandle; }
  // Counts the connections made; a query tells a reconnect by it.
  uint64_t ConnectionSerial() const { return FConnectionSerial; }
  const WideString& ClientVersion() const { return FClientVersion; }
  const WideString& ServerVersion() const { return FServerVersion; }
  bool CheckDuplicatedParams() const { return FCheckDuplicatedParams; }
  // The type word of a column description, in the 3.23/4.0 or the 4.1
  // reading (they differ in the decimal types).
  WideString FieldTypeWord323(const MYSQL_FIELD* field) const;
  WideString FieldTypeWord41(const MYSQL_FIELD* field) const;

  // ---- state, for the owner and the tests
  uint32_t ClientFlag() const { return FClientFlag; }
  int32_t Port() const { return FPort; }
  bool TransactionSupport() const { return FTransactionSupport; }
  int32_t TransactionLevel() const { return FTransactionLevel; }
  bool UsesTransactionRoutines41() const { return FStartTransactionRoutine == &TDacMySQLDatabase::StartTransaction41; }
  bool UsesFieldTypeWord41() const { return FFieldTypeWord == &TDacMySQLDatabase::FieldTypeWord41; }
  WideString FieldTypeWord(const MYSQL_FIELD* field) const { return (this->*FFieldTypeWord)(field); }

  void Use323Routines();
  void Use41Routines();

 private:
  using TRoutine = void (TDacMySQLDatabase::*)();
  using TTypeWordRoutine = WideString (TDacMySQLDatabase::*)(const MYSQL_FIELD*) const;

  void StartTransaction323() {}
  void Commit323() {}
  void Rollback323() {}
  void StartTransaction41();
  void Commit41();
  void Rollback41();
  // Ends a transaction of the 4.1 routines: autocommit goes back on.
  void EndTransaction41(const char16_t* context, bool ok);
  void RequireHandle(const char16_t* context) const;
  WideString LastError() const;
  // Runs the routine and sets the level to 0 whatever the outcome; a
  // failure is raised again as Context + CR LF + its message.
  void EndLevel(TRoutine routine, const char16_t* context);
  unsigned CharMaxLen(const MYSQL_FIELD* field) const;

  const TMySQLLib* FLib = nullptr;
  bool FCheckDuplicatedParams = true;
  uint32_t FClientFlag = 0;
  WideString FClientVersion;
  TRoutine FCommitRoutine = nullptr;
  MYSQL* FHandle = nullptr;
  uint64_t FConnectionSerial = 0;
  std::string FDatabaseName;
  std::string FHost;
  TTypeWordRoutine FFieldTypeWord = nullptr;
  std::string FPassword;
  int32_t FPort = 3306;
  TRoutine FRollbackRoutine = nullptr;
  int32_t FTransactionLevel = 0;
  WideString FServerVersion;
  TRoutine FStartTransactionRoutine = nullptr;
  bool FTransactionSupport = true;
  std::string FUser;
};

class TDacMySQLQuery : public TAutoIntfObject<DualImpl<IDacQuery>> {
 public:
  TDacMySQLQuery();
  ~TDacMySQLQuery() override;

  // ---- IDacQuery
  TAVRIK_OVERRIDES(TAVRIK_IDACQUERY)

  // The text routines (any server before 4.1) or the prepared routines.
  void Use323Routines();
  void Use41Routines();
  bool UsesPreparedRoutines() const { return FRoutines == &k41; }
  const WideString& CursorLocation() const { return FCursorLocation; }
  // The statement as the text path last sent it.
  const std::string& LastStatement() const { return FLastStatement; }

 private:
  struct TRoutines {
    void (TDacMySQLQuery::*Close)();
    void (TDacMySQLQuery::*ExecSQL)();
    bool (TDacMySQLQuery::*Eof)();
    bool (TDacMySQLQuery::*GetActive)();
    WideString (TDacMySQLQuery::*GetFieldNoAsString)(int32_t);
    const char16_t* Suffix;  // of the "not implemented" messages
    void (TDacMySQLQuery::*Next)();
    void (TDacMySQLQuery::*Open)();
    void (TDacMySQLQuery::*Prepare)();
    void (TDacMySQLQuery::*SetParamNoAsString)(int32_t, const WideString&);
  };
  static const TRoutines k323;
  static const TRoutines k41;

  // Text path.
  void Close323();
  void ExecSQL323();
  bool Eof323() { return FRow == nullptr; }
  bool GetActive323() { return FResult != nullptr; }
  WideString GetFieldNoAsString323(int32_t Index);
  void Next323();
  void Fetch323();
  void Open323();
  void Prepare323() { FPrepared = true; }
  void SetParamNoAsString323(int32_t Index, const WideString& Value);
  std::string SubstituteParams();
  std::string EscapedLiteral(const std::string& value);

  // Prepared path.
  void Close41();
  void ExecSQL41();
  bool Eof41() { return FEof; }
  bool GetActive41() { return FActive; }
  WideString GetFieldNoAsString41(int32_t Index);
  void Next41();
  void Open41();
  void Prepare41();
  void SetParamNoAsString41(int32_t Index, const WideString& Value);
  void BindColumn(int i, enum_field_types bufferType, unsigned long size);
  void BindExplainColumns();
  void BindResultColumns();
  void RebindIfChanged();
  void BindParams(const char16_t* context);
  // FSQL with each BLOB value's marker read in its character set
  // (CONVERT(? USING latin1)); the statement is prepared again when that
  // text changes.
  std::string StatementToPrepare() const;
  // Fetches the next row; a truncated row is completed by growing the
  // receive buffers of the columns that did not fit.
  void Fetch41();
  void FreeStatement();
  [[noreturn]] void RaiseStatementError(const char16_t* context);

  const TMySQLLib& Lib() const;
  void RequireHandle(const char16_t* context) const;
  void SyncConnection();
  bool ConnectionCurrent() const;
  [[noreturn]] void NotImplemented(const char16_t* operation) const;

  const TRoutines* FRoutines = &k323;
  std::vector<MYSQL_BIND> FResultBinds;
  std::vector<std::vector<char>> FResultBuffers;
  std::vector<enum_field_types> FColumnTypes;  // the columns' own type codes
  WideString FCommandType;
  WideString FCursorLocation;
  TComPtr<IUnknown> FDatabaseRef;
  TDacMySQLDatabase* FMySQLDatabase = nullptr;
  bool FEof = true;
  TWideStrings FFields;
  std::unique_ptr<my_bool[]> FIsNull;
  std::unique_ptr<my_bool[]> FErrors;
  std::unique_ptr<unsigned long[]> FLengths;
  MYSQL_RES* FResultMetadata = nullptr;
  MYSQL* FHandle = nullptr;
  uint64_t FConnectionSerial = 0;
  bool FActive = false;
  std::vector<MYSQL_BIND> FParamBinds;
  std::vector<std::string> FParamBuffers;
  std::vector<MYSQL_TIME> FParamTimes;
  std::vector<unsigned long> FParamLengths;
  std::vector<dacmysql::TBlobCharset> FParamCharsets;  // prepared path, by parameter
  TWideStrings FParams;
  // Text path: parameter values by index; Set says whether the value was
  // given, Date whether it is a date literal already.
  struct TParamValue {
    std::string Text;
    bool Set = false;
    bool Date = false;
    dacmysql::TBlobCharset Charset = dacmysql::TBlobCharset::None;  // of a BLOB value
  };
  std::vector<TParamValue> FParamValues;
  bool FPrepared = false;
  MYSQL_RES* FResult = nullptr;
  MYSQL_ROW FRow = nullptr;
  unsigned long* FRowLengths = nullptr;
  MYSQL_STMT* FStatement = nullptr;
  std::string FSQL;
  std::string FPreparedSQL;  // the text FStatement was prepared with
  std::string FLastStatement;
  bool FFieldTypeWord41 = false;
};

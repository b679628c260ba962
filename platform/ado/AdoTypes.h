// ADO's numbers: data types, states, cursor and command options, schemas,
// and the mapping of each engine's column types to the data type numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace ado {

enum DataTypeEnum : int {
  adEmpty = 0,
  adSmallInt = 2,
  adInteger = 3,
  adSingle = 4,
  adDouble = 5,
  adCurrency = 6,
  adDate = 7,
  adBSTR = 8,
  adIDispatch = 9,
  adError = 10,
  adBoolean = 11,
  adVariant = 12,
  adIUnknown = 13,
  adDecimal = 14,
  adTinyInt = 16,
  adUnsignedTinyInt = 17,
  adUnsignedSmallInt = 18,
  adUnsignedInt = 19,
  adBigInt = 20,
  adUnsignedBigInt = 21,
  adFileTime = 64,
  adGUID = 72,
  adBinary = 128,
  adChar = 129,
  adWChar = 130,
  adNumeric = 131,
  adUserDefined = 132,
  adDBDate = 133,
  adDBTime = 134,
  adDBTimeStamp = 135,
  adChapter = 136,
  adDBFileTime = 137,
  adPropVariant = 138,
  adVarNumeric = 139,
  adVarChar = 200,
  adLongVarChar = 201,
  adVarWChar = 202,
  adLongVarWChar = 203,
  adVarBinary = 204,
  adLongVarBinary = 205,
};

enum ObjectStateEnum : int {
  adStateClosed = 0,
  adStateOpen = 1,
  adStateConnecting = 2,
  adStateExecuting = 4,
  adStateFetching = 8
};
enum CursorLocationEnum : int { adUseNone = 1, adUseServer = 2, adUseClient = 3 };
enum CursorTypeEnum : int {
  adOpenUnspecified = -1,
  adOpenForwardOnly = 0,
  adOpenKeyset = 1,
  adOpenDynamic = 2,
  adOpenStatic = 3
};
enum LockTypeEnum : int {
  adLockUnspecified = -1,
  adLockReadOnly = 1,
  adLockPessimistic = 2,
  adLockOptimistic = 3,
  adLockBatchOptimistic = 4
};
enum CommandTypeEnum : int {
  adCmdUnspecified = -1,
  adCmdUnknown = 8,
  adCmdText = 1,
  adCmdTable = 2,
  adCmdStoredProc = 4
};
enum ParameterDirectionEnum : int {
  adParamUnknown = 0,
  adParamInput = 1,
  adParamOutput = 2,
  adParamInputOutput = 3,
  adParamReturnValue = 4
};
enum IsolationLevelEnum : int {
  adXactUnspecified = -1,
  adXactChaos = 0x10,
  adXactReadUncommitted = 0x100,
  adXactBrowse = 0x100,
  adXactReadCommitted = 0x1000,
  adXactCursorStability = 0x1000,
  adXactRepeatableRead = 0x10000,
  adXactSerializable = 0x100000,
  adXactIsolated = 0x100000,
};
enum SchemaEnum : int { adSchemaIndexes = 12, adSchemaProcedures = 16, adSchemaTables = 20, adSchemaColumns = 4 };

// What a column type maps to: the type number and the sizes ADO reports.
struct AdoColumnType {
  int Type = adVarWChar;
  int64_t DefinedSize = 0;
  int Precision = 0;
  int NumericScale = 0;
};

// From an SQLite declared type ("VARCHAR(50)", "DATETIME", "NUMERIC(18,2)"...).
// An empty declared type (an expression) gives adEmpty: the caller decides
// from the values.
AdoColumnType TypeFromSqliteDecl(std::string_view declared);
// From libmdb's Jet column type (MDB_TEXT...), its size in bytes, precision and scale.
AdoColumnType TypeFromJet(int mdbType, int size, int precision, int scale, bool jet4);
// From an ODBC SQL type (SQL_INTEGER...), its column size and decimal digits.
AdoColumnType TypeFromOdbc(int sqlType, int64_t columnSize, int decimalDigits);
// The SQLite declared type that TypeFromSqliteDecl maps back to the same type.
std::string SqliteDeclForType(const AdoColumnType& t);

// True for the numbers whose values are dates, booleans, and so on.
bool IsDateType(int adoType);
bool IsTextType(int adoType);
bool IsBinaryType(int adoType);
bool IsIntegerType(int adoType);

// A cell of a client cursor that keeps its texts in UTF-8, as it was
// fetched: its UTF-8 text, its integer or its double, when no value was
// set over it; else its value.
struct CellView {
  enum class TKind : uint8_t { Text, Integer, Real, Value };
  TKind Kind = TKind::Value;
  std::string_view Text;
  int64_t Integer = 0;
  double Real = 0;
};

}  // namespace ado

/*
 * Translates the column types of three sources, SQLite declarations, Jet columns and ODBC
 * descriptions, into ADO type numbers with their sizes, and writes an ADO type back as an SQLite
 * declaration. The mappers choose a type number and let Make fill in the size and precision,
 * except for the ODBC date and time types, which go through Fixed. Numeric columns are completed
 * by the mapper itself, because only it knows the precision and scale. Nothing is shared between
 * calls, so the functions can be used in any order.
 */
#include "platform/ado/AdoTypes.h"

#include <mdbtools.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cctype>
#include <string>

namespace ado {

namespace {

constexpr int64_t MemoSize = 536870910;         // what ADO reports for a Memo column
constexpr int64_t LongBinarySize = 1073741823;  // and for a long binary one

AdoColumnType Fixed(int type, int64_t size) { return {type, size, 0, 0}; }

// Precision of the fixed numeric types, as ADO reports them.
int PrecisionOf(int type) {
  switch (type) {
    case adUnsignedTinyInt:
      return 3;
    case adSmallInt:
      return 5;
    case adInteger:
      return 10;
    case adBigInt:
      return 19;
    case adSingle:
      return 7;
    case adDouble:
      return 15;
    case adCurrency:
      return 19;
    case adDate:
      return 0;
    default:
      return 0;
  }
}

// The size argument counts only in the default branch, that is for character and binary types of
// variable length; the other types overwrite it with their own size. adNumeric leaves here with
// precision 0, so a caller that makes one must set Precision and NumericScale afterwards.
AdoColumnType Make(int type, int64_t size = 0) {
  AdoColumnType t;
  t.Type = type;
  switch (type) {
    case adBoolean:
      t.DefinedSize = 2;
      break;
    case adTinyInt:
    case adUnsignedTinyInt:
      t.DefinedSize = 1;
      break;
    case adSmallInt:
      t.DefinedSize = 2;
      break;
    case adInteger:
    case adSingle:
      t.DefinedSize = 4;
      break;
    case adBigInt:
    case adDouble:
    case adCurrency:
    case adDate:
      t.DefinedSize = 8;
      break;
    case adGUID:
      t.DefinedSize = 16;
      break;
    case adNumeric:
      t.DefinedSize = 19;
      break;
    case adLongVarWChar:
    case adLongVarChar:
      t.DefinedSize = MemoSize;
      break;
    case adLongVarBinary:
      t.DefinedSize = LongBinarySize;
      break;
    default:
      t.DefinedSize = size;
  }
  t.Precision = PrecisionOf(type);
  return t;
}

}  // namespace

// Works on an upper-case copy split into a name and up to two numbers. Exact names are tried first
// and substrings last, because the substring rules are coarse: "BIGINT" contains "INT" and would
// end up as adInteger.
AdoColumnType TypeFromSqliteDecl(std::string_view declared) {
  std::string up;
  // The cast matters: toupper is undefined for negative values, which a plain char can hold for
  // non-ASCII bytes.
  for (char c : declared) up += char(std::toupper(static_cast<unsigned char>(c)));
  // Name and the numbers in parentheses.
  std::string name = up;
  // -1 means that no number was given. "NUMERIC(18,2)" gives 18 and 2, while "VARCHAR(50)" gives
  // 50 and leaves b at -1.
  long a = -1, b = -1;
  if (size_t p = up.find('('); p != std::string::npos) {
    // Whatever follows the parentheses is dropped too, so "INT(10) UNSIGNED" is looked up as
    // "INT".
    name = up.substr(0, p);
    std::string args = up.substr(p + 1);
    char* end = nullptr;
    a = std::strtol(args.c_str(), &end, 10);
    // strtol consumed nothing, as with "VARCHAR(MAX)", so the length counts as absent and the
    // default for the name applies.
    if (end == args.c_str()) a = -1;
    if (end && *end == ',') {
      char* end2 = nullptr;
      b = std::strtol(end + 1, &end2, 10);
      if (end2 == end + 1) b = -1;
    }
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(0, 1);
  if (name.empty()) return Make(adEmpty);
  auto is = [&](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (name == n) return true;
    return false;
  };
  if (is({"BIGINT", "INT8", "INT64", "LONGLONG", "UNSIGNED BIG INT"})) return Make(adBigInt);
  if (is({"SMALLINT", "SHORT", "INT2", "INTEGER2"})) return Make(adSmallInt);
  if (is({"TINYINT", "BYTE", "INTEGER1"})) return Make(adUnsignedTinyInt);
  if (is({"INT", "INTEGER", "LONG", "INT4", "INTEGER4", "MEDIUMINT", "COUNTER", "AUTOINCREMENT"}))
    return Make(adInteger);
  if (is({"BIT", "BOOL", "BOOLEAN", "YESNO", "LOGICAL", "LOGICAL1"})) return Make(adBoolean);
  if (is({"SINGLE", "FLOAT4", "IEEESINGLE"})) return Make(adSingle);
  if (is({"REAL", "DOUBLE", "DOUBLE PRECISION", "FLOAT", "FLOAT8", "IEEEDOUBLE", "NUMBER"})) return Make(adDouble);
  if (is({"CURRENCY", "MONEY", "SMALLMONEY"})) return Make(adCurrency);
  if (is({"NUMERIC", "DECIMAL", "DEC"})) {
    AdoColumnType t = Make(adNumeric);
    // A bare "NUMERIC" becomes precision 18 and scale 0. A scale of 0 is a valid number, hence the
    // test with >= for b but > for a.
    t.Precision = a > 0 ? int(a) : 18;
    t.NumericScale = b >= 0 ? int(b) : 0;
    return t;
  }
  if (is({"DATETIME", "DATE", "TIME", "TIMESTAMP", "SMALLDATETIME", "DATETIME2"})) return Make(adDate);
  if (is({"GUID", "UNIQUEIDENTIFIER"})) return Make(adGUID);
  if (is({"CHAR", "NCHAR", "CHARACTER", "NATIONAL CHARACTER"})) return Make(adWChar, a > 0 ? a : 1);
  if (is({"LONGTEXT", "MEMO", "LONGCHAR", "NOTE", "NTEXT", "CLOB", "MEDIUMTEXT"})) return Make(adLongVarWChar);
  // The length decides: "TEXT(50)" is a sized text of 50, a bare "TEXT" is a memo.
  if (is({"TEXT"})) return a > 0 ? Make(adVarWChar, a) : Make(adLongVarWChar);
  if (is({"VARCHAR", "NVARCHAR", "VARYING CHARACTER", "NATIONAL VARYING CHARACTER", "STRING", "ALPHANUMERIC",
          "CHARACTER VARYING", "VARCHAR2"}))
    return Make(adVarWChar, a > 0 ? a : 255);
  if (is({"BLOB", "LONGBINARY", "OLEOBJECT", "IMAGE", "GENERAL", "LONGBLOB"})) return Make(adLongVarBinary);
  if (is({"VARBINARY"})) return a > 0 ? Make(adVarBinary, a) : Make(adLongVarBinary);
  if (is({"BINARY"})) return Make(adBinary, a > 0 ? a : 510);
  // SQLite's own affinity rules for the other names.
  if (name.find("INT") != std::string::npos) return Make(adInteger);
  // Reached only when the name has no "INT" in it; that test comes first, as it does in SQLite.
  if (name.find("CHAR") != std::string::npos || name.find("CLOB") != std::string::npos ||
      name.find("TEXT") != std::string::npos)
    return a > 0 ? Make(adVarWChar, a) : Make(adLongVarWChar);
  if (name.find("BLOB") != std::string::npos) return Make(adLongVarBinary);
  if (name.find("REAL") != std::string::npos || name.find("FLOA") != std::string::npos ||
      name.find("DOUB") != std::string::npos)
    return Make(adDouble);
  // SQLite would give such a name numeric affinity; here it is reported as a text of 255.
  return Make(adVarWChar, 255);
}

AdoColumnType TypeFromJet(int mdbType, int size, int precision, int scale, bool jet4) {
  switch (mdbType) {
    case MDB_BOOL:
      return Make(adBoolean);
    case MDB_BYTE:
      return Make(adUnsignedTinyInt);
    case MDB_INT:
      return Make(adSmallInt);
    case MDB_LONGINT:
      return Make(adInteger);
    case MDB_MONEY:
      return Make(adCurrency);
    case MDB_FLOAT:
      return Make(adSingle);
    case MDB_DOUBLE:
      return Make(adDouble);
    case MDB_DATETIME:
      return Make(adDate);
    case MDB_BINARY:
      // Binary sizes stay in bytes, unlike the Jet 4 text sizes below.
      return Make(adVarBinary, size);
    case MDB_TEXT:
      // DefinedSize counts characters, and Jet 4 columns are sized at two bytes per character: 100
      // bytes give 50. Older formats use one byte per character, so 100 stays 100.
      return Make(adVarWChar, jet4 ? size / 2 : size);
    case MDB_OLE:
      return Make(adLongVarBinary);
    case MDB_MEMO:
      return Make(adLongVarWChar);
    case MDB_REPID:
      return Make(adGUID);
    case MDB_NUMERIC: {
      AdoColumnType t = Make(adNumeric);
      t.Precision = precision;
      t.NumericScale = scale;
      return t;
    }
    default:
      return Make(adVarWChar, size);
  }
}

AdoColumnType TypeFromOdbc(int sqlType, int64_t columnSize, int decimalDigits) {
  switch (sqlType) {
    case SQL_CHAR:
      return Make(adChar, columnSize);
    case SQL_VARCHAR:
      // A length of 0 or less, or one of 65536 and up, is treated as unbounded and gives the long
      // type; 65535 is still a sized column. The wide variant below follows the same limits.
      return columnSize > 0 && columnSize < 65536 ? Make(adVarChar, columnSize) : Make(adLongVarChar);
    case SQL_LONGVARCHAR:
      return Make(adLongVarChar);
    case SQL_WCHAR:
      return Make(adWChar, columnSize);
    case SQL_WVARCHAR:
      return columnSize > 0 && columnSize < 65536 ? Make(adVarWChar, columnSize) : Make(adLongVarWChar);
    case SQL_WLONGVARCHAR:
      return Make(adLongVarWChar);
    case SQL_DECIMAL:
    case SQL_NUMERIC: {
      AdoColumnType t = Make(adNumeric);
      // For these two SQL types the column size is the number of decimal digits, not a byte count.
      t.Precision = int(columnSize);
      t.NumericScale = decimalDigits;
      return t;
    }
    case SQL_SMALLINT:
      return Make(adSmallInt);
    case SQL_INTEGER:
      return Make(adInteger);
    case SQL_REAL:
      return Make(adSingle);
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return Make(adDouble);
    case SQL_BIT:
      return Make(adBoolean);
    case SQL_TINYINT:
      return Make(adUnsignedTinyInt);
    case SQL_BIGINT:
      return Make(adBigInt);
    case SQL_BINARY:
      return Make(adBinary, columnSize);
    case SQL_VARBINARY:
      return Make(adVarBinary, columnSize);
    case SQL_LONGVARBINARY:
      return Make(adLongVarBinary);
    case SQL_TYPE_DATE:
    case SQL_DATE:
      // ODBC 2 and ODBC 3 use different codes for dates and times, so both are listed. They keep
      // their separate ADO types here instead of becoming adDate.
      return Fixed(adDBDate, 6);
    case SQL_TYPE_TIME:
    case SQL_TIME:
      return Fixed(adDBTime, 6);
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
      return Fixed(adDBTimeStamp, 16);
    case SQL_GUID:
      return Make(adGUID);
    default:
      return Make(adVarChar, columnSize > 0 ? columnSize : 255);
  }
}

// Several ADO types share one declaration, so reading the result back with TypeFromSqliteDecl
// gives the representative of the group: adTinyInt returns as adUnsignedTinyInt, adChar as adWChar
// and adDBTime as adDate. The names used here must stay in the exact lists of that function, or
// the way back would fall through to its substring rules.
std::string SqliteDeclForType(const AdoColumnType& t) {
  switch (t.Type) {
    case adBoolean:
      return "BOOLEAN";
    case adTinyInt:
    case adUnsignedTinyInt:
      return "BYTE";
    case adSmallInt:
      return "SMALLINT";
    case adInteger:
      return "INTEGER";
    case adBigInt:
      return "BIGINT";
    case adCurrency:
      return "CURRENCY";
    case adSingle:
      return "SINGLE";
    case adDouble:
      return "DOUBLE";
    case adDate:
    case adDBDate:
    case adDBTime:
    case adDBTimeStamp:
      return "DATETIME";
    case adGUID:
      return "GUID";
    case adNumeric:
    case adDecimal:
      // Both numbers are written out because the reader would otherwise assume 18 and 0. Precision
      // 18 with scale 2 gives "NUMERIC(18,2)".
      return "NUMERIC(" + std::to_string(t.Precision) + "," + std::to_string(t.NumericScale) + ")";
    case adBinary:
      return "BINARY(" + std::to_string(t.DefinedSize) + ")";
    case adVarBinary:
      return "VARBINARY(" + std::to_string(t.DefinedSize) + ")";
    case adLongVarBinary:
      return "LONGBINARY";
    case adChar:
    case adWChar:
      return "CHAR(" + std::to_string(t.DefinedSize) + ")";
    case adLongVarChar:
    case adLongVarWChar:
      return "LONGTEXT";  // TEXT affinity: SQLite never turns the text into a number
    default:
      // Also takes the types without a case of their own, such as adVariant, and replaces a
      // missing size with 255.
      return "VARCHAR(" + std::to_string(t.DefinedSize > 0 ? t.DefinedSize : 255) + ")";
  }
}

bool IsDateType(int t) {
  return t == adDate || t == adDBDate || t == adDBTime || t == adDBTimeStamp || t == adFileTime || t == adDBFileTime;
}
// The date, text, binary and integer groups do not overlap. A GUID counts as text, while booleans,
// currency, numerics and floating-point types belong to none of the four.
bool IsTextType(int t) {
  return t == adBSTR || t == adChar || t == adWChar || t == adVarChar || t == adVarWChar || t == adLongVarChar ||
         t == adLongVarWChar || t == adGUID;
}
bool IsBinaryType(int t) { return t == adBinary || t == adVarBinary || t == adLongVarBinary; }
bool IsIntegerType(int t) {
  return t == adSmallInt || t == adInteger || t == adTinyInt || t == adUnsignedTinyInt || t == adUnsignedSmallInt ||
         t == adUnsignedInt || t == adBigInt || t == adUnsignedBigInt || t == adError;
}

}  // namespace ado

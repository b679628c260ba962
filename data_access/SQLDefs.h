// SQL text helpers shared by every database driver: the type words that name
// SQL types across the driver interfaces, the field-type mapping, the
// CREATE INDEX text, a case-insensitive replace-all and the rewriting of
// named parameters (":name") into a driver's parameter markers.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win/Text.h"

class TWideStrings;

// ---- type words -----------------------------------------------------------
inline constexpr char16_t kTypeInteger[] = u"INTEGER";  // whole number up to 32 bits, booleans
inline constexpr char16_t kTypeInt64[] = u"INT64";      // 64-bit whole number
inline constexpr char16_t kTypeFloat[] = u"FLOAT";      // floating point and decimal numbers
inline constexpr char16_t kTypeMoney[] = u"MONEY";      // currency
inline constexpr char16_t kTypeDate[] = u"DATE";        // date, time or date-time
inline constexpr char16_t kTypeMemo[] = u"MEMO";        // long text
inline constexpr char16_t kTypeBlob[] = u"BLOB";        // binary data
// "VARCHAR(" + n + ")": text of at most n characters.
WideString VarcharType(int64_t size);

// The kind of value a parameter type word asks for: the five words
// "INTEGER", "INT64", "FLOAT", "MONEY" and "DATE"; every other word is text.
enum class TParamKind { Text, Integer, Int64, Float, Money, Date };
TParamKind ParamKindOfTypeWord(std::u16string_view word);

// The platform's field-type enumeration, in its order from 0.
enum TFieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd
};

// The type word of a field type; Size is the length of text types.
WideString FieldTypeToSQL(TFieldType fieldType, int32_t size);

// Every occurrence of Pattern in Source replaced by Replacement, without
// regard to case. An empty pattern replaces nothing.
WideString ReplaceAllText(std::u16string_view source, std::u16string_view pattern, std::u16string_view replacement);

// Index options (bit values).
enum TIndexOption : uint32_t { ixPrimary = 1, ixUnique = 2, ixDescending = 4 };
using TIndexOptions = uint32_t;

// "CREATE [UNIQUE ][DESCENDING ]INDEX name ON table(a, b)". Fields is a
// comma text of column names; ";" also separates them.
WideString BuildCreateIndexSQL(std::u16string_view table, std::u16string_view indexName, std::u16string_view fields,
                               TIndexOptions options);

// ---- named parameters -----------------------------------------------------
// The SQL a driver speaks, as far as finding parameters goes: its marker,
// and where its literals and comments end.
enum class TSqlDialect {
  // "?" for every parameter. Literals ('...', "..." and `...`) end only at
  // their own quote character (a doubled quote stays inside); "--" line
  // comments and "/* */" block comments.
  Ado,
  // "?" for every parameter. As Ado, and a backslash escapes the next
  // character inside '...' and "..."; "#" starts a line comment, and "--"
  // does only before a blank or a control character.
  MySQL,
  // "$" + 1-based position. As Ado, and a backslash escapes the next
  // character inside E'...'; block comments nest; $$...$$ and $tag$...$tag$
  // are literals. "::" is a cast, never a parameter: it is kept, and it
  // ends a name. A text of at most two characters is empty.
  PostgreSQL
};

// Rewrites every ":name" outside literals and comments into the dialect's
// marker, and returns the names in order of appearance. Outside
// PostgreSQL, "::" becomes ":". A name ends at LF, CR, blank, ")", "," or
// ";" outside quotes; a quoted name (":" followed by a quote) loses its
// enclosing quotes. Literals and comments are copied unchanged. With
// checkDuplicates, a name seen twice (without regard to case) raises
// "PreprocessSQL - Duplicated ParamName[" + name + "]".
WideString PreprocessSQL(std::u16string_view sql, std::vector<WideString>& names, bool checkDuplicates,
                         TSqlDialect dialect = TSqlDialect::Ado);
// The same, filling Params with one "Name=" item per parameter.
WideString PreprocessSQL(std::u16string_view sql, TWideStrings& params, bool checkDuplicates,
                         TSqlDialect dialect = TSqlDialect::Ado);

// The key "CheckDuplicatedParams" of a driver's Params turns the duplicate
// check on unless its value is "0".
bool CheckDuplicatedParamsOn(std::u16string_view value);

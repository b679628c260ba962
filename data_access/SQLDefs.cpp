/*
 * Supplies the SQL text pieces that drivers share, of which the largest is the single-pass scanner
 * that turns named parameters into markers. The scanner walks the text once: at each position it
 * first asks whether a literal or comment starts there and copies that whole, then looks at
 * colons, and copies what is left as it stands. The dialect decides where literals and comments
 * end and which marker is written. The overload taking a string list wraps the vector one, and the
 * index builder borrows the replace helper to unify separators. Nothing is kept between calls, so
 * results depend on the arguments alone.
 */
#include "data_access/SQLDefs.h"

#include "foundation/XMLUtils.h"
#include "platform/win/Exceptions.h"
#include "platform/win/WideStrings.h"

WideString VarcharType(int64_t size) { return u"VARCHAR(" + IntToStrW(size) + u")"; }

// The comparison is exact and case-sensitive. "MEMO", "BLOB" and "VARCHAR(20)" all fall through to
// Text.
TParamKind ParamKindOfTypeWord(std::u16string_view word) {
  if (word == kTypeInteger) return TParamKind::Integer;
  if (word == kTypeInt64) return TParamKind::Int64;
  if (word == kTypeFloat) return TParamKind::Float;
  if (word == kTypeMoney) return TParamKind::Money;
  if (word == kTypeDate) return TParamKind::Date;
  return TParamKind::Text;
}

// Only the text types use size; the others ignore it. The words from "Unknown" on are plain labels
// of the field type rather than entries from the shared type words.
WideString FieldTypeToSQL(TFieldType fieldType, int32_t size) {
  switch (fieldType) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      return VarcharType(size);
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftBoolean:
    case ftAutoInc:
      return kTypeInteger;
    case ftLargeint:
      return kTypeInt64;
    case ftFloat:
    case ftBCD:
    case ftFMTBcd:
      return kTypeFloat;
    case ftCurrency:
      return kTypeMoney;
    case ftDate:
    case ftTime:
    case ftDateTime:
    case ftTimeStamp:
      return kTypeDate;
    case ftMemo:
    case ftFmtMemo:
      return kTypeMemo;
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftGraphic:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftTypedBinary:
      return kTypeBlob;
    case ftUnknown:
      return u"Unknown";
    case ftCursor:
      return u"Cursor";
    case ftADT:
      return u"ADT";
    case ftArray:
      return u"Array";
    case ftReference:
      return u"Reference";
    case ftDataSet:
      return u"DataSet";
    case ftOraBlob:
      return u"OraBlob";
    case ftOraClob:
      return u"OraClob";
    case ftVariant:
      return u"Variant";
    case ftInterface:
      return u"Interface";
    case ftIDispatch:
      return u"IDispatch";
  }
  // Every enumerator has a case above, so this is reached only by a number outside the
  // enumeration, which yields an empty text.
  return {};
}

WideString ReplaceAllText(std::u16string_view source, std::u16string_view pattern, std::u16string_view replacement) {
  return WideStringReplace(source, pattern, replacement);
}

// Only the exact text "0" turns the check off; "00" or "false" leave it on.
bool CheckDuplicatedParamsOn(std::u16string_view value) { return value != u"0"; }

namespace {

bool IsQuote(char16_t c) { return c == u'"' || c == u'\'' || c == u'`'; }

bool IsNameDelimiter(char16_t c) {
  return c == u'\n' || c == u'\r' || c == u' ' || c == u')' || c == u',' || c == u';';
}

bool IsIdentifierChar(char16_t c) {
  // Everything from 0x80 up counts as a letter, so accented names and both halves of a surrogate
  // pair stay inside one identifier.
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'$' ||
         c >= 0x80;
}

// PostgreSQL's E'...' literals take backslash escapes; its plain ones do not
// (standard_conforming_strings).
bool IsEscapeStringStart(std::u16string_view sql, size_t quote) {
  if (quote == 0 || (sql[quote - 1] != u'E' && sql[quote - 1] != u'e')) return false;
  // The E must stand alone: in nameE'...' it is the tail of an identifier and the literal is a
  // plain one. Testing quote == 1 first keeps the index quote - 2 from wrapping below zero.
  return quote == 1 || !IsIdentifierChar(sql[quote - 2]);
}

// The tag of a PostgreSQL dollar quote ("$$" or "$name$") starting at i,
// with both dollars; empty when none starts there.
std::u16string_view DollarTag(std::u16string_view sql, size_t i) {
  // A dollar right after an identifier character belongs to that identifier, as in a$b$, and opens
  // nothing.
  if (sql[i] != u'$' || (i > 0 && IsIdentifierChar(sql[i - 1]))) return {};
  size_t j = i + 1;
  if (j < sql.size() && sql[j] >= u'0' && sql[j] <= u'9') return {};  // $1 is a positional marker
  while (j < sql.size() && sql[j] != u'$' && IsIdentifierChar(sql[j])) ++j;
  // Without a second dollar directly after the name there is no tag: "$fn$ x" gives "$fn$", while
  // "$fn x" gives an empty view.
  if (j >= sql.size() || sql[j] != u'$') return {};
  return sql.substr(i, j + 1 - i);
}

// One past the end of the literal or comment that starts at i, or npos when
// none starts there. Nothing inside either holds a parameter.
size_t SkipLiteralOrComment(std::u16string_view sql, size_t i, TSqlDialect dialect) {
  const size_t n = sql.size();
  const char16_t c = sql[i];
  const char16_t next = i + 1 < n ? sql[i + 1] : u'\0';
  if (IsQuote(c)) {
    // A literal runs to its own closing quote; a doubled quote closes it and
    // opens the next, which keeps the text inside.
    const bool escapes = (dialect == TSqlDialect::MySQL && c != u'`') ||
                         (dialect == TSqlDialect::PostgreSQL && c == u'\'' && IsEscapeStringStart(sql, i));
    for (size_t j = i + 1; j < n; ++j) {
      if (escapes && sql[j] == u'\\') {
        // Steps over the escaped character, so the middle quote in 'it\'s' does not end the
        // literal. A backslash at the very end pushes j past n, and the loop simply stops.
        ++j;
      } else if (sql[j] == c) {
        return j + 1;
      }
    }
    return n;
  }
  if (c == u'-' && next == u'-') {
    // MySQL reads "--" as a comment only before a blank or a control character.
    if (dialect == TSqlDialect::MySQL && i + 2 < n && sql[i + 2] > u' ') return std::u16string_view::npos;
    // The line feed is not part of the comment; the caller copies it as an ordinary character on
    // its next pass.
    const size_t end = sql.find(u'\n', i);
    return end == std::u16string_view::npos ? n : end;
  }
  if (c == u'#' && dialect == TSqlDialect::MySQL) {
    const size_t end = sql.find(u'\n', i);
    return end == std::u16string_view::npos ? n : end;
  }
  if (c == u'/' && next == u'*') {
    // PostgreSQL nests block comments.
    int depth = 0;
    for (size_t j = i; j + 1 < n; ++j) {
      if (sql[j] == u'/' && sql[j + 1] == u'*' && (depth == 0 || dialect == TSqlDialect::PostgreSQL)) {
        ++depth;
        ++j;
      } else if (sql[j] == u'*' && sql[j + 1] == u'/') {
        if (--depth == 0) return j + 2;
        ++j;
      }
    }
    return n;
  }
  if (c == u'$' && dialect == TSqlDialect::PostgreSQL) {
    const std::u16string_view tag = DollarTag(sql, i);
    if (tag.empty()) return std::u16string_view::npos;
    // The search starts behind the opening tag, or it would find that tag again. Dollar quotes
    // with other tags inside are just body text.
    const size_t close = sql.find(tag, i + tag.size());
    return close == std::u16string_view::npos ? n : close + tag.size();
  }
  return std::u16string_view::npos;
}

}  // namespace

// For "a = :id AND b = ':x'" Ado returns "a = ? AND b = ':x'" and PostgreSQL "a = $1 AND b =
// ':x'", both with the one name "id". If the duplicate check raises, names keeps the entries found
// up to then.
WideString PreprocessSQL(std::u16string_view sql, std::vector<WideString>& names, bool checkDuplicates,
                         TSqlDialect dialect) {
  names.clear();
  if (dialect == TSqlDialect::PostgreSQL && sql.size() <= 2) return {};
  const size_t n = sql.size();
  WideString out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const char16_t c = sql[i];
    // This test has to come before the colon tests, since a colon inside a literal or comment is
    // plain text.
    const size_t skipped = SkipLiteralOrComment(sql, i, dialect);
    if (skipped != std::u16string_view::npos) {
      out.append(sql.substr(i, skipped - i));
      i = skipped;
      continue;
    }
    if (c != u':') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < n && sql[i + 1] == u':') {
      // A PostgreSQL cast keeps both colons; elsewhere the pair stands for one.
      out.append(dialect == TSqlDialect::PostgreSQL ? u"::" : u":");
      // Both colons are passed at once; stepping by one would make the second start a parameter.
      i += 2;
      continue;
    }
    // A parameter: the name runs to the first delimiter outside quotes.
    size_t j = i + 1;
    // Holds the quote character that is open inside the name, or 0. While it is set, delimiters
    // are part of the name, so :"my id" is read as one parameter despite the blank.
    char16_t open = 0;
    while (j < n) {
      const char16_t d = sql[j];
      if (open != 0) {
        if (d == open) open = 0;
      } else if (IsQuote(d)) {
        open = d;
      } else if (IsNameDelimiter(d) ||
                 (dialect == TSqlDialect::PostgreSQL && d == u':' && j + 1 < n && sql[j + 1] == u':')) {
        break;
      }
      ++j;
    }
    WideString name(sql.substr(i + 1, j - i - 1));
    // Quotes are stripped only if the name begins with one. The second emptiness test covers a
    // name that was nothing but a single quote.
    if (!name.empty() && IsQuote(name.front())) {
      name.erase(0, 1);
      if (!name.empty() && IsQuote(name.back())) name.pop_back();
    }
    // Without the check a repeated name gets an entry and a marker for each appearance: ":a, :a"
    // becomes "?, ?" or "$1, $2" with "a" listed twice, which keeps names and markers aligned by
    // position.
    if (checkDuplicates) {
      for (const WideString& known : names)
        if (SameTextW(known, name)) throw Exception(u"PreprocessSQL - Duplicated ParamName[" + name + u"]");
    }
    // Added before the marker is written, because the new size is the 1-based position PostgreSQL
    // needs.
    names.push_back(name);
    if (dialect == TSqlDialect::PostgreSQL) out += u"$" + IntToStrW(int64_t(names.size()));
    else out.push_back(u'?');
    i = j;  // the delimiter stays in place
  }
  return out;
}

WideString PreprocessSQL(std::u16string_view sql, TWideStrings& params, bool checkDuplicates, TSqlDialect dialect) {
  std::vector<WideString> names;
  // Cleared before parsing, so a duplicate error leaves the list empty instead of holding the
  // parameters of an earlier statement.
  params.Clear();
  WideString result = PreprocessSQL(sql, names, checkDuplicates, dialect);
  // The update bracket opens only after parsing, so an exception from there cannot leave the list
  // stuck in its updating state.
  params.BeginUpdate();
  for (const WideString& name : names) params.Add(name + u"=");
  params.EndUpdate();
  return result;
}

// Only ixUnique and ixDescending affect the text; ixPrimary is ignored. The table and index names
// are inserted as given.
WideString BuildCreateIndexSQL(std::u16string_view table, std::u16string_view indexName, std::u16string_view fields,
                               TIndexOptions options) {
  TWideStrings columns;
  // Semicolons become commas first so that one list parser handles both separators: "a;b,c" ends
  // up as "a, b, c".
  columns.SetCommaText(ReplaceAllText(fields, u";", u","));
  WideString joined;
  for (int i = 0; i < columns.Count(); ++i) {
    if (i > 0) joined += u", ";
    joined += columns[i];
  }
  WideString sql = u"CREATE ";
  if (options & ixUnique) sql += u"UNIQUE ";
  if (options & ixDescending) sql += u"DESCENDING ";
  return sql + u"INDEX " + WideString(indexName) + u" ON " + WideString(table) + u"(" + joined + u")";
}

#include "data_access/SQLDefs.h"

#include "platform/win/WideStrings.h"
#include "foundation/XMLUtils.h"
#include "platform/win/Exceptions.h"

WideString VarcharType(int64_t size) { return u"VARCHAR(" + IntToStrW(size) + u")"; }

TParamKind ParamKindOfTypeWord(std::u16string_view word) {
  if (word == kTypeInteger) return TParamKind::Integer;
  if (word == kTypeInt64) return TParamKind::Int64;
  if (word == kTypeFloat) return TParamKind::Float;
  if (word == kTypeMoney) return TParamKind::Money;
  if (word == kTypeDate) return TParamKind::Date;
  return TParamKind::Text;
}

WideString FieldTypeToSQL(TFieldType fieldType, int32_t size) {
  switch (fieldType) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid:
      return VarcharType(size);
    case ftSmallint: case ftInteger: case ftWord: case ftBoolean: case ftAutoInc:
      return kTypeInteger;
    case ftLargeint:
      return kTypeInt64;
    case ftFloat: case ftBCD: case ftFMTBcd:
      return kTypeFloat;
    case ftCurrency:
      return kTypeMoney;
    case ftDate: case ftTime: case ftDateTime: case ftTimeStamp:
      return kTypeDate;
    case ftMemo: case ftFmtMemo:
      return kTypeMemo;
    case ftBytes: case ftVarBytes: case ftBlob: case ftGraphic: case ftParadoxOle:
    case ftDBaseOle: case ftTypedBinary:
      return kTypeBlob;
    case ftUnknown: return u"Unknown";
    case ftCursor: return u"Cursor";
    case ftADT: return u"ADT";
    case ftArray: return u"Array";
    case ftReference: return u"Reference";
    case ftDataSet: return u"DataSet";
    case ftOraBlob: return u"OraBlob";
    case ftOraClob: return u"OraClob";
    case ftVariant: return u"Variant";
    case ftInterface: return u"Interface";
    case ftIDispatch: return u"IDispatch";
  }
  return {};
}

WideString ReplaceAllText(std::u16string_view source, std::u16string_view pattern,
                          std::u16string_view replacement) {
  return WideStringReplace(source, pattern, replacement);
}

bool CheckDuplicatedParamsOn(std::u16string_view value) { return value != u"0"; }

namespace {

bool IsQuote(char16_t c) { return c == u'"' || c == u'\'' || c == u'`'; }

bool IsNameDelimiter(char16_t c) {
  return c == u'\n' || c == u'\r' || c == u' ' || c == u')' || c == u',' || c == u';';
}

}  // namespace

WideString PreprocessSQL(std::u16string_view sql, std::vector<WideString>& names,
                         bool checkDuplicates, TParamMarker marker) {
  names.clear();
  if (marker == TParamMarker::Dollar && sql.size() <= 2) return {};
  const size_t n = sql.size();
  WideString out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const char16_t c = sql[i];
    if (IsQuote(c)) {
      // A literal runs to its own closing quote; a doubled quote closes and
      // reopens it, which keeps the text inside.
      const size_t close = sql.find(c, i + 1);
      const size_t end = close == std::u16string_view::npos ? n : close + 1;
      out.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == u'-' && i + 1 < n && sql[i + 1] == u'-') {
      size_t end = sql.find(u'\n', i);
      if (end == std::u16string_view::npos) end = n;
      out.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == u'/' && i + 1 < n && sql[i + 1] == u'*') {
      const size_t close = sql.find(u"*/", i + 2);
      const size_t end = close == std::u16string_view::npos ? n : close + 2;
      out.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    if (c != u':') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < n && sql[i + 1] == u':') {
      out.push_back(u':');
      i += 2;
      continue;
    }
    // A parameter: the name runs to the first delimiter outside quotes.
    size_t j = i + 1;
    char16_t open = 0;
    while (j < n) {
      const char16_t d = sql[j];
      if (open != 0) {
        if (d == open) open = 0;
      } else if (IsQuote(d)) {
        open = d;
      } else if (IsNameDelimiter(d)) {
        break;
      }
      ++j;
    }
    WideString name(sql.substr(i + 1, j - i - 1));
    if (!name.empty() && IsQuote(name.front())) {
      name.erase(0, 1);
      if (!name.empty() && IsQuote(name.back())) name.pop_back();
    }
    if (checkDuplicates) {
      for (const WideString& known : names)
        if (SameTextW(known, name))
          throw Exception(u"PreprocessSQL - Duplicated ParamName[" + name + u"]");
    }
    names.push_back(name);
    if (marker == TParamMarker::Dollar)
      out += u"$" + IntToStrW(int64_t(names.size()));
    else
      out.push_back(u'?');
    i = j;  // the delimiter stays in place
  }
  return out;
}

WideString PreprocessSQL(std::u16string_view sql, TWideStrings& params, bool checkDuplicates,
                         TParamMarker marker) {
  std::vector<WideString> names;
  params.Clear();
  const WideString result = PreprocessSQL(sql, names, checkDuplicates, marker);
  params.BeginUpdate();
  for (const WideString& name : names) params.Add(name + u"=");
  params.EndUpdate();
  return result;
}

WideString BuildCreateIndexSQL(std::u16string_view table, std::u16string_view indexName,
                               std::u16string_view fields, TIndexOptions options) {
  TWideStrings columns;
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

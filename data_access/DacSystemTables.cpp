// System tables: metadata lists from configured SQL. A SystemTables
// description names a server and gives three queries (DatabaseNames,
// TableNames, TableFields), their macros, the result columns to read and a
// map from the server's type names to type words.
//
// Macros are written "{$name}". A macro that stands alone between single
// quotes ('{$name}') becomes a bound parameter, so its value never becomes
// SQL text; any other macro must hold a plain name (letters, digits, "_"
// and "."), else the statement is refused.
#include "data_access/DacSystemTables.h"

#include "data_access/DacDatabase.h"
#include "data_access/DacQuery.h"
#include "foundation/Errors.h"
#include "foundation/Trace.h"
#include "platform/win/Exceptions.h"

namespace {

// Loads a server's metadata queries and type map into a TDacDatabase and runs those queries to
// list databases, tables and columns. LoadSystemTables fills the three SystemQuery records and
// FTypeMappings, on which the SystemGet methods depend. Each of these clears its list and calls
// RunSystemQuery, which expands the macros, prepares, binds, opens and hands the rows to a
// callback. The callback reads the current row through ReadRowColumn; for field definitions the
// type also passes through TypePart and MapType.
const char16_t kSource[] = u"TDacDatabase";

// An empty text is refused too, so a macro outside quotes cannot be replaced by nothing. Only
// ASCII letters pass.
bool IsPlainName(std::u16string_view s) {
  if (s.empty()) return false;
  for (char16_t c : s) {
    const bool ok =
        (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'.';
    if (!ok) return false;
  }
  return true;
}

// An XPath literal between double quotes; false when the text holds one.
bool QuotedForXPath(const WideString& text, WideString& out) {
  // An XPath 1.0 literal has no escape for its own delimiter, so such a text cannot be written
  // here, and the callers treat it as a name that matches nothing.
  if (text.find(u'"') != WideString::npos) return false;
  out = u"\"" + text + u"\"";
  return true;
}

// The part of a column value that a Field's Source asks for.
WideString TypePart(const WideString& value, const WideString& source) {
  // A column holding VARCHAR(30) gives VARCHAR for DATA_TYPE and 30 for DATA_LENGTH, so one column
  // can serve both. A value without a parenthesis is returned whole; for DATA_LENGTH an unclosed
  // one gives an empty text.
  const size_t open = value.find(u'(');
  if (source == u"DATA_TYPE") return open == WideString::npos ? value : value.substr(0, open);
  if (source == u"DATA_LENGTH") {
    if (open == WideString::npos) return value;
    const size_t close = value.find(u')', open + 1);
    if (close == WideString::npos) return {};
    return value.substr(open + 1, close - open - 1);
  }
  return value;
}

}  // namespace

void ReadSystemQueryParams(TWideStrings& list, const IXMLCursorPtr& cursor, const WideString& path,
                           TDacDatabase* database) {
  list.Clear();
  if (!cursor || cursor->GetEOF()) return;
  IXMLCursorPtr param = cursor->Select(path);
  while (param && !param->GetEOF()) {
    WideString value;
    if (param->GetValue(u"Source") == u"DataSource")
      value = database->Params().GetValue(param->GetValue(u"SourceField"));
    list.SetValue(param->GetValue(u"Name"), value);
    param->Next();
  }
}

void LoadSystemTables(const IXMLCursorPtr& root, const WideString& server, TDacDatabase* database) {
  IXMLCursorPtr tables, queries;
  WideString literal;
  if (root && !root->GetEOF() && QuotedForXPath(server, literal)) {
    tables = root->Select(u"SystemTables[Server=" + literal + u"]");
    if (tables && !tables->GetEOF()) queries = tables->Select(u"SystemQueries");
    if (queries && queries->GetEOF()) queries = nullptr;
  }
  const std::pair<const char16_t*, TDacDatabase::SystemQuery*> items[] = {
      {u"DatabaseNames", &database->FSystemDatabase},
      {u"TableNames", &database->FSystemTable},
      {u"TableFields", &database->FSystemField}};
  for (const auto& [name, sq] : items) {
    const WideString n = name;
    TWideStrings params;
    if (queries) {
      sq->Statement = queries->GetValue(n + u"/Statement");
      ReadSystemQueryParams(params, queries, n + u"/Params/Param", database);
      sq->Fields = queries->Select(n + u"/Fields");
    } else {
      sq->Statement.clear();
      sq->Fields = nullptr;
    }
    sq->Params.SetText(params.GetText());
  }
  // The type map depends on the SystemTables element alone, so a description without SystemQueries
  // still supplies it.
  database->FTypeMappings = tables && !tables->GetEOF() ? tables->Select(u"TypeMappings") : IXMLCursorPtr();
}

WideString ExpandStatementParams(TDacDatabase* /*database*/, const TWideStrings& params, const WideString& statement,
                                 TMacroBindings& bindings) {
  bindings.clear();
  WideString text = statement;
  // The items are applied in turn to the same text. What an earlier item put in cannot form a
  // macro for a later one, because neither a plain name nor a marker holds a brace or dollar sign.
  for (int i = 0; i < params.Count(); ++i) {
    const WideString name = params.GetName(i);
    const WideString value = params.GetValueFromIndex(i);
    const WideString macro = u"{$" + UpperW(name) + u"}";
    WideString out;
    size_t from = 0;
    for (;;) {
      // The search uses an uppercased copy while the edits go to text itself, so positions in both
      // must agree; the copy is made again after every replacement because the text has changed.
      const WideString upper = UpperW(text);
      const size_t at = upper.find(macro, from);
      if (at == WideString::npos) break;
      const size_t end = at + macro.size();
      // Both quotes must touch the macro. With TableName=ORDERS, NAME = '{$TableName}' becomes
      // NAME = :SysMacro1 and ORDERS is bound; '{$TableName}%' has no quote right behind the macro
      // and takes the plain name path.
      if (at > 0 && text[at - 1] == u'\'' && end < text.size() && text[end] == u'\'') {
        // A literal value: bound as a parameter.
        const WideString param = u"SysMacro" + IntToStrW(int64_t(bindings.size()) + 1);
        bindings.push_back({param, value});
        const WideString marker = u":" + param;
        // The replaced range includes both quotes; left in place they would turn the marker into a
        // string constant.
        text.replace(at - 1, macro.size() + 2, marker);
        from = at - 1 + marker.size();
      } else {
        if (!IsPlainName(value))
          throw Exception(u"TDacDatabase.ExpandStatementParams - The value of " + name + u" is not a plain name");
        text.replace(at, macro.size(), value);
        from = at + value.size();
      }
    }
  }
  return text;
}

// ---- running the queries ----------------------------------------------------

WideString TDacDatabase::ReadRowColumn(SystemQuery& sq, const WideString& standardName, bool anySource) {
  // With anySource false a mapping counts only when its Source is FIELD. The field definitions
  // pass true, since their Source may be DATA_TYPE or DATA_LENGTH, which TypePart evaluates
  // afterwards. Without a mapped column the standard name is read.
  WideString column;
  if (sq.Fields && !sq.Fields->GetEOF()) {
    IXMLCursorPtr field = sq.Fields->Select(u"Field[Name=\"" + standardName + u"\"]");
    if (field && !field->GetEOF() && (anySource || field->GetValue(u"Source") == u"FIELD"))
      column = field->GetValue(u"SourceField");
  }
  if (column.empty()) column = standardName;
  return TrimW(sq.Query->GetFieldAsString(column));
}

static WideString FieldSource(const IXMLCursorPtr& fields, const WideString& standardName) {
  if (!fields || fields->GetEOF()) return {};
  IXMLCursorPtr field = fields->Select(u"Field[Name=\"" + standardName + u"\"]");
  return field && !field->GetEOF() ? field->GetValue(u"Source") : WideString();
}

// Returns an empty word when the type has no mapping. The type is uppercased and XPath compares
// exactly, so a mapping's Name matches only in upper case. The query must stand on the row being
// described, since sub types read further columns of it.
WideString TDacDatabase::MapType(TDacQuery* query, const WideString& type, const WideString& length) {
  if (!FTypeMappings || FTypeMappings->GetEOF()) return {};
  WideString literal;
  if (!QuotedForXPath(UpperW(type), literal)) return {};
  IXMLCursorPtr mapping = FTypeMappings->Select(u"Type[Name=" + literal + u"]");
  if (!mapping || mapping->GetEOF()) return {};
  WideString word = UpperW(mapping->GetValue(u"SQL"));
  IXMLCursorPtr sub = mapping->Select(u"SubType/Field");
  while (sub && !sub->GetEOF()) {
    const WideString check = sub->GetValue(u"CheckValue");
    // The first sub type whose column equals its CheckValue replaces the word; the comparison is
    // exact apart from blanks around the column value, and an empty CheckValue never matches.
    if (!check.empty() && TrimW(query->GetFieldAsString(sub->GetValue(u"Name"))) == check) {
      word = UpperW(sub->GetValue(u"SQL"));
      break;
    }
    sub->Next();
  }
  if (word == u"VARCHAR" && !length.empty()) word = u"VARCHAR(" + length + u")";
  return word;
}

void TDacDatabase::RunSystemQuery(SystemQuery& sq, const char16_t* context,
                                  const std::function<void(TDacQuery*)>& row) {
  auto work = [&] {
    // The query is created on the first run and kept in sq for later ones. The row callbacks read
    // through sq.Query, so it must be set before the first row.
    if (!sq.Query) {
      sq.Query = new TDacQuery(nullptr);
      sq.Query->SetDatabase(this);
    }
    TDacQuery* query = sq.Query;
    TMacroBindings bindings;
    query->SQL().SetText(ExpandStatementParams(this, sq.Params, sq.Statement, bindings));
    if (&sq == &FSystemField && LogLevelDebug)
      TraceDebug(LogSettings, nullptr, kSource,
                 u"SystemGetFieldDefs - FSystemFieldQuery[" + query->SQL().GetText() + u"]");
    // Parameters are looked up by name among those the prepared query reports, so preparation
    // comes before binding, and binding before Open.
    if (!query->Prepared()) query->Prepare();
    for (const auto& [param, value] : bindings) {
      const int32_t count = query->ParamCount();
      for (int32_t i = 0; i < count; ++i)
        if (SameTextW(query->GetParamName(i), param)) query->SetParamNoAsString(i, value);
    }
    query->Open();
    CloseAfter(query, [&] {
      while (!query->Eof()) {
        row(query);
        query->Next();
      }
    });
  };
  AddFailureContext(work, [&] { ReRaiseCurrentWithContext(context); });
}

void TDacDatabase::SystemGetDatabaseNames(TWideStrings& list) {
  list.Clear();
  RunSystemQuery(FSystemDatabase, u"TDacDatabase.SystemGetDatabaseNames",
                 [&](TDacQuery*) { list.Add(ReadRowColumn(FSystemDatabase, u"CATALOG_NAME", false)); });
}

void TDacDatabase::SystemGetTableNames(TWideStrings& list) {
  list.Clear();
  RunSystemQuery(FSystemTable, u"TDacDatabase.SystemGetTableNames",
                 [&](TDacQuery*) { list.Add(ReadRowColumn(FSystemTable, u"TABLE_NAME", false)); });
}

void TDacDatabase::SystemGetFieldDefs(const WideString& tableName, TWideStrings& list) {
  list.Clear();
  // The table name joins the macros read at load time and replaces that of the previous call. It
  // must be set before the run, which expands the macros.
  FSystemField.Params.SetValue(u"TableName", tableName);
  if (LogLevelDebug)
    TraceDebug(
        LogSettings, nullptr, kSource,
        u"SystemGetFieldDefs - TableName[" + tableName + u"] FSystemFieldStatement[" + FSystemField.Statement + u"]");
  const WideString typeSource = FieldSource(FSystemField.Fields, u"DATA_TYPE");
  const WideString lengthSource = FieldSource(FSystemField.Fields, u"DATA_LENGTH");
  RunSystemQuery(FSystemField, u"TDacDatabase.SystemGetFieldDefs", [&](TDacQuery* query) {
    const WideString column = ReadRowColumn(FSystemField, u"COLUMN_NAME", true);
    const WideString type = TypePart(ReadRowColumn(FSystemField, u"DATA_TYPE", true), typeSource);
    const WideString length = TypePart(ReadRowColumn(FSystemField, u"DATA_LENGTH", true), lengthSource);
    const WideString word = MapType(query, type, length);
    list.SetValue(column, word);
    if (LogLevelDebug)
      TraceDebug(LogSettings, nullptr, kSource,
                 u"SystemGetFieldDefs - ColumnName[" + column + u"] DataType=[" + word + u"]");
  });
}

/*
 * Picks the engine behind a connection and holds what the engines share: the error raiser, value
 * builders, statement defaults and the layout of the schema lists. OpenEngine takes the parsed
 * connection string, has KindOf sort it by provider, and hands over to the Jet, SQLite or ODBC
 * opener. For a Jet provider the first bytes of the file decide between the openers; for ODBC the
 * string is first rewritten. The schema tables and their Add...Row functions are tied by position
 * alone, so a column added to one must be added to the other.
 */
#include "platform/ado/Engine.h"

#include <cstdio>

#include "platform/ado/ConnectionString.h"
#include "platform/com/HResult.h"
#include "platform/win/Paths.h"

namespace ado {

// Declared noreturn in the header, which is why value-returning functions may end in this call
// without a return.
void RaiseAdoError(const WideString& message) { throw EOleException(message, E_FAIL, u"Tavrik ADO", u"", 0); }

// Empty text gives an empty string value, not Null, since the scan ends at once with i equal to
// the size.
Variant Utf8TextValue(std::string_view utf8) {
  size_t i = 0;
  while (i < utf8.size() && static_cast<unsigned char>(utf8[i]) < 0x80) ++i;
  if (i == utf8.size()) return Variant(WideString(utf8.begin(), utf8.end()));  // plain ASCII widens as it is
  return Variant(Utf8ToWide(utf8));
}

// The casts narrow without a check, so the caller must choose a kind that holds the value.
Variant IntegerValue(int64_t value, TVarType kind) {
  switch (kind) {
    case varSmallint:
      return Variant(int16_t(value));
    case varByte:
      return Variant(uint8_t(value));
    case varInteger:
      return Variant(int32_t(value));
    default:
      return Variant(int64_t(value));
  }
}

// The vector needs its full size before Fetch, which writes through the bare pointer. Each cell is
// then moved out through Value, so Text, Integer and Real are not called by this default.
bool Statement::FetchUtf8(RowReceiver& row) {
  std::vector<Variant> values(Columns().size());
  if (!Fetch(values.data())) return false;
  for (size_t i = 0; i < values.size(); ++i) row.Value(int(i), std::move(values[i]));
  return true;
}

// (Only a statement that streams is read so.)
Variant Statement::CellValue(int /*column*/) { RaiseAdoError(u"The statement does not read its rows in place."); }
// Pairs with Streams() returning false: an engine that overrides Streams must override this and
// CellValue too.
bool Statement::Step() { RaiseAdoError(u"The statement does not read its rows in place."); }

WideString Engine::ProcedureCall(const WideString& name, int /*markers*/) const {
  RaiseAdoError(u"Stored procedures are not available on this connection: " + name);
}

namespace {

// DefinedSize is a nominal 128 for text columns and 8 for the others; it does not limit the values
// put in the rows.
ColumnInfo Col(const char16_t* name, int type) {
  ColumnInfo c;
  c.Name = name;
  c.Type.Type = type;
  c.Type.DefinedSize = IsTextType(type) ? 128 : 8;
  return c;
}

RowTable Table(std::initializer_list<std::pair<const char16_t*, int>> cols) {
  RowTable t;
  for (auto& c : cols) t.Columns.push_back(Col(c.first, c.second));
  return t;
}

// An empty schema name becomes Null in the list, not an empty string.
Variant Text(const WideString& s) { return s.empty() ? Variant::Null() : Variant(s); }

enum class Kind { Jet, Sqlite, Odbc, Unknown };

// The order of the tests matters: a known provider wins over a DSN or Driver key, which only
// decides for a provider not recognized. A blank provider means ODBC, so Unknown always comes with
// a provider name.
Kind KindOf(const WideString& provider, const ConnectionString& cs) {
  WideString p = UpperW(provider);
  if (p.rfind(u"MICROSOFT.JET.OLEDB", 0) == 0 || p.rfind(u"MICROSOFT.ACE.OLEDB", 0) == 0) return Kind::Jet;
  // The dot keeps longer names apart: "SQLite.x" matches here, "SQLite3" does not.
  if (p == u"SQLITE" || p.rfind(u"SQLITE.", 0) == 0) return Kind::Sqlite;
  if (p.empty() || p.rfind(u"MSDASQL", 0) == 0) return Kind::Odbc;
  if (cs.Has(u"DSN") || cs.Has(u"Driver")) return Kind::Odbc;
  return Kind::Unknown;
}

// Braces keep separators inside a value from ending it, and a closing brace within is doubled:
// "a;b}c" becomes "{a;b}}c}". An empty value becomes "{}".
WideString OdbcValue(const WideString& v) {
  if (v.find_first_of(u";{}= ") == WideString::npos && !v.empty()) return v;
  return u"{" + StringReplaceW(v, u"}", u"}}") + u"}";
}

// The ODBC form of an OLE DB string: Provider goes, Data Source is the DSN,
// User ID and Password become UID and PWD.
WideString OdbcString(const ConnectionString& cs, const OpenRequest& r) {
  WideString out;
  // Looked up before the loop so that an ODBC key already in the string wins wherever it stands; a
  // Data Source then does not become a second DSN.
  bool hasDsn = cs.Has(u"DSN") || cs.Has(u"Driver") || cs.Has(u"FILEDSN");
  bool hasUid = cs.Has(u"UID"), hasPwd = cs.Has(u"PWD");
  auto add = [&](const WideString& k, const WideString& v) {
    if (!out.empty()) out += u';';
    out += k + u"=" + OdbcValue(v);
  };
  for (const auto& [k, v] : cs.Items()) {
    if (SameTextW(k, u"Provider") || SameTextW(k, u"Persist Security Info")) continue;
    if (SameTextW(k, u"Data Source") && !hasDsn) add(u"DSN", v);
    else if (SameTextW(k, u"User ID") && !hasUid) {
      add(u"UID", v);
      hasUid = true;
    } else if (SameTextW(k, u"Password") && !hasPwd) {
      add(u"PWD", v);
      hasPwd = true;
    } else add(k, v);
  }
  // The request's own user and password only fill in what the string left out.
  if (!r.UserId.empty() && !hasUid) add(u"UID", r.UserId);
  if (!r.Password.empty() && !hasPwd) add(u"PWD", r.Password);
  return out;
}

// "Mode=Read" (alone or with share flags, "Read|Share Deny None") opens read-only.
bool ReadOnlyMode(const ConnectionString& cs) {
  WideString mode = UpperW(cs.Value(u"Mode"));
  bool read = false;
  size_t start = 0;
  // The comparison includes the end, so an empty Mode makes one pass with an empty part and yields
  // false.
  while (start <= mode.size()) {
    size_t bar = mode.find(u'|', start);
    WideString part = TrimW(mode.substr(start, bar == WideString::npos ? WideString::npos : bar - start));
    if (part == u"READ") read = true;
    // Any write flag settles it, whatever the order: "Read|Write" is not read-only.
    if (part == u"WRITE" || part == u"READWRITE") return false;
    if (bar == WideString::npos) break;
    start = bar + 1;
  }
  return read;
}

// What the first bytes of a file say it is.
enum class FileKind { Missing, Sqlite, Jet, Other };
// Missing stands for any file that cannot be opened for reading, not only one that does not exist.
FileKind FileKindOf(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return FileKind::Missing;
  char head[32] = {};
  size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  if (n == 0) return FileKind::Sqlite;  // an empty file is an empty SQLite database
  // The signature is 15 characters and a zero byte; the explicit length 16 keeps that zero in the
  // comparison.
  if (n >= 16 && std::string(head, 16) == std::string("SQLite format 3\0", 16)) return FileKind::Sqlite;
  // The 15-character name starts at offset 4, hence at least 19 bytes.
  if (n >= 19 && (std::string(head + 4, 15) == "Standard Jet DB" || std::string(head + 4, 15) == "Standard ACE DB"))
    return FileKind::Jet;
  return FileKind::Other;
}

}  // namespace

RowTable TablesTable() {
  return Table({{u"TABLE_CATALOG", adVarWChar},
                {u"TABLE_SCHEMA", adVarWChar},
                {u"TABLE_NAME", adVarWChar},
                {u"TABLE_TYPE", adVarWChar},
                {u"TABLE_GUID", adGUID},
                {u"DESCRIPTION", adVarWChar},
                {u"TABLE_PROPID", adUnsignedInt},
                {u"DATE_CREATED", adDate},
                {u"DATE_MODIFIED", adDate}});
}

RowTable ProceduresTable() {
  return Table({{u"PROCEDURE_CATALOG", adVarWChar},
                {u"PROCEDURE_SCHEMA", adVarWChar},
                {u"PROCEDURE_NAME", adVarWChar},
                {u"PROCEDURE_TYPE", adSmallInt},
                {u"PROCEDURE_DEFINITION", adLongVarWChar},
                {u"DESCRIPTION", adVarWChar},
                {u"DATE_CREATED", adDate},
                {u"DATE_MODIFIED", adDate}});
}

RowTable IndexesTable() {
  return Table({{u"TABLE_CATALOG", adVarWChar},
                {u"TABLE_SCHEMA", adVarWChar},
                {u"TABLE_NAME", adVarWChar},
                {u"INDEX_CATALOG", adVarWChar},
                {u"INDEX_SCHEMA", adVarWChar},
                {u"INDEX_NAME", adVarWChar},
                {u"PRIMARY_KEY", adBoolean},
                {u"UNIQUE", adBoolean},
                {u"CLUSTERED", adBoolean},
                {u"TYPE", adUnsignedSmallInt},
                {u"ORDINAL_POSITION", adUnsignedInt},
                {u"COLUMN_NAME", adVarWChar}});
}

// Nine values, in the column order of TablesTable.
void AddTableRow(RowTable& t, const WideString& schema, const WideString& name, const WideString& type) {
  t.Rows.push_back({Variant::Null(), Text(schema), Variant(name), Variant(type), Variant::Null(), Variant::Null(),
                    Variant::Null(), Variant::Null(), Variant::Null()});
}

// Eight values, in the column order of ProceduresTable; the cast gives PROCEDURE_TYPE its small
// integer type.
void AddProcedureRow(RowTable& t, const WideString& name, const Variant& definition) {
  t.Rows.push_back({Variant::Null(), Variant::Null(), Variant(name), Variant(int16_t(2)), definition, Variant::Null(),
                    Variant::Null(), Variant::Null()});
}

// Twelve values, in the column order of IndexesTable. One call describes one column of an index,
// placed by ordinal.
void AddIndexRow(RowTable& t, const WideString& table, const WideString& index, bool primary, bool unique, int ordinal,
                 const WideString& column) {
  t.Rows.push_back({Variant::Null(), Variant::Null(), Variant(table), Variant::Null(), Variant::Null(), Variant(index),
                    Variant(primary), Variant(unique), Variant(false), Variant(uint16_t(1)), Variant(uint32_t(ordinal)),
                    Variant(column)});
}

std::unique_ptr<Engine> OpenEngine(const OpenRequest& r) {
  // Parses only when the caller has not done so. The local must live as long as cs, which may
  // refer to it.
  const ConnectionString own = r.Parsed ? ConnectionString() : ConnectionString(r.ConnectionString);
  const ConnectionString& cs = r.Parsed ? *r.Parsed : own;
  // A Provider key in the string wins over the request's provider.
  WideString provider = cs.Has(u"Provider") ? cs.Value(u"Provider") : r.Provider;
  switch (KindOf(provider, cs)) {
    case Kind::Jet: {
      WideString source = cs.Value(u"Data Source");
      if (source.empty()) RaiseAdoError(u"No Data Source given for the Jet database");
      std::string path = win::MapPath(source);
      switch (FileKindOf(path)) {
        case FileKind::Jet:
          return OpenJetFileEngine(path, source);
        case FileKind::Sqlite:
          // Here create is false because the file exists, and Jet SQL stays on: the caller still
          // writes for Jet though the file is SQLite.
          return OpenSqliteEngine(path, false, true, ReadOnlyMode(cs));
        case FileKind::Missing:
          return OpenSqliteEngine(path, true, true, ReadOnlyMode(cs));
        default:
          RaiseAdoError(u"Unrecognized database format '" + source + u"'.");
      }
    }
    case Kind::Sqlite: {
      WideString source = cs.Value(u"Data Source", cs.Value(u"Database"));
      if (source.empty()) RaiseAdoError(u"No Data Source given for the SQLite database");
      // Tested before MapPath, since this name is SQLite's in-memory database and no file path.
      if (source == u":memory:") return OpenSqliteEngine(":memory:", true, false);
      return OpenSqliteEngine(win::MapPath(source), true, false, ReadOnlyMode(cs));
    }
    case Kind::Odbc:
      return OpenOdbcEngine(OdbcString(cs, r));
    default:
      RaiseAdoError(u"Provider cannot be found: " + provider);
  }
}

}  // namespace ado

/*
 * Implements an in-memory database driver whose connections and queries work on one process-wide
 * server object. A query is bound to a connection first, then given its SQL, which is rewritten to
 * find the parameter names and makes room for their values; opening or executing it then
 * recognises the statement by the position of its words. The work is written to the server's log
 * under the connection's number, and tests compare that log. The free functions at the end
 * register the driver under a middleware name or as COM classes, and let tests look behind the
 * interfaces at the concrete objects.
 */
#include "FakeDriver.h"

#include "data_access/SQLDefs.h"
#include "platform/com/AutoObject.h"
#include "platform/com/ComRegistry.h"
#include "platform/win/Exceptions.h"
#include "platform/win/WideStrings.h"

namespace {

std::string Id(int n) { return "c" + std::to_string(n); }

class FakeDatabase : public TAutoIntfObject<DualImpl<IDacDatabase>> {
 public:
  // The number is taken at construction, not in Open. Counting up before use makes the first
  // connection 1, which leaves 0 free as the answer of FakeConnectionId and FakeQueryConnection
  // for no connection.
  FakeDatabase() : TAutoIntfObject(GetDacTypeLib(), IDacDatabase::IID), id(++FakeServer::Get().NextConnection) {}

  // Logs just when the connection was open, so a second Close leaves no trace. An open transaction
  // is dropped without a rollback line.
  void Close() override {
    if (connected) Log("close");
    connected = false;
    level = 0;
  }
  // Only the outermost Commit reaches the server: at level 2 the first call goes down to 1
  // silently, the second to 0 and logs. The level is lowered before CheckAlive, so a commit that
  // fails on a lost connection still leaves no transaction open.
  void Commit() override {
    if (level == 0) return;
    if (--level > 0) return;
    CheckAlive();
    Log("commit");
  }
  bool GetConnected() override { return connected; }
  void Open() override {
    if (FakeServer::Get().Down) throw Exception(u"Cannot connect to the fake server");
    connected = true;
    Log("open");
  }
  // Ends all nesting levels in one call, unlike Commit. The level is cleared before CheckAlive may
  // raise, so it is 0 afterwards even when the connection is lost.
  void Rollback() override {
    if (level == 0) return;
    level = 0;
    CheckAlive();
    Log("rollback");
  }
  // The text is parsed twice: params serves later lookups such as CheckDuplicatedParams, while
  // received records the items read with every UTF-16 character kept, for FakeParams to return.
  void SetParams(const WideString& p) override {
    params.SetCommaText(p);
    TWideStrings whole;
    whole.SetCommaTextKeepingUtf16(p);
    received = {false, {}};
    for (int i = 0; i < whole.Count(); ++i) received.Items.push_back(whole[i]);
  }
  void StartTransaction() override {
    CheckAlive();
    // Leaves the level at 0, which turns the matching Commit or Rollback into a call that does
    // nothing and logs nothing.
    if (FakeServer::Get().TransactionsOff) return;
    if (level == 0) Log("begin");
    ++level;
  }
  // Casting through IDacDatabase first names one path to IUnknown. AsFake relies on getting this
  // same object back and casts it down to the concrete class.
  TComPtr<IUnknown> GetDriverObject() override {
    return TComPtr<IUnknown>(static_cast<IUnknown*>(static_cast<IDacDatabase*>(this)));
  }
  WideString GetTableNames() override {
    TWideStrings list;
    for (auto& [name, table] : FakeServer::Get().Tables) list.Add(name);
    return list.GetCommaText();
  }
  WideString GetIndexDefs(const WideString&) override { return {}; }
  WideString GetFieldDefs(const WideString& tableName) override {
    TWideStrings list;
    // Table() creates a missing entry, so asking for an unknown table yields an empty list instead
    // of an error. Types is read by the index of Columns and must be at least as long.
    FakeTable& t = FakeServer::Get().Table(tableName);
    for (size_t i = 0; i < t.Columns.size(); ++i) list.Add(t.Columns[i] + u"=" + t.Types[i]);
    return list.GetCommaText();
  }
  WideString GetProcedureNames(const WideString&) override { throw Exception(u"GetProcedureNames not implemented"); }
  // Closes all levels with a single commit line, where Commit needs one call per level.
  void ForceCommit() override {
    if (level == 0) return;
    level = 0;
    Log("commit");
  }

  // Down makes an open connection fail here while GetConnected still answers true, as with a lost
  // connection the client has not noticed yet.
  void CheckAlive() {
    if (!connected || FakeServer::Get().Down) throw Exception(u"Connection lost");
  }
  void Log(const std::string& what) { FakeServer::Get().Log.push_back(Id(id) + " " + what); }

  int id;
  bool connected = false;
  int level = 0;
  TWideStrings params;
  FakeParamsGiven received;
};

// The fake as a built-in driver that takes its parameters as the list.
class FakeListDatabase : public FakeDatabase, public IDacParamList {
 public:
  // Takes the items directly, without a detour through comma text, and marks them AsList so that a
  // test can tell which of the two ways the parameters came.
  void SetParamList(const TWideStrings& p) override {
    params.Assign(p);
    received = {true, {}};
    for (int i = 0; i < p.Count(); ++i) received.Items.push_back(p[i]);
  }
};

// Gives nullptr for no database and for one whose driver object is not this fake; the callers
// below turn that into 0 or an empty result.
FakeDatabase* AsFake(IDacDatabase* database) {
  if (!database) return nullptr;
  TComPtr<IUnknown> object = database->GetDriverObject();
  return dynamic_cast<FakeDatabase*>(object.get());
}

// Holds its own copy of the matching rows from Run until Close, so later changes to the table do
// not show in an open result. An execution needs a bound database, but no earlier Prepare.
class FakeQuery : public TAutoIntfObject<DualImpl<IDacQuery>> {
 public:
  FakeQuery() : TAutoIntfObject(GetDacTypeLib(), IDacQuery::IID) {}
  void Close() override {
    active = false;
    rows.clear();
    columns.clear();
  }
  void ExecSQL() override { Run(false); }
  // A closed query counts as being at its end, which keeps Next and GetFieldNoAsString away from
  // rows when nothing is open.
  bool Eof() override { return !active || pos >= rows.size(); }
  int32_t FieldCount() override { return active ? int32_t(columns.size()) : 0; }
  bool GetActive() override { return active; }
  WideString GetFieldAsString(const WideString& name) override {
    for (size_t i = 0; i < columns.size(); ++i)
      if (SameTextW(columns[i], name)) return GetFieldNoAsString(int32_t(i));
    throw Exception(u"Unknown field " + name);
  }
  WideString GetFieldName(int32_t index) override {
    CheckField(index);
    return columns[size_t(index)];
  }
  WideString GetFieldNoAsString(int32_t index) override {
    CheckField(index);
    // Past the last row a valid field index reads as empty text; an index outside the columns has
    // already raised in CheckField.
    return Eof() ? WideString() : rows[pos][size_t(index)];
  }
  WideString GetParamName(int32_t index) override {
    CheckParam(index);
    return names.GetName(index);
  }
  WideString GetParamAsString(const WideString& name) override { return GetParamNoAsString(IndexOf(name)); }
  WideString GetParamNoAsString(int32_t index) override {
    if (FakeServer::Get().NoParamReads) throw Exception(u"GetParamNoAsString not implemented");
    CheckParam(index);
    return values[size_t(index)];
  }
  void Next() override {
    if (!Eof()) ++pos;
  }
  void Open() override { Run(true); }
  int32_t ParamCount() override { return names.Count(); }
  void Prepare() override {
    FakeDatabase* db = Bound();
    db->CheckAlive();
    prepared = true;
    db->Log("prepare " + U8(sql));
  }
  bool GetPrepared() override { return prepared; }
  // bound is a plain pointer for reaching the concrete class, and holder is the counted reference
  // that keeps the same object alive, so the two must change together. With no fake behind
  // database, bound is null and the next Run or Prepare raises.
  void SetDatabase(IDacDatabase* database) override {
    Close();
    bound = AsFake(database);
    holder = database;
  }
  void SetFieldAsString(const WideString&, const WideString&) override {
    throw Exception(u"SetFieldAsString not implemented");
  }
  void SetFieldNoAsString(int32_t, const WideString&) override {
    throw Exception(u"SetFieldNoAsString not implemented");
  }
  void SetParamAsString(const WideString& name, const WideString& value) override {
    SetParamNoAsString(IndexOf(name), value);
  }
  void SetParamNoAsString(int32_t index, const WideString& value) override {
    CheckParam(index);
    // Raises before the assignment, so the parameter keeps the value it had.
    if (value == FakeServer::Get().RejectValue) throw Exception(u"Value rejected");
    values[size_t(index)] = value;
  }
  // Replaces the parameter list, so values and types set earlier are gone and a prepared query has
  // to be prepared again. Set the database first: the connection's CheckDuplicatedParams is read
  // here, and an unbound query has the check on.
  void SetSQL(const WideString& text) override {
    received = text;
    const bool check = !bound || CheckDuplicatedParamsOn(bound->params.GetValue(u"CheckDuplicatedParams"));
    // Fills names as well as returning the rewritten text, so it must run before values and types
    // are sized from names.Count().
    sql = TrimW(PreprocessSQL(text, names, check));
    values.assign(size_t(names.Count()), WideString());
    types.assign(size_t(names.Count()), WideString());
    prepared = false;
  }
  void SetParamNoType(int32_t index, const WideString& type) override {
    CheckParam(index);
    types[size_t(index)] = type;
  }
  // These four names are taken as settings of the query before parameters are looked up, so a
  // parameter called LockType could not be typed by name. Another name that is no parameter raises
  // in IndexOf.
  void SetParamType(const WideString& name, const WideString& type) override {
    for (const char16_t* option : {u"CursorLocation", u"CommandTimeout", u"LockType", u"ShowPlan"})
      if (SameTextW(name, option)) {
        options[UpperW(name)] = type;
        return;
      }
    SetParamNoType(IndexOf(name), type);
  }
  WideString GetFieldNoType(int32_t index) override {
    CheckField(index);
    return u"VARCHAR(50)";
  }
  WideString GetFieldType(const WideString& /*name*/) override { return u"VARCHAR(50)"; }
  WideString GetParamNoType(int32_t index) override {
    CheckParam(index);
    return types[size_t(index)];
  }
  WideString GetParamType(const WideString& name) override { return GetParamNoType(IndexOf(name)); }
  WideString GetCommandType() override { return commandType; }
  void SetCommandType(const WideString& word) override { commandType = word; }

  FakeDatabase* Bound() {
    if (!bound) throw Exception(u"Query has no database");
    return bound;
  }
  void CheckField(int32_t index) {
    if (index < 0 || size_t(index) >= columns.size()) throw Exception(u"Field index out of range: " + IntToStrW(index));
  }
  void CheckParam(int32_t index) {
    if (index < 0 || index >= names.Count()) throw Exception(u"Parameter index out of range: " + IntToStrW(index));
  }
  int32_t IndexOf(const WideString& name) {
    const int i = names.IndexOfName(name);
    if (i < 0) throw Exception(u"Unknown parameter " + name);
    return i;
  }

  // CheckAlive comes before the log line and the parsing after it: a call on a lost connection is
  // not logged, while a statement that ends in a syntax error is.
  void Run(bool withRows) {
    FakeDatabase* db = Bound();
    db->CheckAlive();
    Close();
    std::string line = (withRows ? "query " : "exec ") + U8(sql);
    for (const WideString& v : values) line += " [" + U8(v) + "]";
    db->Log(line);
    TWideStrings words;
    words.SetDelimiter(u' ');
    // Parentheses become blanks so that a table name written against one, as in T(, comes out as a
    // word of its own.
    words.SetDelimitedText(ReplaceAllText(ReplaceAllText(sql, u"(", u" "), u")", u" "));
    // Past the end it gives empty text, so a short statement fails the comparisons below instead
    // of reading outside the list.
    auto word = [&](int i) { return i < words.Count() ? UpperW(words[i]) : WideString(); };
    size_t next = 0;
    if (word(0).rfind(u"FAIL", 0) == 0) throw Exception(u"Syntax error");
    // Expects a select list of one word. In SELECT * FROM T WHERE NAME = ? word 3 is the table and
    // word 5 the column, so filter becomes 1 and the rows whose second cell equals the first
    // parameter are kept. A column the table lacks leaves filter at -1, which keeps all rows.
    if (word(0) == u"SELECT" && word(2) == u"FROM") {
      FakeTable& t = FakeServer::Get().Table(words[3]);
      columns = t.Columns;
      int filter = -1;
      if (word(4) == u"WHERE")
        for (size_t i = 0; i < t.Columns.size(); ++i)
          if (SameTextW(t.Columns[i], words[5])) filter = int(i);
      for (auto& row : t.Rows)
        if (filter < 0 || row[size_t(filter)] == values[next]) rows.push_back(row);
    } else if (word(0) == u"INSERT" && word(1) == u"INTO") {
      FakeTable& t = FakeServer::Get().Table(words[2]);
      std::vector<WideString> row;
      // The cells come from the parameters in order, not from literals in the text. With one
      // parameter for the two columns of T, the second cell is stored empty.
      for (size_t i = 0; i < t.Columns.size(); ++i) row.push_back(i < values.size() ? values[i] : u"");
      t.Rows.push_back(row);
    } else if (word(0) == u"DELETE") {
      FakeServer::Get().Table(words[2]).Rows.clear();
    } else {
      throw Exception(u"Syntax error");
    }
    // After ExecSQL the query stays inactive even if rows were collected, so Eof is true and
    // FieldCount is 0.
    active = withRows;
    pos = 0;
  }

  FakeDatabase* bound = nullptr;
  TComPtr<IDacDatabase> holder;
  WideString received, sql, commandType;
  TWideStrings names;
  std::vector<WideString> values, types;
  std::map<WideString, WideString> options;
  std::vector<WideString> columns;
  std::vector<std::vector<WideString>> rows;
  size_t pos = 0;
  bool prepared = false;
  bool active = false;
};

}  // namespace

FakeServer& FakeServer::Get() {
  static FakeServer server;
  return server;
}

// Assigns over the one instance, so references from Get() stay valid while tables, log and
// switches return to their defaults and connection numbers start again at 1.
void FakeServer::Reset() { *this = FakeServer(); }

std::vector<std::string> FakeServer::LogOf(const std::string& prefix) const {
  std::vector<std::string> out;
  // Matches at the start of the line. Since a blank follows the number, the prefix "c1 " keeps the
  // lines of c10 out, which "c1" alone would not.
  for (const std::string& line : Log)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

bool FakeServer::Logged(const std::string& line) const {
  for (const std::string& l : Log)
    if (l == line) return true;
  return false;
}

void ResetFakeServer() {
  // Must come first: it empties the table map, so a table filled before it would be lost.
  FakeServer::Get().Reset();
  RegisterFakeDriver();
  FakeTable& t = FakeServer::Get().Table(u"T");
  t.Columns = {u"ID", u"NAME"};
  t.Types = {u"INTEGER", u"VARCHAR(50)"};
  t.Rows = {{u"1", u"one"}, {u"2", u"two"}, {u"3", u"three"}, {u"4", u"four"}};
}

std::string ErrorOf(const std::function<void()>& f, bool withClass) {
  try {
    f();
  } catch (const Exception& e) {
    return (withClass ? std::string(e.ClassName()) + ": " : std::string()) + U8(e.Message());
  }
  return "no exception";
}

// Both forms create the same query class; they differ in whether the database object also offers
// IDacParamList.
void RegisterFakeDriver(const WideString& middleware, bool takesList) {
  if (takesList)
    RegisterDacDriver(middleware, {[] { return DacDatabaseRef(new FakeListDatabase()); },
                                   [] { return DacQueryRef(new FakeQuery()); }});
  else
    RegisterDacDriver(middleware,
                      {[] { return DacDatabaseRef(new FakeDatabase()); }, [] { return DacQueryRef(new FakeQuery()); }});
}

int FakeConnectionId(IDacDatabase* database) {
  FakeDatabase* db = AsFake(database);
  return db ? db->id : 0;
}

int FakeQueryConnection(IDacQuery* query) {
  auto* q = dynamic_cast<FakeQuery*>(query);
  return q && q->bound ? q->bound->id : 0;
}

WideString FakeQueryReceivedSQL(IDacQuery* query) {
  auto* q = dynamic_cast<FakeQuery*>(query);
  return q ? q->received : WideString();
}

FakeParamsGiven FakeParams(IDacDatabase* database) {
  FakeDatabase* db = AsFake(database);
  return db ? db->received : FakeParamsGiven();
}

int FakeLevel(IDacDatabase* database) {
  FakeDatabase* db = AsFake(database);
  return db ? db->level : 0;
}

namespace {

extern "C" HRESULT FakeDatabaseFactory(const TCLSID*, const TIID* iid, void** out) {
  // The local reference lasts until the return. QueryInterface adds the caller's own reference on
  // success; when it refuses the interface, the object is freed here.
  TComPtr<IDacDatabase> object(new FakeDatabase());
  return object->QueryInterface(*iid, out);
}

extern "C" HRESULT FakeQueryFactory(const TCLSID*, const TIID* iid, void** out) {
  TComPtr<IDacQuery> object(new FakeQuery());
  return object->QueryInterface(*iid, out);
}

}  // namespace

void RegisterFakeOutsideDriver(const WideString& middleware) {
  // The two class identifiers are fixed whatever the middleware name, so a second name registers
  // the same identifiers again.
  RegisterComClass(DacOutsideProgId(middleware, u"Database"), GUIDOf("{6A1D3C10-0000-4000-8000-00000000DA01}"),
                   &FakeDatabaseFactory);
  RegisterComClass(DacOutsideProgId(middleware, u"Query"), GUIDOf("{6A1D3C10-0000-4000-8000-00000000DA02}"),
                   &FakeQueryFactory);
}

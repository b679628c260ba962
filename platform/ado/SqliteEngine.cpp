/*
 * Runs ADO-style commands on a SQLite connection and turns cells into variants according to the
 * ADO type of their column. Prepare rewrites or encodes the command text and hands out a resting
 * statement with the same text, or compiles a new one; Release puts a single-statement command
 * back to rest for the next caller. Between the two, values are bound, Execute and NextResult walk
 * the statements of the text up to the next one that has columns, and the rows are read from
 * there. A run is always stepped one row ahead, so the first row is already loaded when Execute
 * returns.
 */
#include "platform/ado/SqliteEngine.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/ado/JetSql.h"
#include "platform/win/Paths.h"

namespace ado {

namespace {

// A cell's text as SQLite gives it (UTF-8).
std::string_view CellUtf8(sqlite3_stmt* stmt, int column);
TVarType IntegerKind(sqlite3_int64 v, int adoType);

// Tells a single-statement text from one holding several. "; -- done" is blank, while "; SELECT 1"
// stops at the S and is not. A block comment without its end counts as blank, since SQLite lets it
// run to the end of the text.
bool IsBlankTail(const char* p) {
  // Only blanks, ";" and comments left.
  while (*p) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == ';') {
      ++p;
      continue;
    }
    if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
      continue;
    }
    if (p[0] == '/' && p[1] == '*') {
      const char* e = std::strstr(p + 2, "*/");
      if (!e) return true;
      p = e + 2;
      continue;
    }
    return false;
  }
  return true;
}

// Whether a statement's text starts with a word that changes the schema or
// what names mean (blanks and comments before it skipped).
bool ChangesNames(const char* p) {
  while (*p) {
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == ';') {
      ++p;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* e = std::strstr(p + 2, "*/");
      // An unclosed comment swallows the rest of the text, so no word can follow it.
      if (!e) return false;
      p = e + 2;
    } else {
      break;
    }
  }
  for (const char* word : {"CREATE", "DROP", "ALTER", "ATTACH", "DETACH", "PRAGMA"}) {
    const size_t n = std::strlen(word);
    // The character after the match must end the word: "create table" matches whatever its case,
    // "CREATED" and "DROP_X" do not. Reading p[n] stays inside the string, since n characters
    // matched before it.
    if (sqlite3_strnicmp(p, word, int(n)) == 0 && !std::isalnum(static_cast<unsigned char>(p[n])) && p[n] != '_')
      return true;
  }
  return false;
}

// One command text in one of two modes. With a single statement, values are bound straight to
// first_ and stay there between runs. With several, values_ and types_ hold the parameters of the
// whole text, and each statement takes its share when its turn comes. first_ lives as long as the
// object; later statements are compiled when reached and finalized when left.
class SqliteStatement : public Statement {
 public:
  SqliteStatement(SqliteEngine& engine, std::string sql, int markers)
      : engine_(engine), sql_(std::move(sql)), paramCount_(markers) {
    // firstTail_ points into the buffer of sql_, so sql_ must not change for the life of the
    // object.
    first_ = PrepareAt(sql_.c_str(), &firstTail_);
    if (!first_) RaiseAdoError(u"The command text holds no statement");
    single_ = IsBlankTail(firstTail_);
    if (single_) {
      // SQLite has seen the whole text here, so its own count replaces the caller's. With several
      // statements it has seen just the first, and the caller's count of markers stands.
      paramCount_ = sqlite3_bind_parameter_count(first_);
    } else {
      values_.resize(paramCount_);
      types_.resize(paramCount_, adEmpty);
    }
  }
  ~SqliteStatement() override {
    // FinalizeLater leaves first_ alone even when it is the current statement, so first_ is
    // finalized exactly once, on the next line.
    FinalizeLater();
    sqlite3_finalize(first_);
  }

  int ParamCount() const override { return paramCount_; }
  // The index counts from 0, SQLite's parameters from 1.
  void Bind(int index, const Variant& value, int adoType) override {
    if (index < 0 || index >= paramCount_) RaiseAdoError(u"Parameter index out of range");
    if (single_) {  // bound at once: the statement keeps its values between runs
      // SQLite refuses to bind to a statement that has been stepped and not reset. The reset keeps
      // the other parameters' values, and run_ limits it to the first Bind after a run.
      if (run_) {
        sqlite3_reset(first_);
        run_ = false;
      }
      // Sized once for all parameters before any is bound: SQLite is given pointers into these
      // strings, and growing the vector later could move them.
      if (texts_.size() < size_t(paramCount_)) texts_.resize(size_t(paramCount_));
      SqliteBind(first_, index + 1, value, adoType, &texts_[size_t(index)]);
      return;
    }
    values_[index] = value;
    types_[index] = adoType;
  }

  // Starts again at the first statement. Values bound earlier still hold, so a command can run
  // repeatedly with only some parameters changed.
  bool Execute() override {
    FinalizeLater();
    sqlite3_reset(first_);
    // Set before the first step, so that a Bind after a failed run also resets the statement.
    run_ = true;
    cur_ = first_;
    curTail_ = firstTail_;
    offset_ = 0;
    changes_ = 0;
    return RunOn();
  }

  bool NextResult() override {
    // There is no current statement before Execute, after Finish or once the text has run out.
    if (!cur_) return false;
    if (!Advance()) return false;
    return RunOn();
  }

  const std::vector<ColumnInfo>& Columns() const override { return columns_; }

  // Hands over the loaded row, then steps to the next. If the step to row 3 fails, the call for
  // row 2 still returns true with its data, and the following call raises the error.
  bool Fetch(Variant* row) override {
    if (!error_.empty()) {
      std::string e = std::move(error_);
      // Cleared before raising, so the error is reported once; a further call finds no row and
      // returns false.
      error_.clear();
      RaiseAdoError(Utf8ToWide(e));
    }
    if (!hasRow_) return false;
    const int n = int(columns_.size());
    for (int i = 0; i < n; ++i) {
      // The cell is built where it is kept (rows are filled by the
      // hundred thousand); an empty value stands in when that fails.
      row[i].~Variant();
      try {
        new (&row[i]) Variant(SqliteCell(cur_, i, columns_[i].Type.Type));
      } catch (...) {
        new (&row[i]) Variant();
        throw;
      }
    }
    int rc = sqlite3_step(cur_);
    hasRow_ = rc == SQLITE_ROW;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) error_ = sqlite3_errmsg(engine_.Db());
    return true;
  }

  // A text cell is what SqliteCell makes a string of: text in a column
  // that is not a date.
  bool FetchUtf8(RowReceiver& row) override {
    if (!error_.empty()) {
      std::string e = std::move(error_);
      error_.clear();
      RaiseAdoError(Utf8ToWide(e));
    }
    if (!hasRow_) return false;
    const int n = int(columns_.size());
    for (int i = 0; i < n; ++i) {
      const int type = columns_[i].Type.Type;
      // A continue means the cell has been handed over directly; a break leads to SqliteCell
      // below, for the cells that need a conversion, such as dates, booleans, currency, blobs and
      // nulls.
      switch (sqlite3_column_type(cur_, i)) {
        case SQLITE_TEXT:
          if (IsDateType(type)) break;
          row.Text(i, CellUtf8(cur_, i));
          continue;
        case SQLITE_INTEGER: {
          // (As SqliteCell makes them.)
          const sqlite3_int64 v = sqlite3_column_int64(cur_, i);
          if (IsIntegerType(type)) row.Integer(i, v, IntegerKind(v, type));
          else if (type == adDouble) row.Real(i, double(v));
          else break;
          continue;
        }
        case SQLITE_FLOAT:
          if (type != adDouble) break;
          row.Real(i, sqlite3_column_double(cur_, i));
          continue;
        default:
          break;
      }
      row.Value(i, SqliteCell(cur_, i, type));
    }
    // This step ends the life of the text views passed to row.Text, so the receiver must have used
    // or copied them by now.
    int rc = sqlite3_step(cur_);
    hasRow_ = rc == SQLITE_ROW;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) error_ = sqlite3_errmsg(engine_.Db());
    return true;
  }

  // A row is read where SQLite holds it: the cells as FetchUtf8 gives them.
  bool Streams() const override { return cur_ != nullptr && error_.empty(); }
  bool HasRow() const override { return hasRow_; }
  void ViewCell(int column, CellView& view) override { View(column, view); }
  void ViewRow(CellView* views, int count) override {
    for (int i = 0; i < count; ++i) View(i, views[i]);
  }
  // Serves the cells that View leaves with the kind Value.
  Variant CellValue(int column) override { return SqliteCell(cur_, column, columns_[size_t(column)].Type.Type); }
  bool Step() override {
    // The caller has finished with the current row at this point, so a failure is raised at once
    // instead of being held back as in Fetch.
    const int rc = sqlite3_step(cur_);
    hasRow_ = rc == SQLITE_ROW;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      std::string message = sqlite3_errmsg(engine_.Db());
      sqlite3_reset(cur_);
      RaiseAdoError(Utf8ToWide(message));
    }
    return hasRow_;
  }
  // Ends the run early, so that an unfinished SELECT does not stay active on the connection. Bound
  // values stay, unlike after Rest.
  void Finish() noexcept override {
    FinalizeLater();
    sqlite3_reset(first_);
    run_ = false;
  }

  int64_t RowsAffected() const override { return changes_; }
  // True when something other than blanks and comments follows the current statement; it does not
  // tell whether what follows yields rows.
  bool MayHaveMore() const override { return cur_ && curTail_ && !IsBlankTail(curTail_); }

  // For the engine's kept statements: the text, whether it may be kept (a
  // single statement), and the reset that makes it as good as new.
  const std::string& Sql() const { return sql_; }
  bool Reusable() const { return single_; }
  const SqliteEngine& Owner() const { return engine_; }
  // Bindings are cleared so that the next user inherits no values and SQLite holds no pointer into
  // texts_. The column descriptions are kept, which spares the next run from describing them
  // again.
  void Rest() {
    FinalizeLater();
    sqlite3_reset(first_);
    sqlite3_clear_bindings(first_);
    run_ = false;
    offset_ = 0;
    changes_ = 0;
  }

 private:
  // Compiles the first statement found at text and sets tail just after it, inside the same
  // buffer. The result is null when there is nothing to compile.
  sqlite3_stmt* PrepareAt(const char* text, const char** tail) {
    for (int attempt = 0;; ++attempt) {
      sqlite3_stmt* stmt = nullptr;
      int rc = sqlite3_prepare_v2(engine_.Db(), text, -1, &stmt, tail);
      if (rc == SQLITE_OK) {
        if (stmt) {
          try {
            // Nothing owns the new statement yet, so it has to be finalized here if the check
            // throws.
            engine_.CheckStatement(stmt);
          } catch (...) {
            sqlite3_finalize(stmt);
            throw;
          }
        }
        return stmt;
      }
      std::string message = engine_.LastMessage();
      // Each successful mend leads to another try with the same text. After 65 mends the next
      // failure is raised, which bounds the loop if mending never cures the error.
      if (attempt > 64 || !engine_.MendPrepareError(message)) RaiseAdoError(Utf8ToWide(message));
    }
  }

  // Drops the current run: a later statement is finalized, while first_ is merely let go of, and
  // its callers reset it themselves where needed.
  void FinalizeLater() {
    if (cur_ && cur_ != first_) sqlite3_finalize(cur_);
    cur_ = nullptr;
    hasRow_ = false;
    error_.clear();
  }

  // Moves to the statement after the current one; false at the end.
  bool Advance() {
    // Read before the statement is finalized. For "INSERT INTO t VALUES (?, ?); SELECT * FROM t
    // WHERE id = ?" the offset becomes 2 after the INSERT, so the SELECT takes values_[2].
    offset_ += sqlite3_bind_parameter_count(cur_);
    const char* tail = curTail_;
    if (cur_ != first_) sqlite3_finalize(cur_);
    cur_ = nullptr;
    hasRow_ = false;
    while (tail && !IsBlankTail(tail)) {
      const char* next = nullptr;
      // Compiled only now, after the statements before it have run, so it may name a table that
      // one of them created.
      sqlite3_stmt* s = PrepareAt(tail, &next);
      tail = next;
      if (s) {
        cur_ = s;
        curTail_ = next;
        return true;
      }
    }
    return false;
  }

  // Runs statements from the current one until one yields rows.
  bool RunOn() {
    // Statements without columns are run and passed over; the loop ends at one with columns or at
    // the end of the text.
    for (;;) {
      BindCurrent();
      int rc = sqlite3_step(cur_);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::string message = sqlite3_errmsg(engine_.Db());
        sqlite3_reset(cur_);
        RaiseAdoError(Utf8ToWide(message));
      }
      // The running statement cannot be destroyed by this, because Prepare takes a statement out
      // of the kept list when handing it out.
      if (!sqlite3_stmt_readonly(cur_) && ChangesNames(sqlite3_sql(cur_))) engine_.ForgetKeptStatements();
      // Having columns is what counts, not having rows: a SELECT that finds nothing is still a
      // result, with its columns described.
      if (sqlite3_column_count(cur_) > 0) {
        hasRow_ = rc == SQLITE_ROW;
        DescribeColumns();
        return true;
      }
      changes_ += sqlite3_changes(engine_.Db());
      if (!Advance()) return false;
    }
  }

  void BindCurrent() {
    if (single_) return;
    sqlite3_clear_bindings(cur_);
    int n = sqlite3_bind_parameter_count(cur_);
    // Parameters beyond the counted markers stay null after the clearing above.
    for (int i = 0; i < n && offset_ + i < paramCount_; ++i)
      SqliteBind(cur_, i + 1, values_[offset_ + i], types_[offset_ + i]);
  }

  // A column read as on the run before (same name and declared type) keeps
  // its description; an expression column takes its type from this run's value.
  void DescribeColumns() {
    const int n = sqlite3_column_count(cur_);
    columns_.resize(n);
    described_.resize(n);
    for (int i = 0; i < n; ++i) {
      ColumnInfo& c = columns_[i];
      Described& seen = described_[i];
      const char* name = sqlite3_column_name(cur_, i);
      const char* decl = sqlite3_column_decltype(cur_, i);
      if (!name) name = "";
      if (!decl) decl = "";
      if (!seen.valid || seen.name != name || seen.decl != decl) {
        // Marked invalid until all parts are written, so that an exception halfway makes the next
        // run describe the column afresh.
        seen.valid = false;
        c.Name = Utf8ToWide(name);
        c.Type = TypeFromSqliteDecl(decl);
        c.Inferred = c.Type.Type == adEmpty;
        seen.name = name;
        seen.decl = decl;
        seen.valid = true;
      }
      // The first row decides for the whole result: COUNT(*) giving 5 is typed INTEGER, 3000000000
      // is typed BIGINT. With no row, or a null in the first one, the column is taken as text.
      if (c.Inferred)
        c.Type = hasRow_ ? SqliteValueType(sqlite3_column_type(cur_, i), sqlite3_column_int64(cur_, i))
                         : SqliteValueType(SQLITE_TEXT, 0);
    }
  }

  // The cell as FetchUtf8 gives it. Its value is read as the column's
  // calls read it, once: the connection is used by one thread at a time
  // and has no mutex (OpenSqliteEngine), which is what protects the value.
  void View(int column, CellView& view) {
    const int type = columns_[size_t(column)].Type.Type;
    sqlite3_value* value = sqlite3_column_value(cur_, column);
    // Set first, so that every early return below leaves the cell to be fetched through CellValue.
    view.Kind = CellView::TKind::Value;
    switch (sqlite3_value_type(value)) {
      case SQLITE_TEXT: {
        if (IsDateType(type)) return;
        view.Kind = CellView::TKind::Text;
        const char* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
        // The view points into SQLite's memory and holds until the statement is stepped or reset.
        // The text is asked for before its size, since asking may convert it.
        view.Text = p ? std::string_view(p, size_t(sqlite3_value_bytes(value))) : std::string_view();
        return;
      }
      case SQLITE_INTEGER:
        if (IsIntegerType(type)) {
          view.Kind = CellView::TKind::Integer;
          view.Integer = sqlite3_value_int64(value);
        } else if (type == adDouble) {
          view.Kind = CellView::TKind::Real;
          view.Real = double(sqlite3_value_int64(value));
        }
        return;
      case SQLITE_FLOAT:
        if (type != adDouble) return;
        view.Kind = CellView::TKind::Real;
        view.Real = sqlite3_value_double(value);
        return;
      default:
        return;
    }
  }

  // Not owned; the engine must outlive its statements.
  SqliteEngine& engine_;
  std::string sql_;
  int paramCount_;
  bool single_ = false;
  sqlite3_stmt* first_ = nullptr;
  const char* firstTail_ = nullptr;
  // Null when nothing runs, else first_ or a later statement that this object must finalize.
  sqlite3_stmt* cur_ = nullptr;
  const char* curTail_ = nullptr;
  // Index in values_ of the current statement's first parameter.
  int offset_ = 0;
  int64_t changes_ = 0;
  // A row is loaded in cur_ and has not been handed out yet.
  bool hasRow_ = false;
  bool run_ = false;                // first_ has run since its last reset
  std::vector<std::string> texts_;  // single statement: the text each parameter is bound to
  // Failure of the step ahead, held for the next fetch to raise.
  std::string error_;
  // Filled only when the text holds several statements, as is types_.
  std::vector<Variant> values_;
  std::vector<int> types_;
  std::vector<ColumnInfo> columns_;
  struct Described {
    bool valid = false;
    std::string name, decl;  // as the engine gave them
  };
  std::vector<Described> described_;  // what each of columns_ was described from
};

Variant Blob(const void* data, int size) {
  // An empty blob gets the bounds 0 to -1, and the loop then never touches data, which SQLite
  // gives as null in that case.
  Variant v = VarArrayCreate(0, size - 1, varByte);
  const auto* p = static_cast<const uint8_t*>(data);
  for (int i = 0; i < size; ++i) v[i] = Variant(p[i]);
  return v;
}

// An array gives its elements as bytes, walked between its own bounds, which need not start at 0.
// Any other value gives the UTF-8 bytes of its text.
std::vector<uint8_t> BytesOf(const Variant& v) {
  std::vector<uint8_t> out;
  if (v.IsArray()) {
    for (int i = v.ArrayLowBound(1); i <= v.ArrayHighBound(1); ++i) out.push_back(uint8_t(v[i].ToInteger()));
  } else {
    std::string s = WideToUtf8(VarToStr(v));
    out.assign(s.begin(), s.end());
  }
  return out;
}

// The kind of value an integer of a column of an integer type is.
TVarType IntegerKind(sqlite3_int64 v, int adoType) {
  // SQLite does not hold a value to the declared range of its column, so one that does not fit is
  // widened, not cut: in an adUnsignedTinyInt column 200 is a varByte, but 300 becomes a varInt64.
  switch (adoType) {
    case adSmallInt:
      if (v >= INT16_MIN && v <= INT16_MAX) return varSmallint;
      break;
    case adUnsignedTinyInt:
      if (v >= 0 && v <= 255) return varByte;
      break;
    case adInteger:
    case adTinyInt:
    case adError:
      if (v >= INT32_MIN && v <= INT32_MAX) return varInteger;
      break;
    default:
      break;
  }
  return varInt64;
}

Variant IntegerOf(sqlite3_int64 v, int adoType) { return IntegerValue(v, IntegerKind(v, adoType)); }

std::string_view CellUtf8(sqlite3_stmt* stmt, int column) {
  // The text comes first, because this call may convert the cell to UTF-8 and the size must be
  // that of the converted text. Taking the size from SQLite also keeps embedded zero characters.
  const char* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return p ? std::string_view(p, size_t(sqlite3_column_bytes(stmt, column))) : std::string_view();
}

Variant TextCell(sqlite3_stmt* stmt, int column) { return Utf8TextValue(CellUtf8(stmt, column)); }

// Binds UTF-8 text: kept in *keep (which must stay until the parameter is
// bound again) when given, else copied by SQLite.
void BindUtf8(sqlite3_stmt* stmt, int i, std::string_view text, std::string* keep) {
  if (keep) {
    // The pointers are equal when BindText has already written the text into *keep, and nothing
    // needs copying then.
    if (keep->data() != text.data()) keep->assign(text);
    // SQLITE_STATIC makes SQLite hold on to this pointer without copying, so *keep must neither
    // change nor move while the binding is in use.
    sqlite3_bind_text(stmt, i, keep->data(), int(keep->size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_text(stmt, i, text.data(), int(text.size()), SQLITE_TRANSIENT);
  }
}

void BindText(sqlite3_stmt* stmt, int i, std::u16string_view s, std::string* keep) {
  std::string local;
  // Writing into *keep reuses its buffer from one run to the next. Without it, the local string
  // lasts long enough, since BindUtf8 then has SQLite copy the text.
  std::string& out = keep ? *keep : local;
  size_t k = 0;
  while (k < s.size() && s[k] < 0x80) ++k;
  if (k == s.size()) {  // plain ASCII narrows as it is
    out.resize(s.size());
    for (size_t j = 0; j < s.size(); ++j) out[j] = char(s[j]);
  } else {
    out = WideToUtf8(s);
  }
  BindUtf8(stmt, i, out, keep);
}

// A variant's text, without a copy when it holds a string.
template <typename F>
void WithText(const Variant& v, F f) {
  // The view given to f is good only during the call: it may look into a temporary string.
  if (const WideString* s = v.StringPtr()) {
    f(std::u16string_view(*s));
  } else {
    f(std::u16string_view(VarToStr(v)));
  }
}

void BindCurrency(sqlite3_stmt* stmt, int i, Currency c) {
  // The value is held in ten-thousandths. 120000 is bound as the integer 12, which SqliteCell
  // multiplies back exactly; 125000 has a fraction and is bound as the double 12.5.
  if (c.scaled % 10000 == 0) sqlite3_bind_int64(stmt, i, c.scaled / 10000);
  else sqlite3_bind_double(stmt, i, c.ToDouble());
}

// Used when the parameter's type does not settle the matter: the kind of the value itself decides,
// and whatever is not listed goes in as text.
void BindByKind(sqlite3_stmt* stmt, int i, const Variant& v, std::string* keep) {
  switch (v.Type() & varTypeMask) {
    case varBoolean:
      sqlite3_bind_int(stmt, i, v.ToBool() ? 1 : 0);
      return;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      sqlite3_bind_int64(stmt, i, v.ToInt64());
      return;
    case varSingle:
    case varDouble:
      sqlite3_bind_double(stmt, i, v.ToDouble());
      return;
    case varCurrency:
      BindCurrency(stmt, i, v.ToCurrency());
      return;
    case varDate:
      BindUtf8(stmt, i, DateToIsoUtf8(v.ToDate()), keep);
      return;
    default:
      WithText(v, [&](std::u16string_view text) { BindText(stmt, i, text, keep); });
  }
}

}  // namespace

// Gives a type to a column that declares none. v matters for integers alone; nulls share the text
// type.
AdoColumnType SqliteValueType(int storageClass, sqlite3_int64 v) {
  static const AdoColumnType integer = TypeFromSqliteDecl("INTEGER"), bigint = TypeFromSqliteDecl("BIGINT"),
                             real = TypeFromSqliteDecl("DOUBLE"), blob = TypeFromSqliteDecl("LONGBINARY"),
                             text = TypeFromSqliteDecl("VARCHAR(255)");
  switch (storageClass) {
    case SQLITE_INTEGER:
      return v >= INT32_MIN && v <= INT32_MAX ? integer : bigint;
    case SQLITE_FLOAT:
      return real;
    case SQLITE_BLOB:
      return blob;
    default:
      return text;
  }
}

// The storage class of the cell is looked at first and the column's type second, because SQLite
// allows a cell to differ from its declaration. Text is not turned into numbers: "abc" in an
// INTEGER column comes back as a string.
Variant SqliteCell(sqlite3_stmt* stmt, int column, int adoType) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
      return Variant::Null();
    case SQLITE_INTEGER: {
      sqlite3_int64 v = sqlite3_column_int64(stmt, column);
      if (IsIntegerType(adoType)) return IntegerOf(v, adoType);
      switch (adoType) {
        case adBoolean:
          return Variant(v != 0);
        case adCurrency:
          return Variant(Currency{v * 10000});
        case adSingle:
          return Variant(float(v));
        case adDouble:
          return Variant(double(v));
        default:
          // A number in a date column is taken as a date serial, with the time as its fraction.
          if (IsDateType(adoType)) return Variant::FromDate(double(v));
          if (IsTextType(adoType)) return Variant(IntToStrW(v));
          return Variant(int64_t(v));
      }
    }
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt, column);
      switch (adoType) {
        case adBoolean:
          return Variant(d != 0);
        case adCurrency:
          return Variant(Currency::FromDouble(d));
        case adSingle:
          return Variant(float(d));
        default:
          if (IsDateType(adoType)) return Variant::FromDate(d);
          if (IsTextType(adoType)) return TextCell(stmt, column);
          return Variant(d);
      }
    }
    case SQLITE_BLOB:
      if (!IsTextType(adoType)) return Blob(sqlite3_column_blob(stmt, column), sqlite3_column_bytes(stmt, column));
      return TextCell(stmt, column);
    default:  // text
      // Text that does not read as an ISO date falls through and comes back as a string, so a date
      // column can yield both.
      if (IsDateType(adoType)) {
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        TDateTime dt;
        if (TryIsoTextToDate(std::string_view(p, size_t(sqlite3_column_bytes(stmt, column))), dt))
          return Variant::FromDate(dt);
      }
      return TextCell(stmt, column);
  }
}

// The order of the tests matters: null first, then a date value, then the declared type, then
// arrays, and last the value's own kind. With keep, text is bound without a copy and *keep must
// outlive the binding.
void SqliteBind(sqlite3_stmt* stmt, int i, const Variant& v, int adoType, std::string* keep) {
  if (v.IsNull() || v.IsEmpty()) {
    sqlite3_bind_null(stmt, i);
    return;
  }
  if (v.Type() == varDate) {  // dates are ISO text whatever the parameter says
    BindByKind(stmt, i, v, keep);
    return;
  }
  if (adoType == adBoolean) {
    sqlite3_bind_int(stmt, i, v.ToBool() ? 1 : 0);
  } else if (IsIntegerType(adoType)) {
    sqlite3_bind_int64(stmt, i, v.ToInt64());
  } else if (adoType == adSingle || adoType == adDouble) {
    sqlite3_bind_double(stmt, i, v.ToDouble());
  } else if (adoType == adCurrency) {
    BindCurrency(stmt, i, v.ToCurrency());
  } else if (IsDateType(adoType)) {
    BindUtf8(stmt, i, DateToIsoUtf8(v.ToDate()), keep);
  } else if (IsBinaryType(adoType)) {
    std::vector<uint8_t> bytes = BytesOf(v);
    // SQLite must copy the bytes, as the vector dies at the end of this block.
    sqlite3_bind_blob(stmt, i, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
  } else if (IsTextType(adoType)) {
    WithText(v, [&](std::u16string_view text) { BindText(stmt, i, text, keep); });
  } else if (v.IsArray()) {
    std::vector<uint8_t> bytes = BytesOf(v);
    sqlite3_bind_blob(stmt, i, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
  } else {
    BindByKind(stmt, i, v, keep);
  }
}

SqliteEngine::SqliteEngine(sqlite3* db, bool jetSql, std::string dataFolder)
    : db_(db), jetSql_(jetSql), dataFolder_(std::move(dataFolder)) {
  // SQLite keeps this pointer and calls back while it compiles statements, so the engine must stay
  // at the same address as long as the connection is in use.
  sqlite3_set_authorizer(db_, &SqliteEngine::Authorize, this);
}

int SqliteEngine::Authorize(void* self, int action, const char* arg1, const char*, const char*, const char*) {
  if (action != SQLITE_ATTACH) return SQLITE_OK;
  auto* engine = static_cast<SqliteEngine*>(self);
  // The callback can return just a code, so the reason is left in refusal_ for LastMessage to pick
  // up. An allowed ATTACH empties it.
  engine->refusal_ = engine->RefusedAttachment(arg1);
  return engine->refusal_.empty() ? SQLITE_OK : SQLITE_DENY;
}

std::string SqliteEngine::RefusedAttachment(const char* fileName) const {
  // A name made by an expression or a parameter is known only when the
  // statement runs: refused.
  if (!fileName) return "ATTACH is refused: the file name must be a literal text";
  const std::string name = fileName;
  // A database of the connection's own memory, or a temporary one.
  if (name.empty() || name == ":memory:") return {};
  std::string refused = "ATTACH of a file outside the data source's folder is refused: " + name;
  // Without a folder, as for a database in memory, no file may be attached at all.
  if (dataFolder_.empty()) return refused;
  // URI names carry options of their own; "..", and "\" (a separator only
  // to the folder check), could be read otherwise than the file system does.
  if (name.size() >= 5 && strncasecmp(name.c_str(), "file:", 5) == 0) return refused;
  if (name.find('\\') != std::string::npos) return refused;
  // Looks at each piece between slashes: "a/../b" is refused for its middle piece, while "a..b" is
  // one piece and passes. A trailing slash gives an empty last piece, after which from exceeds the
  // size and the loop ends.
  for (size_t from = 0; from <= name.size();) {
    size_t to = name.find('/', from);
    if (to == std::string::npos) to = name.size();
    if (name.compare(from, to - from, "..") == 0 && to - from == 2) return refused;
    from = to + 1;
  }
  if (!win::InsideFolder(win::UnmapPath(name), win::UnmapPath(dataFolder_))) return refused;
  return {};
}

std::string SqliteEngine::LastMessage() {
  // The refusal replaces SQLite's general message only while the last error is an authorization
  // failure. It is then cleared, so that it cannot be reported for a later error.
  std::string message = sqlite3_errcode(db_) == SQLITE_AUTH && !refusal_.empty() ? refusal_ : sqlite3_errmsg(db_);
  refusal_.clear();
  return message;
}

SqliteEngine::~SqliteEngine() {
  // Statements go before the connection they belong to. Finalizing one that was never prepared is
  // a no-op.
  kept_.clear();
  for (sqlite3_stmt* kept : {begin_, commit_, rollback_}) sqlite3_finalize(kept);
  sqlite3_close_v2(db_);
}

void SqliteEngine::RunKept(sqlite3_stmt*& kept, const char* sql) {
  // Compiled at the first use and then kept until the engine is destroyed, as transactions are
  // opened and closed often.
  if (!kept && sqlite3_prepare_v2(db_, sql, -1, &kept, nullptr) != SQLITE_OK) {
    sqlite3_finalize(kept);
    kept = nullptr;
    RaiseLast();
  }
  if (sqlite3_step(kept) == SQLITE_DONE) {
    sqlite3_reset(kept);
    return;
  }
  std::string message = sqlite3_errmsg(db_);
  // Reset after a failure too, so that a COMMIT refused because the database is busy can be tried
  // again. The message is copied first.
  sqlite3_reset(kept);
  RaiseAdoError(Utf8ToWide(message));
}

void SqliteEngine::RaiseLast(const std::string& context) { RaiseAdoError(Utf8ToWide(context + LastMessage())); }

void SqliteEngine::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // A refused ATTACH gives its own reason; otherwise SQLite's message is used. It is copied into
    // a string before err is freed.
    std::string message = sqlite3_errcode(db_) == SQLITE_AUTH ? LastMessage() : err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    RaiseAdoError(Utf8ToWide(message));
  }
}

std::unique_ptr<Statement> SqliteEngine::Prepare(const WideString& sql, int timeoutSeconds) {
  // The wait belongs to the connection, not to the statement: it holds for everything run until
  // the next Prepare. Zero or less means no waiting for a lock.
  sqlite3_busy_timeout(db_, timeoutSeconds > 0 ? timeoutSeconds * 1000 : 0);
  int markers = 0;
  std::string text;
  if (jetSql_) {
    JetRewrite r = RewriteJetSql(sql);
    text = WideToUtf8(r.Sql);
    markers = r.Markers;
  } else {
    text = WideToUtf8(sql);
    markers = CountMarkers(sql);
  }
  {
    // The search is by the final SQLite text, so commands that are rewritten to the same text
    // share an entry. The match is taken out of the list, so two users never hold the same
    // statement; a second one gets a new one.
    std::lock_guard<std::mutex> lock(keptMutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (static_cast<const SqliteStatement&>(**it).Sql() == text) {
        std::unique_ptr<Statement> kept = std::move(*it);
        kept_.erase(it);
        return kept;
      }
  }
  return std::make_unique<SqliteStatement>(*this, std::move(text), markers);
}

void SqliteEngine::Release(std::unique_ptr<Statement> stmt) noexcept {
  constexpr size_t kKept = 16;
  auto* statement = dynamic_cast<SqliteStatement*>(stmt.get());
  // A statement belongs to the connection that compiled it, so one from another engine is never
  // kept here. Returning destroys it.
  if (!statement || !statement->Reusable() || &statement->Owner() != this) return;  // it goes
  statement->Rest();
  // Declared before the lock, so it is destroyed after the mutex is released and finalizing does
  // not hold up other callers.
  std::unique_ptr<Statement> dropped;
  std::lock_guard<std::mutex> lock(keptMutex_);
  // The most recently used is at the front; the 17th pushes out the one that has rested longest.
  kept_.push_front(std::move(stmt));
  if (kept_.size() > kKept) {
    dropped = std::move(kept_.back());
    kept_.pop_back();
  }
}

void SqliteEngine::ForgetKeptStatements() noexcept {
  // Swapped out under the lock and destroyed after it is released, as in Release.
  std::deque<std::unique_ptr<Statement>> gone;
  std::lock_guard<std::mutex> lock(keptMutex_);
  gone.swap(kept_);
}

void SqliteEngine::Begin(int) { RunKept(begin_, "BEGIN"); }
void SqliteEngine::Commit() { RunKept(commit_, "COMMIT"); }
void SqliteEngine::Rollback() { RunKept(rollback_, "ROLLBACK"); }
// The level makes the name unique among nested savepoints, and the two methods below must be given
// the same number.
void SqliteEngine::SavePoint(int level) { Exec("SAVEPOINT tavrik_" + std::to_string(level)); }
void SqliteEngine::ReleaseSavePoint(int level) { Exec("RELEASE tavrik_" + std::to_string(level)); }
void SqliteEngine::RollbackToSavePoint(int level) {
  // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE then removes it.
  Exec("ROLLBACK TO tavrik_" + std::to_string(level) + "; RELEASE tavrik_" + std::to_string(level));
}

namespace {
// Runs a query and hands each row to f.
template <typename F>
void ForEachRow(sqlite3* db, const char* sql, const std::string& arg, F f) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) RaiseAdoError(Utf8ToWide(sqlite3_errmsg(db)));
  // Queries without a parameter pass an empty arg, which is ignored. The cells f reads are valid
  // only during its call, so it must copy what it keeps.
  if (sqlite3_bind_parameter_count(stmt) > 0) sqlite3_bind_text(stmt, 1, arg.data(), int(arg.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(stmt) == SQLITE_ROW) f(stmt);
  sqlite3_finalize(stmt);
}
WideString TextAt(sqlite3_stmt* s, int i) {
  // A null cell becomes an empty string.
  const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return Utf8ToWide(p ? p : "");
}
}  // namespace

RowTable SqliteEngine::Tables() {
  RowTable t = TablesTable();
  ForEachRow(db_, "SELECT name, type FROM sqlite_master WHERE type IN ('table','view') ORDER BY name", {},
             [&](sqlite3_stmt* s) {
               WideString name = TextAt(s, 0);
               WideString type = TextAt(s, 1) == u"view" ? u"VIEW" : u"TABLE";
               // Overrides the type found above: sqlite_sequence is an ordinary table to SQLite
               // but is listed as a system one.
               if (name.rfind(u"sqlite_", 0) == 0) type = u"SYSTEM TABLE";
               AddTableRow(t, {}, name, type);
             });
  return t;
}

// SQLite has no stored procedures, so no rows are added.
RowTable SqliteEngine::Procedures() { return ProceduresTable(); }

void SqliteEngine::DetachAll() {
  // The names are gathered first, so the query is finished before a DETACH changes the list it
  // reads.
  std::vector<std::string> attached;
  ForEachRow(db_, "SELECT name FROM pragma_database_list WHERE name NOT IN ('main', 'temp')", {},
             [&](sqlite3_stmt* s) { attached.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))); });
  if (attached.empty()) return;
  ForgetKeptStatements();  // a kept statement may name the attached schema
  for (const std::string& name : attached) {
    std::string quoted = "\"";
    // A quote inside a name is doubled: a"b becomes "a""b".
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    Exec("DETACH DATABASE " + quoted + "\"");
  }
}

RowTable SqliteEngine::Indexes(const WideString& tableName) {
  RowTable t = IndexesTable();
  const std::string filter = WideToUtf8(tableName);
  // An empty table name lists the indexes of all tables but SQLite's own. The underscore is
  // escaped because LIKE would otherwise match any character there. A given name is compared
  // without regard to ASCII case.
  const char* tablesSql =
      filter.empty()
          ? "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"
          : "SELECT name FROM sqlite_master WHERE type='table' AND name = ?1 COLLATE NOCASE";
  std::vector<std::string> tables;
  ForEachRow(db_, tablesSql, filter,
             [&](sqlite3_stmt* s) { tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))); });
  for (const std::string& table : tables) {
    WideString wtable = Utf8ToWide(table);
    bool hasPkIndex = false;
    ForEachRow(db_,
               "SELECT il.name, il.\"unique\", il.origin, ii.seqno, ii.name FROM pragma_index_list(?1) il, "
               "pragma_index_info(il.name) ii ORDER BY il.name, ii.seqno",
               table, [&](sqlite3_stmt* s) {
                 bool pk = TextAt(s, 2) == u"pk";
                 hasPkIndex |= pk;
                 // SQLite numbers the columns of an index from 0, the result from 1.
                 AddIndexRow(t, wtable, TextAt(s, 0), pk, sqlite3_column_int(s, 1) != 0, sqlite3_column_int(s, 3) + 1,
                             TextAt(s, 4));
               });
    // The pk column read below is the position within the key, counted from 1, so it needs no
    // adjusting. A table without a key has 0 in all its columns and adds no row.
    if (!hasPkIndex)  // an INTEGER PRIMARY KEY has no index of its own
      ForEachRow(db_, "SELECT name, pk FROM pragma_table_info(?1) WHERE pk > 0 ORDER BY pk", table,
                 [&](sqlite3_stmt* s) {
                   AddIndexRow(t, wtable, u"PrimaryKey", true, true, sqlite3_column_int(s, 1), TextAt(s, 0));
                 });
  }
  return t;
}

void ConfigureSqlite() {
  [[maybe_unused]] static const bool configured = [] {
    // Takes effect only before SQLite is initialized, hence the call ahead of the first open. The
    // static runs it once, even when threads open connections together. It turns off SQLite's
    // memory statistics.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
}

std::unique_ptr<Engine> OpenSqliteEngine(const std::string& path, bool create, bool jetSql, bool readOnly) {
  ConfigureSqlite();
  sqlite3* db = nullptr;
  // A connection is used by one thread at a time, so SQLite's own locking is not needed.
  int flags = SQLITE_OPEN_NOMUTEX |
              (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0));
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle, which carries the message and must be closed; it
    // is null when there was no memory for it. The message is converted before the close.
    WideString message = Utf8ToWide(db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    RaiseAdoError(u"Could not open the database " + Utf8ToWide(path) + u": " + message);
  }
  // Keeps result codes to the primary ones, which comparisons such as the one with SQLITE_AUTH
  // rely on.
  sqlite3_extended_result_codes(db, 0);
  // The folder of the database file, resolved as SQLite resolved it.
  std::string folder;
  if (const char* file = sqlite3_db_filename(db, "main"); file && *file) {
    folder = file;
    // "/data/app.db" gives "/data"; for "/app.db" the minimum length of 1 keeps "/" instead of an
    // empty name, which would forbid every file.
    folder = folder.substr(0, std::max<size_t>(folder.rfind('/'), 1));
  }
  // The engine takes over the connection and closes it in its destructor.
  return std::make_unique<SqliteEngine>(db, jetSql, folder);
}

}  // namespace ado

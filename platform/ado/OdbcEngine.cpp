// ODBC through unixODBC: DSN=, Driver= and MSDASQL connection strings.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstring>

#include "platform/ado/Engine.h"

namespace ado {

namespace {

// Copied unit by unit because SQLWCHAR and char16_t are distinct types.
WideString FromSqlW(const SQLWCHAR* p, size_t units) {
  WideString s(units, u'\0');
  for (size_t i = 0; i < units; ++i) s[i] = char16_t(p[i]);
  return s;
}

// The diagnostic records of a handle, one message per line.
WideString Diagnostics(SQLSMALLINT type, SQLHANDLE h) {
  WideString out;
  // Diagnostic records are numbered from 1, and the loop ends at the first number that has none.
  // The fallback text below means an error raised from here has a message.
  for (SQLSMALLINT rec = 1;; ++rec) {
    SQLCHAR state[6] = {}, text[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, rec, state, &native, text, sizeof text, &len))) break;
    if (!out.empty()) out += u"\r\n";
    out += Utf8ToWide(reinterpret_cast<char*>(text));
  }
  return out.empty() ? WideString(u"ODBC call failed") : out;
}

// SQL_NO_DATA passes without an error, so a caller that must tell it from success has to test for
// it first. Success with information also passes.
void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE h) {
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) RaiseAdoError(Diagnostics(type, h));
}

// The constructor prepares the statement, Bind only stores values, and Execute hands them to the
// driver and moves to the first result with columns. Fetch then reads that result and NextResult
// looks for another. The stored values survive a run, so the statement can be executed again after
// changing only some of them.
class OdbcStatement : public Statement {
 public:
  OdbcStatement(SQLHDBC dbc, const WideString& sql, int timeoutSeconds) {
    // No statement handle exists yet if this fails, so the error is read from the connection.
    Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt_), SQL_HANDLE_DBC, dbc);
    // Zero or less leaves the driver's own timeout in place. The result is not checked, so a
    // driver without timeouts can still be used.
    if (timeoutSeconds > 0)
      SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(timeoutSeconds)), 0);
    std::string text = WideToUtf8(sql);
    Check(SQLPrepare(stmt_, reinterpret_cast<SQLCHAR*>(text.data()), SQLINTEGER(text.size())), SQL_HANDLE_STMT, stmt_);
    SQLSMALLINT n = 0;
    Check(SQLNumParams(stmt_, &n), SQL_HANDLE_STMT, stmt_);
    values_.resize(n);
    // adEmpty means no declared type, and BindAll then goes by the kind of the value itself.
    types_.resize(n, adEmpty);
  }
  ~OdbcStatement() override { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }

  int ParamCount() const override { return int(values_.size()); }
  // The index counts from 0, while ODBC numbers parameters from 1; BindAll adds the one.
  void Bind(int index, const Variant& value, int adoType) override {
    if (index < 0 || size_t(index) >= values_.size()) RaiseAdoError(u"Parameter index out of range");
    values_[index] = value;
    types_[index] = adoType;
  }

  bool Execute() override {
    // Closes the cursor of an earlier run, since ODBC refuses to execute while one is open. The
    // prepared statement is kept.
    SQLFreeStmt(stmt_, SQL_CLOSE);
    BindAll();
    SQLRETURN rc = SQLExecute(stmt_);
    // ODBC returns SQL_NO_DATA for an UPDATE or DELETE that matched no row, which is not an error.
    if (rc != SQL_NO_DATA) Check(rc, SQL_HANDLE_STMT, stmt_);
    // Cleared before Settle, which adds to it.
    changes_ = 0;
    return Settle();
  }

  // The row count is not cleared here, so it keeps adding up over all results of one execution.
  bool NextResult() override {
    SQLRETURN rc = SQLMoreResults(stmt_);
    if (rc == SQL_NO_DATA) return false;
    Check(rc, SQL_HANDLE_STMT, stmt_);
    return Settle();
  }

  const std::vector<ColumnInfo>& Columns() const override { return columns_; }

  // The array must have room for one value per entry in Columns. Cells are read from left to
  // right, because many drivers allow SQLGetData only in that order.
  bool Fetch(Variant* row) override {
    SQLRETURN rc = SQLFetch(stmt_);
    if (rc == SQL_NO_DATA) return false;
    Check(rc, SQL_HANDLE_STMT, stmt_);
    for (size_t i = 0; i < columns_.size(); ++i) row[i] = Cell(SQLUSMALLINT(i + 1), columns_[i].Type.Type);
    return true;
  }

  int64_t RowsAffected() const override { return changes_; }

 private:
  // Skips results without columns (counting their rows); true on one with columns.
  bool Settle() {
    // For an UPDATE followed by a SELECT, the first pass finds no columns, adds the updated rows
    // and moves on, and the second describes the SELECT and returns true. When no result has
    // columns it ends with false.
    for (;;) {
      SQLSMALLINT cols = 0;
      Check(SQLNumResultCols(stmt_, &cols), SQL_HANDLE_STMT, stmt_);
      if (cols > 0) {
        Describe(cols);
        return true;
      }
      SQLLEN count = 0;
      // Drivers report -1 when the count is unknown, and that must not be subtracted.
      if (SQL_SUCCEEDED(SQLRowCount(stmt_, &count)) && count > 0) changes_ += count;
      SQLRETURN rc = SQLMoreResults(stmt_);
      if (rc == SQL_NO_DATA) return false;
      Check(rc, SQL_HANDLE_STMT, stmt_);
    }
  }

  void Describe(SQLSMALLINT cols) {
    columns_.resize(cols);
    for (SQLSMALLINT i = 0; i < cols; ++i) {
      SQLCHAR name[512] = {};
      SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      Check(SQLDescribeCol(stmt_, SQLUSMALLINT(i + 1), name, sizeof name, &nameLen, &type, &size, &digits, &nullable),
            SQL_HANDLE_STMT, stmt_);
      columns_[i].Name = Utf8ToWide(reinterpret_cast<char*>(name));
      // This type also decides which C type Cell asks the driver for.
      columns_[i].Type = TypeFromOdbc(type, int64_t(size), digits);
    }
  }

  Variant Cell(SQLUSMALLINT i, int adoType) {
    // The driver converts to the C type requested here. A null shows only in the indicator, so
    // that is tested before the value is used.
    SQLLEN ind = 0;
    if (IsIntegerType(adoType) || adoType == adBoolean) {
      SQLBIGINT v = 0;
      Check(SQLGetData(stmt_, i, SQL_C_SBIGINT, &v, 0, &ind), SQL_HANDLE_STMT, stmt_);
      if (ind == SQL_NULL_DATA) return Variant::Null();
      if (adoType == adBoolean) return Variant(v != 0);
      // Both types fit in 32 bits. Other integer types keep all 64.
      if (adoType == adInteger || adoType == adSmallInt) return Variant(int32_t(v));
      return Variant(int64_t(v));
    }
    if (adoType == adDouble || adoType == adSingle || adoType == adCurrency || adoType == adNumeric) {
      double d = 0;
      Check(SQLGetData(stmt_, i, SQL_C_DOUBLE, &d, 0, &ind), SQL_HANDLE_STMT, stmt_);
      if (ind == SQL_NULL_DATA) return Variant::Null();
      if (adoType == adCurrency) return Variant(Currency::FromDouble(d));
      return Variant(d);
    }
    if (IsDateType(adoType)) {
      SQL_TIMESTAMP_STRUCT ts{};
      Check(SQLGetData(stmt_, i, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind), SQL_HANDLE_STMT, stmt_);
      if (ind == SQL_NULL_DATA) return Variant::Null();
      TDateTime date = 0, time = 0;
      TryEncodeDate(ts.year, ts.month, ts.day, date);
      // ODBC counts the fraction in nanoseconds, so 123,000,000 becomes 123 milliseconds.
      TryEncodeTime(ts.hour, ts.minute, ts.second, int(ts.fraction / 1000000), time);
      return Variant::FromDate(ComposeDateTime(date, time));
    }
    if (IsBinaryType(adoType)) {
      std::vector<uint8_t> bytes;
      uint8_t buf[4096];
      for (;;) {
        SQLRETURN rc = SQLGetData(stmt_, i, SQL_C_BINARY, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA) break;
        Check(rc, SQL_HANDLE_STMT, stmt_);
        if (ind == SQL_NULL_DATA) return Variant::Null();
        // The indicator gives the bytes that were left before this call. A value of 10,000 bytes
        // reports 10000, 5904 and 1808, which yields pieces of 4096, 4096 and 1808. When the total
        // is unknown, a full buffer is assumed.
        size_t got = (ind == SQL_NO_TOTAL || size_t(ind) > sizeof buf) ? sizeof buf : size_t(ind);
        bytes.insert(bytes.end(), buf, buf + got);
        if (rc == SQL_SUCCESS) break;
      }
      // An empty value gives the bounds 0 to -1, an array without elements.
      Variant v = VarArrayCreate(0, int(bytes.size()) - 1, varByte);
      for (size_t k = 0; k < bytes.size(); ++k) v[int(k)] = Variant(bytes[k]);
      return v;
    }
    WideString text;
    SQLWCHAR buf[2048];
    for (;;) {
      SQLRETURN rc = SQLGetData(stmt_, i, SQL_C_WCHAR, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      Check(rc, SQL_HANDLE_STMT, stmt_);
      if (ind == SQL_NULL_DATA) return Variant::Null();
      // A full buffer holds one unit less than its size, because the driver ends each piece with a
      // zero. With two-byte units, 3000 characters arrive as 2047 and then 953. The test is >=
      // because the indicator does not count that zero.
      size_t units = (ind == SQL_NO_TOTAL || size_t(ind) >= sizeof buf) ? sizeof buf / sizeof(SQLWCHAR) - 1
                                                                        : size_t(ind) / sizeof(SQLWCHAR);
      text += FromSqlW(buf, units);
      if (rc == SQL_SUCCESS) break;
    }
    return Variant(std::move(text));
  }

  // Storage for one parameter. SQLBindParameter keeps only addresses, and the driver reads through
  // them during SQLExecute.
  struct Buffer {
    SQLBIGINT i = 0;
    double d = 0;
    SQL_TIMESTAMP_STRUCT ts{};
    std::vector<SQLWCHAR> w;
    std::vector<uint8_t> bytes;
    SQLLEN ind = 0;
  };

  void BindAll() {
    // Created at full size before any binding, because growing the vector later would move buffers
    // whose addresses ODBC already holds.
    buffers_.assign(values_.size(), Buffer());
    for (size_t k = 0; k < values_.size(); ++k) {
      const Variant& v = values_[k];
      const int t = types_[k];
      Buffer& b = buffers_[k];
      SQLUSMALLINT n = SQLUSMALLINT(k + 1);
      SQLRETURN rc;
      // The mask strips flags such as the array bit and leaves the plain kind.
      const TVarType kind = v.Type() & varTypeMask;
      // Nulls come first, as no conversion below applies to them. They are sent as text whatever
      // the declared type.
      if (v.IsNull() || v.IsEmpty()) {
        b.ind = SQL_NULL_DATA;
        rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, nullptr, 0, &b.ind);
      } else if (IsIntegerType(t) || t == adBoolean ||
                 (t == adEmpty &&
                  (kind == varBoolean || kind == varInteger || kind == varInt64 || kind == varSmallint ||
                   kind == varByte || kind == varWord || kind == varLongWord || kind == varShortInt))) {
        // A Boolean value is sent as 1 or 0 even when the declared type is an integer.
        b.i = (t == adBoolean || kind == varBoolean) ? (v.ToBool() ? 1 : 0) : v.ToInt64();
        rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &b.i, 0, nullptr);
      } else if (t == adDouble || t == adSingle || t == adCurrency || t == adNumeric ||
                 (t == adEmpty && (kind == varDouble || kind == varSingle || kind == varCurrency))) {
        b.d = v.ToDouble();
        rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &b.d, 0, nullptr);
      } else if (IsDateType(t) || kind == varDate) {
        int y, m, d, h, mi, s, ms;
        TDateTime dt = v.ToDate();
        DecodeDate(dt, y, m, d);
        DecodeTime(dt, h, mi, s, ms);
        b.ts = {SQLSMALLINT(y),   SQLUSMALLINT(m), SQLUSMALLINT(d),           SQLUSMALLINT(h),
                SQLUSMALLINT(mi), SQLUSMALLINT(s), SQLUINTEGER(ms) * 1000000u};
        // "yyyy-mm-dd hh:mm:ss.fff" is 23 characters long with 3 decimals. The fraction goes back
        // to nanoseconds, so 250 ms is stored as 250,000,000.
        rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &b.ts,
                              sizeof b.ts, nullptr);
      } else if (IsBinaryType(t) || v.IsArray()) {
        for (int j = v.ArrayLowBound(1); j <= v.ArrayHighBound(1); ++j) b.bytes.push_back(uint8_t(v[j].ToInteger()));
        b.ind = SQLLEN(b.bytes.size());
        // The extra one keeps the column size above zero for an empty value, as drivers may reject
        // a size of zero.
        rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, b.bytes.size() + 1, 0,
                              b.bytes.data(), b.ind, &b.ind);
      } else {
        WideString s = VarToStr(v);
        b.w.assign(s.begin(), s.end());
        b.w.push_back(0);
        // The length is in bytes and leaves out the closing zero. With two-byte units, "abc" has a
        // length of 6 in a buffer of 8.
        b.ind = SQLLEN(s.size() * sizeof(SQLWCHAR));
        rc = SQLBindParameter(stmt_, n, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, s.size() + 1, 0, b.w.data(),
                              b.ind + SQLLEN(sizeof(SQLWCHAR)), &b.ind);
      }
      Check(rc, SQL_HANDLE_STMT, stmt_);
    }
  }

  SQLHSTMT stmt_ = nullptr;
  std::vector<Variant> values_;
  std::vector<int> types_;
  // Has to stay unchanged from BindAll until SQLExecute returns.
  std::vector<Buffer> buffers_;
  std::vector<ColumnInfo> columns_;
  int64_t changes_ = 0;
};

// Owns the environment and the connection. The statements it prepares use the connection handle
// without owning it, so they must be destroyed before the engine.
class OdbcEngine : public Engine {
 public:
  OdbcEngine(SQLHENV env, SQLHDBC dbc) : env_(env), dbc_(dbc) {}
  ~OdbcEngine() override {
    // ODBC requires this order: disconnect, free the connection, then free the environment.
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  std::unique_ptr<Statement> Prepare(const WideString& sql, int timeoutSeconds) override {
    return std::make_unique<OdbcStatement>(dbc_, sql, timeoutSeconds);
  }

  void Begin(int isolation) override {
    // A value between two known levels takes the lower one, and anything below read committed
    // becomes read uncommitted.
    SQLULEN level = isolation >= adXactSerializable     ? SQL_TXN_SERIALIZABLE
                    : isolation >= adXactRepeatableRead ? SQL_TXN_REPEATABLE_READ
                    : isolation >= adXactReadCommitted  ? SQL_TXN_READ_COMMITTED
                                                        : SQL_TXN_READ_UNCOMMITTED;
    SQLSetConnectAttr(dbc_, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(level), 0);  // a hint only
    // ODBC has no call that starts a transaction. With autocommit off, the next statement opens
    // one, and End closes it.
    Check(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
          SQL_HANDLE_DBC, dbc_);
  }
  void Commit() override { End(SQL_COMMIT); }
  // Two markers give "{call name(?,?)}" and none gives "{call name}", the escape form each driver
  // translates into its own syntax.
  WideString ProcedureCall(const WideString& name, int markers) const override {
    WideString call = u"{call " + name;
    for (int i = 0; i < markers; ++i) call += i ? u",?" : u"(?";
    return call + (markers ? u")}" : u"}");
  }
  void Rollback() override { End(SQL_ROLLBACK); }

  RowTable Tables() override {
    RowTable t = TablesTable();
    Catalog([&](SQLHSTMT s) { return SQLTables(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0); },
            [&](const std::vector<WideString>& r) { AddTableRow(t, r[1], r[2], r[3]); });
    return t;
  }
  RowTable Procedures() override {
    RowTable t = ProceduresTable();
    Catalog([&](SQLHSTMT s) { return SQLProcedures(s, nullptr, 0, nullptr, 0, nullptr, 0); },
            [&](const std::vector<WideString>& r) { AddProcedureRow(t, r[2], Variant::Null()); });
    return t;
  }
  RowTable Indexes(const WideString& tableName) override {
    RowTable t = IndexesTable();
    std::vector<WideString> tables;
    if (tableName.empty()) {
      RowTable all = Tables();
      // Without a name, only rows of type TABLE are asked for their indexes, which leaves out
      // views and system tables.
      for (auto& row : all.Rows)
        if (VarToStr(row[3]) == u"TABLE") tables.push_back(VarToStr(row[2]));
    } else {
      tables.push_back(tableName);
    }
    for (const WideString& table : tables) {
      std::string name = WideToUtf8(table);
      Catalog(
          [&](SQLHSTMT s) {
            return SQLStatistics(s, nullptr, 0, nullptr, 0, reinterpret_cast<SQLCHAR*>(name.data()),
                                 SQLSMALLINT(name.size()), SQL_INDEX_ALL, SQL_QUICK);
          },
          [&](const std::vector<WideString>& r) {
            // A null index name arrives from Catalog as an empty string.
            if (r.size() < 9 || r[5].empty()) return;  // the table's statistics row
            int64_t ordinal = 0;
            TryStrToInt64W(r[7], ordinal);
            // The column says whether duplicates are allowed, so "0" means unique. SQLStatistics
            // does not tell which index is the primary key, so that flag is passed as false.
            bool unique = r[3] == u"0";
            AddIndexRow(t, r[2], r[5], false, unique, int(ordinal), r[8]);
          });
    }
    return t;
  }

 private:
  void End(SQLSMALLINT how) {
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, how);
    // Autocommit is switched back on before the result is checked, so this is attempted after a
    // failed commit as well.
    SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    Check(rc, SQL_HANDLE_DBC, dbc_);
  }

  // Runs a catalog function and hands each row, every column as text, to f.
  template <typename Call, typename F>
  void Catalog(Call call, F f) {
    SQLHSTMT s = nullptr;
    Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &s), SQL_HANDLE_DBC, dbc_);
    // Frees the handle even when the call fails or f raises an error.
    struct Free {
      SQLHSTMT s;
      ~Free() { SQLFreeHandle(SQL_HANDLE_STMT, s); }
    } guard{s};
    Check(call(s), SQL_HANDLE_STMT, s);
    SQLSMALLINT cols = 0;
    SQLNumResultCols(s, &cols);
    // The same row is refilled for each record, so f must copy what it wants to keep.
    std::vector<WideString> row(cols);
    while (SQL_SUCCEEDED(SQLFetch(s))) {
      for (SQLSMALLINT c = 0; c < cols; ++c) {
        // Text beyond 1023 bytes is cut, and nulls become empty strings, so f cannot tell the two
        // kinds of empty apart.
        SQLCHAR buf[1024] = {};
        SQLLEN ind = 0;
        SQLGetData(s, SQLUSMALLINT(c + 1), SQL_C_CHAR, buf, sizeof buf, &ind);
        row[c] = ind == SQL_NULL_DATA ? WideString() : Utf8ToWide(reinterpret_cast<char*>(buf));
      }
      f(row);
    }
  }

  SQLHENV env_;
  SQLHDBC dbc_;
};

}  // namespace

std::unique_ptr<Engine> OpenOdbcEngine(const WideString& connectionString) {
  SQLHENV env = nullptr;
  SQLHDBC dbc = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) RaiseAdoError(u"ODBC is not available");
  // The version must be set before a connection can be allocated from the environment.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    RaiseAdoError(u"ODBC is not available");
  }
  std::string text = WideToUtf8(connectionString);
  SQLCHAR out[1024];
  SQLSMALLINT outLen = 0;
  // SQL_DRIVER_NOPROMPT keeps the driver from opening a dialog, so an incomplete connection string
  // fails here.
  SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQLSMALLINT(text.size()), out,
                                  sizeof out, &outLen, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    // The message is read before the handles are freed, because it is stored with the connection.
    WideString message = Diagnostics(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    RaiseAdoError(message);
  }
  // The engine takes over both handles and releases them in its destructor.
  return std::make_unique<OdbcEngine>(env, dbc);
}

}  // namespace ado

// The MySQL driver against the MariaDB server that scripts/test starts
// (TAVRIK_MYSQL_*). Both paths run every case: the prepared path the server
// version chooses, and the text path of the old servers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "MySQLTestUtil.h"
#include "data_access/DacMySQL.h"
#include "platform/win/Exceptions.h"
#include "platform/win/WideStrings.h"
#include "tests/common/Missing.h"

namespace {

// An unset variable and an empty one both come back as empty text, which the tests take to mean
// that no server is configured.
WideString Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? Utf8ToWide(v) : WideString();
}

// Builds comma text with the values unquoted, so a comma in one of the variables would start a new
// item.
WideString ServerParams() {
  return u"Host=" + Env("TAVRIK_MYSQL_HOST") + u",Port=" + Env("TAVRIK_MYSQL_PORT") + u",Database=" +
         Env("TAVRIK_MYSQL_DB") + u",User=" + Env("TAVRIK_MYSQL_USER") + u",Password=" + Env("TAVRIK_MYSQL_PASSWORD");
}

// Gathers what quoting and encoding can break: a single quote, a backslash, double quotes, and
// characters of two, three and four UTF-8 bytes. The last needs a utf8mb4 column and is a
// surrogate pair in UTF-16.
const char16_t kUnicode[] = u"O'Brien \\ \"q\" \u00E9\u20AC\U0001F600";

}  // namespace

// Gives each test an open connection and a table name of its own. The bool parameter picks the
// path: true for prepared statements, false for the text path.
class MySQLServer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (Env("TAVRIK_MYSQL_HOST").empty())
      TAVRIK_MISSING() << "TAVRIK_MYSQL_* not set: no MariaDB server for the MySQL driver tests";
    db_ = Connect();
    // In a parameterized suite the name holds a slash, as in Explain/Prepared, which an unquoted
    // SQL name cannot contain; the table becomes t_Explain_Prepared. The server limits table names
    // to 64 characters, so keep test names well below that.
    table_ = u"t_" + Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (char16_t& c : table_)
      if (c == u'/') c = u'_';
    // Clears what an aborted earlier run may have left behind, since the tests create the table
    // without IF NOT EXISTS.
    Exec(u"DROP TABLE IF EXISTS " + table_);
  }
  void TearDown() override {
    // db_ is empty when SetUp ended before connecting. Otherwise the drop needs an open
    // connection, so a test that closes db_ has to open it again before it ends.
    if (db_) {
      Exec(u"DROP TABLE IF EXISTS " + table_);
      db_->Close();
    }
  }

  TComPtr<TDacMySQLDatabase> Connect() {
    TComPtr<TDacMySQLDatabase> db(new TDacMySQLDatabase());
    db->SetParams(ServerParams());
    db->Open();
    return db;
  }
  bool Prepared() const { return GetParam(); }
  // Tests get their queries here so that the same body covers both paths. Without db the query
  // runs on the fixture's own connection.
  TComPtr<TDacMySQLQuery> Query(const WideString& sql, TDacMySQLDatabase* db = nullptr) {
    TComPtr<TDacMySQLQuery> q(new TDacMySQLQuery());
    q->SetDatabase(db ? db : db_.get());
    if (!Prepared()) q->Use323Routines();
    q->SetSQL(sql);
    return q;
  }
  // Takes the text path in both runs, so that tables and rows are set up the same way whichever
  // path is under test.
  void Exec(const WideString& sql) {
    TComPtr<TDacMySQLQuery> q(new TDacMySQLQuery());
    q->SetDatabase(db_.get());
    q->Use323Routines();
    q->SetSQL(sql);
    q->ExecSQL();
  }
  // The first column of the first row of a statement.
  WideString Scalar(const WideString& sql, TDacMySQLDatabase* db = nullptr) {
    auto q = Query(sql, db);
    q->Open();
    // The mark tells a missing row from a NULL or an empty value, which would read as empty text.
    return q->Eof() ? WideString(u"(eof)") : q->GetFieldNoAsString(0);
  }
  // Opens the query itself and leaves it open at its end; closing it is up to the caller.
  int CountRows(TDacMySQLQuery* q) {
    int n = 0;
    for (q->Open(); !q->Eof(); q->Next()) ++n;
    return n;
  }
  WideString T(const char16_t* sql) { return StringReplaceW(sql, u"{T}", table_); }

  TComPtr<TDacMySQLDatabase> db_;
  WideString table_;
};

// These names become the ending of the test names, and through SetUp of the table names, so they
// have to stay usable in an identifier.
INSTANTIATE_TEST_SUITE_P(Paths, MySQLServer, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Prepared" : "Text"; });

TEST_P(MySQLServer, RoutingOfTheRealServer) {
  EXPECT_TRUE(db_->UsesTransactionRoutines41()) << WideToUtf8(db_->ServerVersion());
  // Built by hand because Query() would switch to the text path in the Text run, and this test
  // asks what the server version alone chooses.
  TComPtr<TDacMySQLQuery> q(new TDacMySQLQuery());
  q->SetDatabase(db_.get());
  EXPECT_TRUE(q->UsesPreparedRoutines());
}

TEST_P(MySQLServer, EveryTypeRoundTrips) {
  Exec(
      T(u"CREATE TABLE {T} (id INT PRIMARY KEY, i INT, u INT UNSIGNED, b BIGINT, t TINYINT, "
        u"s SMALLINT, m MEDIUMINT, y YEAR, f DOUBLE, fl FLOAT, d DECIMAL(10,2), v VARCHAR(20), "
        u"c CHAR(10), tx TEXT, bl BLOB, dt DATETIME, da DATE, tm TIME, ts TIMESTAMP NULL, "
        u"e ENUM('a','b'), ub BIGINT UNSIGNED) CHARACTER SET utf8mb4"));
  auto ins =
      Query(T(u"INSERT INTO {T} (id, i, b, f, d, v, dt, bl, u, t, s, m, y, fl, c, tx, da, tm, "
              u"ts, e, ub) VALUES (:id, :i, :b, :f, :d, :v, :dt, :bl, 4294967295, -5, -300, "
              u"-70000, 2024, 0.5, 'abc', 'long text', '2005-03-01', '10:20:30', "
              u"'2005-03-01 00:00:00', 'b', 18446744073709551615)"));
  // The values are chosen to show a loss: 9007199254740993 is 2^53 + 1, which a double would round
  // to ...992, and 3,5 has a decimal comma. The blob begins with a zero character, so its length
  // of 4 is given explicitly.
  const struct {
    const char16_t* Name;
    const char16_t* Type;
    WideString Value;
  } params[] = {{u"id", u"INTEGER", u"1"},
                {u"i", u"INTEGER", u"-42"},
                {u"b", u"INT64", u"9007199254740993"},
                {u"f", u"FLOAT", u"3,5"},
                {u"d", u"MONEY", u"12.34"},
                {u"v", u"VARCHAR(20)", kUnicode},
                {u"dt", u"DATE", u"01/03/2005 10:20:30"},
                {u"bl", u"BLOB", WideString(u"\u0000\u00FFA\u20AC", 4)}};
  ins->Prepare();
  for (const auto& p : params) {
    // The type goes first because the text path converts a DATE value by the type known when the
    // value is stored, as EscapingAndLiterals shows.
    ins->SetParamType(p.Name, p.Type);
    ins->SetParamAsString(p.Name, p.Value);
  }
  ins->ExecSQL();

  auto q = Query(T(u"SELECT * FROM {T}"));
  q->Prepare();
  q->Open();
  ASSERT_FALSE(q->Eof());
  // One row per column in table order, with a reading for each path. They part on fractions: the
  // prepared path writes 3,5, the text path passes on the server's 3.5, and DECIMAL is typed MONEY
  // on one and FLOAT on the other. Times come without seconds when there is no date, and a
  // midnight time is left out.
  const struct {
    const char16_t* Column;
    const char16_t* Type;
    WideString Prepared, Text;
  } expected[] = {
      {u"id", u"INTEGER", u"1", u"1"},
      {u"i", u"INTEGER", u"-42", u"-42"},
      {u"u", u"INTEGER", u"4294967295", u"4294967295"},
      {u"b", u"INT64", u"9007199254740993", u"9007199254740993"},
      {u"t", u"INTEGER", u"-5", u"-5"},
      {u"s", u"INTEGER", u"-300", u"-300"},
      {u"m", u"INTEGER", u"-70000", u"-70000"},
      {u"y", u"INTEGER", u"2024", u"2024"},
      {u"f", u"FLOAT", u"3,5", u"3.5"},
      {u"fl", u"FLOAT", u"0,5", u"0.5"},
      {u"d", Prepared() ? u"MONEY" : u"FLOAT", u"12.34", u"12.34"},
      {u"v", u"VARCHAR(20)", kUnicode, kUnicode},
      {u"c", u"VARCHAR(10)", u"abc", u"abc"},
      {u"tx", u"BLOB", u"long text", u"long text"},
      {u"bl", u"BLOB", WideString(u"\u0000\u00FFA\u20AC", 4), WideString(u"\u0000\u00FFA\u20AC", 4)},
      {u"dt", u"DATE", u"01/03/2005 10:20:30", u"01/03/2005 10:20:30"},
      {u"da", u"DATE", u"01/03/2005", u"01/03/2005"},
      {u"tm", u"DATE", u"10:20", u"10:20"},
      {u"ts", u"DATE", u"01/03/2005", u"01/03/2005"},
      {u"e", u"VARCHAR(1)", u"b", u"b"},
      {u"ub", u"INT64", u"18446744073709551615", u"18446744073709551615"},
  };
  // The loop looks columns up by position, so a column added to the table needs its row at the
  // same place in expected.
  EXPECT_EQ(q->FieldCount(), int32_t(std::size(expected)));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    EXPECT_EQ(q->GetFieldName(int32_t(i)), e.Column);
    EXPECT_EQ(q->GetFieldType(e.Column), e.Type) << WideToUtf8(e.Column);
    EXPECT_EQ(q->GetFieldAsString(e.Column), Prepared() ? e.Prepared : e.Text) << WideToUtf8(e.Column);
  }
  q->Next();
  EXPECT_TRUE(q->Eof());
  // Past the last row a number reads as 0 on the prepared path and as empty text on the text path,
  // the same as a NULL number does.
  EXPECT_EQ(q->GetFieldAsString(u"i"), Prepared() ? u"0" : u"");
  EXPECT_EQ(q->GetFieldName(3), u"b");  // names stay readable at the end
  EXPECT_EQ(MessageOf([&] { q->GetFieldName(99); }), u"List index out of bounds (99)");
  q->Close();
  EXPECT_FALSE(q->GetActive());
}

TEST_P(MySQLServer, NumberParametersKeepTheirValues) {
  auto q = Query(u"SELECT CAST(:f AS DOUBLE)");
  q->SetParamType(u"f", u"FLOAT");
  // One query runs three times with new values, and Close comes before the next Open. A comma and
  // a point are both taken as the decimal mark.
  for (const char16_t* value : {u"3,5", u"3.5", u"-2.5E3"}) {
    q->SetParamAsString(u"f", value);
    q->Open();
    ASSERT_FALSE(q->Eof()) << WideToUtf8(value);
    // -2.5E3 is -2500 and has no decimal mark, so both paths read it alike; the other two values
    // are 3.5, which they write differently.
    const bool negative = value[0] == u'-';
    EXPECT_EQ(q->GetFieldNoAsString(0), negative     ? WideString(u"-2500")
                                        : Prepared() ? WideString(u"3,5")
                                                     : WideString(u"3.5"))
        << WideToUtf8(value);
    q->Close();
  }
  // An INTEGER beyond 32 bits stays whole.
  auto i = Query(u"SELECT CAST(:i AS UNSIGNED) + 0");
  i->SetParamType(u"i", u"INTEGER");
  // This is 2^32 - 1, above the signed 32-bit limit of 2147483647; cut to 32 bits it would turn
  // into -1.
  i->SetParamAsString(u"i", u"4294967295");
  i->Open();
  ASSERT_FALSE(i->Eof());
  EXPECT_EQ(i->GetFieldNoAsString(0), u"4294967295");
  i->Close();
  // MONEY keeps its cents written either way; other texts go as they are.
  auto m = Query(u"SELECT CAST(:m AS DECIMAL(10,2))");
  m->SetParamType(u"m", u"MONEY");
  // The cast to two decimals explains the results: -12.5 is filled up to -12.50, and the server
  // turns the text abc into 0.00.
  for (const auto& [value, read] :
       {std::pair<const char16_t*, const char16_t*>{u"12,34", u"12.34"}, {u"-12.5", u"-12.50"}, {u"abc", u"0.00"}}) {
    m->SetParamAsString(u"m", value);
    m->Open();
    ASSERT_FALSE(m->Eof()) << WideToUtf8(value);
    EXPECT_EQ(m->GetFieldNoAsString(0), read) << WideToUtf8(value);
    m->Close();
  }
}

TEST_P(MySQLServer, NullsAndZeroDates) {
  Exec(
      T(u"CREATE TABLE {T} (id INT PRIMARY KEY, i INT, f DOUBLE, v VARCHAR(5), d DECIMAL(5,1), "
        u"dt DATETIME, da DATE)"));
  Exec(T(u"INSERT INTO {T} (id) VALUES (1)"));
  auto q = Query(T(u"SELECT i, f, v, d, dt, da FROM {T}"));
  q->Open();
  ASSERT_FALSE(q->Eof());
  // Just INT and DOUBLE differ between the paths. The loop below covers columns 2 to 5, where a
  // NULL is empty text on both, including the DECIMAL at index 3.
  const WideString numberNull = Prepared() ? u"0" : u"";
  EXPECT_EQ(q->GetFieldNoAsString(0), numberNull);
  EXPECT_EQ(q->GetFieldNoAsString(1), numberNull);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(q->GetFieldNoAsString(i), u"") << i;
  q->Close();

  // A mode such as NO_ZERO_DATE can make the server refuse the zero dates inserted next. SESSION
  // keeps the change to this test's connection.
  Exec(u"SET SESSION sql_mode = ''");
  Exec(T(u"INSERT INTO {T} (id, dt, da) VALUES (2, '0000-00-00 00:00:00', '0000-00-00')"));
  auto z = Query(T(u"SELECT dt, da FROM {T} WHERE id = 2"));
  z->Open();
  ASSERT_FALSE(z->Eof());
  if (Prepared()) {
    EXPECT_EQ(MessageOf([&] { z->GetFieldNoAsString(0); }), u"Invalid argument to date encode");
    EXPECT_EQ(MessageOf([&] { z->GetFieldNoAsString(1); }), u"Invalid argument to date encode");
  } else {
    // The text path reads the unusable date as zero, which is this day in the platform's date
    // type, while the prepared path raises.
    EXPECT_EQ(z->GetFieldNoAsString(0), u"30/12/1899");
    EXPECT_EQ(z->GetFieldNoAsString(1), u"30/12/1899");
  }
  // Times outside one day have no time-of-day value: never shown as another time.
  auto t = Query(u"SELECT CAST('-01:00:00' AS TIME), CAST('30:00:00' AS TIME)");
  t->Open();
  ASSERT_FALSE(t->Eof());
  for (int i = 0; i < 2; ++i) {
    if (Prepared()) EXPECT_EQ(MessageOf([&] { t->GetFieldNoAsString(i); }), u"Invalid argument to time encode") << i;
    else EXPECT_EQ(t->GetFieldNoAsString(i), u"00:00") << i;  // the text path reads them as 0
  }
}

TEST_P(MySQLServer, AnEmptyDateParameterIsStoredAsNull) {
  Exec(T(u"CREATE TABLE {T} (id INT PRIMARY KEY, dt DATETIME NULL)"));
  int id = 0;
  // A single blank has to be treated like the empty text. The third value shows that a real date
  // still arrives, read with the day first: 01/03/2005 is the first of March.
  for (const char16_t* value : {u"", u" ", u"01/03/2005"}) {
    auto q = Query(T(u"INSERT INTO {T} (id, dt) VALUES (:id, :dt)"));
    q->SetParamType(u"id", u"INTEGER");
    q->SetParamType(u"dt", u"DATE");
    q->SetParamAsString(u"id", IntToStrW(++id));
    q->SetParamAsString(u"dt", value);
    q->ExecSQL();
  }
  // COALESCE makes the NULLs visible: CONCAT with a NULL gives NULL, and GROUP_CONCAT would then
  // leave the row out. Ordering by id makes the joined text comparable.
  EXPECT_EQ(Scalar(T(u"SELECT GROUP_CONCAT(CONCAT(id, ':', COALESCE(dt, 'null')) ORDER BY id) FROM {T}")),
            u"1:null,2:null,3:2005-03-01 00:00:00");
}

TEST_P(MySQLServer, StreamedAndStoredResults) {
  Exec(T(u"CREATE TABLE {T} (id INT PRIMARY KEY, v VARCHAR(10))"));
  WideString values;
  // Builds one insert for all rows, (1, 'x'),(2, 'x') and so on, with a comma before each but the
  // first.
  for (int i = 1; i <= 50; ++i) values += WideString(i > 1 ? u"," : u"") + u"(" + IntToStrW(i) + u", 'x')";
  Exec(T(u"INSERT INTO {T} VALUES ") + values);
  for (const char16_t* location : {u"", u"useserver"}) {
    auto q = Query(T(u"SELECT id FROM {T} ORDER BY id"));
    if (*location) q->SetParamType(u"CursorLocation", location);
    // CountRows leaves the query open at its end, so the count that follows runs while this result
    // has not been closed.
    EXPECT_EQ(CountRows(q.get()), 50) << WideToUtf8(location);
    // The connection serves the next statement after a streamed result.
    EXPECT_EQ(Scalar(T(u"SELECT COUNT(*) FROM {T}")), u"50");
  }
  // Released half-read, a streamed result leaves the connection usable.
  auto q = Query(T(u"SELECT id FROM {T} ORDER BY id"));
  q->SetParamType(u"CursorLocation", u"USESERVER");
  q->Open();
  q->Next();
  EXPECT_EQ(q->GetFieldNoAsString(0), u"2");
  // Rows from 3 on have not been read yet. The server accepts no new statement on a connection
  // until a streamed result is used up, so Close has to dispose of the rest.
  q->Close();
  EXPECT_EQ(Scalar(T(u"SELECT MAX(id) FROM {T}")), u"50");
}

TEST_P(MySQLServer, LongValuesAreReadWhole) {
  Exec(T(u"CREATE TABLE {T} (id INT PRIMARY KEY, tx LONGTEXT, bl LONGBLOB)"));
  // The different last character shows whether the end of the value arrives, which a check of
  // repeated letters alone could miss.
  WideString big(100000, u'a');
  big[99999] = u'z';
  auto ins = Query(T(u"INSERT INTO {T} VALUES (:id, :tx, :bl)"));
  ins->SetParamType(u"id", u"INTEGER");
  ins->SetParamType(u"bl", u"BLOB");
  // Row 2 is short and stands between two long ones: a buffer grown for row 1 must not leave old
  // characters in row 2, and must serve row 3 in full again.
  for (int id : {1, 2, 3}) {
    ins->SetParamAsString(u"id", IntToStrW(id));
    ins->SetParamAsString(u"tx", id == 2 ? WideString(u"short") : big);
    ins->SetParamAsString(u"bl", id == 2 ? WideString(u"\u00FF") : WideString(30000, u'\u00FE'));
    ins->ExecSQL();
  }
  auto q = Query(T(u"SELECT tx, bl FROM {T} ORDER BY id"));
  // The same query object is read with the default location and then with streaming, since a long
  // value may be fetched differently in the two.
  for (const char16_t* location : {u"", u"USESERVER"}) {
    q->SetParamType(u"CursorLocation", location);
    q->Open();
    EXPECT_EQ(q->GetFieldNoAsString(0), big);
    EXPECT_EQ(q->GetFieldNoAsString(1), WideString(30000, u'\u00FE'));
    q->Next();
    EXPECT_EQ(q->GetFieldNoAsString(0), u"short");
    EXPECT_EQ(q->GetFieldNoAsString(1), u"\u00FF");
    q->Next();
    EXPECT_EQ(q->GetFieldNoAsString(0), big);
    q->Next();
    EXPECT_TRUE(q->Eof());
    q->Close();
  }
}

TEST_P(MySQLServer, TransactionsAndRollback) {
  // InnoDB is named because an engine without transactions would keep the rolled back row.
  Exec(T(u"CREATE TABLE {T} (id INT PRIMARY KEY) ENGINE=InnoDB"));
  // A second connection sees just what has been committed, so it tells a finished transaction from
  // one still open on db_.
  TComPtr<TDacMySQLDatabase> other = Connect();
  auto ins = Query(T(u"INSERT INTO {T} VALUES (:id)"));
  ins->SetParamType(u"id", u"INTEGER");

  db_->StartTransaction();
  ins->SetParamAsString(u"id", u"1");
  ins->ExecSQL();
  db_->Rollback();
  EXPECT_EQ(Scalar(T(u"SELECT COUNT(*) FROM {T}")), u"0");

  // Two starts give level 2. The first Commit goes down to level 1 and sends nothing the other
  // connection can see; the second makes row 2 visible.
  db_->StartTransaction();
  db_->StartTransaction();
  ins->SetParamAsString(u"id", u"2");
  ins->ExecSQL();
  db_->Commit();
  EXPECT_EQ(Scalar(T(u"SELECT COUNT(*) FROM {T}"), other.get()), u"0");  // level 1: not yet
  db_->Commit();
  EXPECT_EQ(Scalar(T(u"SELECT COUNT(*) FROM {T}"), other.get()), u"1");

  // Autocommit is back on: a later write is not lost at close.
  EXPECT_EQ(Scalar(u"SELECT @@autocommit"), u"1");
  ins->SetParamAsString(u"id", u"3");
  ins->ExecSQL();
  db_->Close();
  // Rows 2 and 3 remain, as row 1 was rolled back. Had row 3 still been in an open transaction,
  // closing the connection would have lost it and the count would be 1.
  EXPECT_EQ(Scalar(T(u"SELECT COUNT(*) FROM {T}"), other.get()), u"2");
  // TearDown drops the table over db_, so the connection must be open again by the end.
  db_->Open();
  other->Close();
}

// The same query object is used on both sides of a reconnect. A statement prepared on the old
// connection is gone with it, so the query must set itself up anew when it is opened.
TEST_P(MySQLServer, QueriesFollowAReconnectedDatabase) {
  auto q = Query(u"SELECT 7");
  q->Open();
  EXPECT_EQ(q->GetFieldNoAsString(0), u"7");
  q->Close();
  db_->Close();
  // Looks for part of the message because other text may stand around it.
  EXPECT_EQ(MessageOf([&] { q->Open(); }).find(u"Database not connected") != WideString::npos, true);
  db_->Open();
  q->Open();
  EXPECT_EQ(q->GetFieldNoAsString(0), u"7");

  // A streamed result whose connection closed ends and is released safely.
  auto s = Query(u"SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3");
  s->SetParamType(u"CursorLocation", u"USESERVER");
  s->Open();
  // Closes the connection with two of the three rows still to come; the next step then has to
  // report the end instead of reading from the closed connection.
  db_->Close();
  s->Next();
  EXPECT_TRUE(s->Eof());
  s->Close();
  db_->Open();
}

TEST_P(MySQLServer, IndexesTablesAndFields) {
  Exec(
      T(u"CREATE TABLE {T} (id INT PRIMARY KEY, last VARCHAR(20), first VARCHAR(20), code CHAR(4), "
        u"price DECIMAL(8,2), note TEXT, INDEX ix_name (last, first), UNIQUE INDEX ux_code (code))"));
  TWideStrings indexes;
  indexes.SetCommaText(db_->GetIndexDefs(table_));
  EXPECT_EQ(indexes.Count(), 3);
  // Indexes are looked up by name, so their order in the list does not matter, but the columns
  // inside one must keep theirs: last comes before first, as declared.
  EXPECT_EQ(indexes.GetValue(u"PRIMARY"), u"CREATE UNIQUE INDEX PRIMARY ON " + table_ + u"(id)");
  EXPECT_EQ(indexes.GetValue(u"ix_name"), u"CREATE INDEX ix_name ON " + table_ + u"(last, first)");
  EXPECT_EQ(indexes.GetValue(u"ux_code"), u"CREATE UNIQUE INDEX ux_code ON " + table_ + u"(code)");
  EXPECT_EQ(db_->GetIndexDefs(u"no_such_table"), u"");
  // A name that closes its quoting and goes on with a second statement matches no table and gives
  // an empty list. The search for table_ below would fail had the DROP been carried out.
  EXPECT_EQ(db_->GetIndexDefs(u"x`; DROP TABLE " + table_), u"");

  TWideStrings tables;
  tables.SetCommaText(db_->GetTableNames());
  // The database may hold other tables, so the test looks for its own and does not compare the
  // whole list.
  EXPECT_GE(tables.IndexOf(table_), 0);

  db_->Close();  // GetFieldDefs connects first
  TWideStrings fields;
  fields.SetCommaText(db_->GetFieldDefs(table_));
  // The definitions do not pass through Query(), so DECIMAL is MONEY in both runs, although a text
  // path result types such a column FLOAT. The call also leaves db_ open for TearDown.
  EXPECT_EQ(fields.GetCommaText(),
            u"id=INTEGER,last=VARCHAR(20),first=VARCHAR(20),code=VARCHAR(4),"
            u"price=MONEY,note=BLOB");
}

TEST_P(MySQLServer, Explain) {
  Exec(T(u"CREATE TABLE {T} (id INT PRIMARY KEY)"));
  auto q = Query(T(u"EXPLAIN SELECT * FROM {T}"));
  q->Prepare();
  q->Open();
  // Position 8 fits MariaDB's plain EXPLAIN: id, select_type, table, type, possible_keys, key,
  // key_len, ref, rows. An added column before it would shift the index.
  EXPECT_EQ(q->GetFieldName(8), u"rows");
  EXPECT_FALSE(q->GetFieldType(u"rows").empty());
  EXPECT_FALSE(q->Eof());
  EXPECT_EQ(q->GetFieldAsString(u"table"), table_);
}

TEST_P(MySQLServer, PreparedStatementsReplaceTheirColumns) {
  auto q = Query(u"SELECT 1 AS a, 2 AS b");
  q->Prepare();
  // The new text has one column where the old one had two, so anything kept from the first Prepare
  // would show in the count or the names below.
  q->SetSQL(u"SELECT 3 AS c");
  q->Prepare();
  q->Open();
  EXPECT_EQ(q->FieldCount(), 1);
  EXPECT_EQ(q->GetFieldName(0), u"c");
  EXPECT_EQ(q->GetFieldAsString(u"c"), u"3");
  // A column name the result does not have reads as empty text, in contrast to a bad index, which
  // raises. Here it also shows that the old column a is gone.
  EXPECT_EQ(q->GetFieldAsString(u"a"), u"");
}

// ---- the text path's literals ---------------------------------------------

class MySQLTextPath : public MySQLServer {};
// A suite of its own with the single value false: its tests compare LastStatement(), the text with
// the values written in, which belongs to the text path.
INSTANTIATE_TEST_SUITE_P(Text, MySQLTextPath, ::testing::Values(false));

TEST_P(MySQLTextPath, EscapingAndLiterals) {
  // Question marks stand inside a literal and both kinds of comment, where they must stay as they
  // are; just :v and :n are replaced. The line break at the end closes the -- comment.
  auto q = Query(u"SELECT :v AS v, '?' AS q, :n AS n /* ? */ -- ?\n");
  q->SetParamType(u"v", u"VARCHAR(20)");
  q->SetParamType(u"n", u"FLOAT");
  q->SetParamAsString(u"v", u"O'Brien \\x");
  q->SetParamAsString(u"n", u"3,5");
  q->Open();
  EXPECT_EQ(q->LastStatement(), "SELECT 'O\\'Brien \\\\x' AS v, '?' AS q, 3.5 AS n /* ? */ -- ?\n");
  EXPECT_EQ(q->GetFieldAsString(u"v"), u"O'Brien \\x");
  EXPECT_EQ(q->GetFieldAsString(u"q"), u"?");
  EXPECT_EQ(q->GetFieldAsString(u"n"), u"3.5");

  const struct {
    const char16_t* Type;
    WideString Value;
    const char* Literal;
  } cases[] = {
      {u"VARCHAR(20)", u"", "''"},
      {u"MEMO", u"a\"b", "'a\\\"b'"},
      {u"INTEGER", u"42", "42"},
      {u"INTEGER", u"1 OR 1=1", "'1 OR 1=1'"},
      {u"MONEY", u"-2.5e3", "-2.5e3"},
      {u"BLOB", WideString(u"\u0000'\u00FF", 3), "_latin1 X'0027FF'"},
      {u"BLOB", u"\u0142", "_utf8mb4 X'C582'"},
      {u"DATE", u"01/03/2005", "'2005-03-01 00:00:00'"},
      {u"DATE", u"not a date", "'1899-12-30 00:00:00'"},
  };
  for (const auto& c : cases) {
    auto p = Query(u"SELECT :x");
    p->SetParamType(u"x", c.Type);
    p->SetParamAsString(u"x", c.Value);
    p->Open();
    EXPECT_EQ(p->LastStatement(), std::string("SELECT ") + c.Literal) << WideToUtf8(c.Value);
  }

  // A value stored before its parameter was typed DATE is quoted as text.
  auto late = Query(u"SELECT :x");
  late->SetParamAsString(u"x", u"2005-03-01");
  late->SetParamType(u"x", u"DATE");
  late->Open();
  EXPECT_EQ(late->LastStatement(), "SELECT '2005-03-01'");

  // A parameter never given a value fails instead of travelling as a blank.
  auto unset = Query(u"SELECT :a, :b");
  // Setting :b, the second parameter, leaves :a without a value, so the 0 in the expected message
  // is the index of :a.
  unset->SetParamAsString(u"b", u"1");
  EXPECT_EQ(MessageOf([&] { unset->Open(); }), u"List index out of bounds (0)");
}

TEST_P(MySQLTextPath, InjectionStaysALiteral) {
  Exec(T(u"CREATE TABLE {T} (id INT PRIMARY KEY, name VARCHAR(20))"));
  Exec(T(u"INSERT INTO {T} VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
  auto q = Query(T(u"SELECT COUNT(*) FROM {T} WHERE name = :n"));
  q->SetParamType(u"n", u"VARCHAR(20)");
  // Written into the statement without escaping, this value would make the condition true for the
  // three rows and the count 3. As one literal it equals no name, so the count is 0.
  q->SetParamAsString(u"n", u"x' OR '1'='1");
  q->Open();
  EXPECT_EQ(q->GetFieldNoAsString(0), u"0");
}

// ---- through the registry and the components ---------------------------------

#include "data_access/DacDatabase.h"
#include "data_access/DacDriver.h"
#include "data_access/DacQuery.h"
#include "platform/com/AutoObject.h"

TEST(MySQLDriver, RegisteredAsMySQL) {
  RegisterBuiltInDacDrivers();  // other tests of this program replace drivers
  // The lower-case name shows that a driver is found whatever the case of the middleware name.
  const DacDriverFactory* driver = FindDacDriver(u"mysql");
  ASSERT_NE(driver, nullptr);
  DacDatabaseRef db = driver->CreateDatabase();
  EXPECT_NE(dynamic_cast<TDacMySQLDatabase*>(db->GetDriverObject().get()), nullptr);
  // Late-bound callers reach the driver objects by name.
  EXPECT_FALSE(DispCall(db.get(), u"GetConnected").ToBool());
  DacQueryRef q = driver->CreateQuery();
  DispCall(q.get(), u"SetCommandType", {Variant(WideString(u"TEXT"))});
  EXPECT_EQ(q->GetCommandType(), u"TEXT");
}

TEST(MySQLDriver, ComponentsOverTheServer) {
  if (Env("TAVRIK_MYSQL_HOST").empty())
    TAVRIK_MISSING() << "TAVRIK_MYSQL_* not set: no MariaDB server for the MySQL driver tests";
  RegisterBuiltInDacDrivers();
  TDacDatabase db;
  db.SetName(u"db");
  db.SetMiddleware(u"MYSQL");
  TWideStrings params;
  params.SetCommaText(ServerParams());
  db.SetParams(params);
  db.Open();
  ASSERT_TRUE(db.Connected());
  // Declared after db, so it is destroyed before it, and its pointer to the database does not
  // outlive the object.
  TDacQuery q;
  q.SetName(u"q");
  q.SetDatabase(&db);
  // The ? inside the literal must not be taken for a parameter place, or the single value would no
  // longer match the number of places.
  q.SQL().SetText(u"SELECT :a AS a, 'x?' AS b");
  q.Prepare();
  q.SetParamAsString(u"a", u"h\u00E9llo");
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.GetFieldAsString(u"a"), u"h\u00E9llo");
  EXPECT_EQ(q.GetFieldAsString(u"b"), u"x?");
  q.Close();
  db.Close();
}
// A password and a database name outside Windows-1252 reach the server
// whole through the database component's hand-off to the driver.
TEST(MySQLDriver, ConnectionParametersKeepEveryCharacter) {
  if (Env("TAVRIK_MYSQL_HOST").empty())
    TAVRIK_MISSING() << "TAVRIK_MYSQL_* not set: no MariaDB server for the MySQL driver tests";
  RegisterBuiltInDacDrivers();
  // The password mixes characters that Windows-1252 lacks with the euro sign, which it has, and
  // contains blanks, so it also tests how the value is carried in the parameter list.
  const WideString password = u"has\u0142o \u0416\u0443\u043A \u20AC";
  const WideString dbName = u"\u0431\u0430\u0437\u0430_\u0142";
  TComPtr<TDacMySQLDatabase> admin(new TDacMySQLDatabase());
  admin->SetParams(ServerParams());
  admin->Open();
  // Leaves the path to the server version, unlike the fixture's Exec, since this test stands
  // outside the fixture and has no path parameter.
  const auto exec = [&](const WideString& sql) {
    TComPtr<TDacMySQLQuery> q(new TDacMySQLQuery());
    q->SetDatabase(admin.get());
    q->SetSQL(sql);
    q->ExecSQL();
  };
  // The configured user must be allowed to create users and databases. Dropping first clears what
  // an interrupted run left, because CREATE USER fails when the account exists.
  exec(u"DROP USER IF EXISTS 'tavrik_u16'@'127.0.0.1'");
  exec(u"CREATE USER 'tavrik_u16'@'127.0.0.1' IDENTIFIED BY '" + password + u"'");
  exec(u"DROP DATABASE IF EXISTS `" + dbName + u"`");
  exec(u"CREATE DATABASE `" + dbName + u"`");
  // Opens a connection of its own through the components for each call, so every login is tried
  // afresh with the given user, password and database.
  const auto scalar = [](const WideString& user, const WideString& pw, const WideString& database,
                         const WideString& sql) {
    TDacDatabase db;
    db.SetMiddleware(u"MYSQL");
    TWideStrings params;
    params.SetCommaText(ServerParams());
    // The changed values are set on the parsed list instead of being joined into the comma text,
    // where the blanks in the password could split it into several items.
    params.SetValue(u"User", user);
    params.SetValue(u"Password", pw);
    params.SetValue(u"Database", database);
    db.SetParams(params);
    db.Open();
    TDacQuery q;
    q.SetDatabase(&db);
    q.SQL().SetText(sql);
    q.Open();
    // The value is copied out before Close, after which the row can no longer be read.
    WideString value = q.GetFieldNoAsString(0);
    q.Close();
    db.Close();
    return value;
  };
  // The new user is granted nothing, so its logins name no database; CURRENT_USER() proves which
  // account the server accepted.
  EXPECT_EQ(scalar(u"tavrik_u16", password, u"", u"SELECT CURRENT_USER()"), u"tavrik_u16@127.0.0.1");
  EXPECT_EQ(scalar(Env("TAVRIK_MYSQL_USER"), Env("TAVRIK_MYSQL_PASSWORD"), dbName, u"SELECT DATABASE()"), dbName);
  // The same password through the code page is another password.
  WideString message = MessageOf([&] { scalar(u"tavrik_u16", AnsiToWide(WideToAnsi(password)), u"", u"SELECT 1"); });
  EXPECT_NE(message.find(u"Access denied"), WideString::npos) << WideToUtf8(message);
  // The checks above use EXPECT, so a failed one does not keep the test from these drops; an
  // exception would, and then the drops at the start of the next run clean up.
  exec(u"DROP DATABASE `" + dbName + u"`");
  exec(u"DROP USER 'tavrik_u16'@'127.0.0.1'");
}

// A column only a parameter fills has no type until the statement runs.
TEST_P(MySQLServer, ColumnsOfParameters) {
  auto q = Query(u"SELECT :a AS a, 'x?' AS b, :c AS c");
  // Prepared before the parameters have types or values, so the columns they fill must take their
  // final form when the query is opened.
  q->Prepare();
  q->SetParamAsString(u"a", u"h\u00E9llo");
  q->SetParamType(u"c", u"INTEGER");
  q->SetParamAsString(u"c", u"12");
  q->Open();
  EXPECT_EQ(q->GetFieldAsString(u"a"), u"h\u00E9llo");
  EXPECT_EQ(q->GetFieldAsString(u"b"), u"x?");
  EXPECT_EQ(q->GetFieldAsString(u"c"), u"12");

  // A parameter never set: an empty decimal on the prepared path, a list
  // error on the text path.
  auto unset = Query(u"SELECT :z AS z");
  if (Prepared()) {
    unset->Open();
    // The row is there even though its one value was not set; the check does not look at the value
    // itself.
    EXPECT_FALSE(unset->Eof());
  } else {
    EXPECT_EQ(MessageOf([&] { unset->Open(); }), u"List index out of bounds (0)");
  }
}

// Backslash escapes and "#" comments are the server's: a name inside either
// is not a parameter.
TEST_P(MySQLServer, NamesInsideEscapedLiteralsAndComments) {
  // The server sees 'it\'s :x', then "say \":y\"", then a # comment with :w. A scan that took the
  // escaped quote for the end of the literal would count :x or :y as parameters, and the count
  // below would not be 1.
  auto q = Query(u"SELECT 'it\\'s :x' AS a, \"say \\\":y\\\"\" AS b, :z AS c # :w\n");
  EXPECT_EQ(q->ParamCount(), 1);
  EXPECT_EQ(q->GetParamName(0), u"z");
  q->Prepare();
  q->SetParamType(u"z", u"INTEGER");
  q->SetParamAsString(u"z", u"7");
  q->Open();
  ASSERT_FALSE(q->Eof());
  EXPECT_EQ(q->GetFieldAsString(u"a"), u"it's :x");
  EXPECT_EQ(q->GetFieldAsString(u"b"), u"say \":y\"");
  EXPECT_EQ(q->GetFieldAsString(u"c"), u"7");
}

// Text columns come out typed BLOB; a BLOB-typed parameter fills a text
// column with its characters and a binary column with its bytes.
TEST_P(MySQLServer, BlobParametersFillTextAndBinaryColumns) {
  Exec(T(u"CREATE TABLE {T} (id INT PRIMARY KEY, tx TEXT, bl BLOB) CHARACTER SET utf8mb4"));
  // The length is given because the text starts with a zero character. In the code page the five
  // characters are the bytes 00, FF, 41, 80 and 81, which is the hex text expected from the server
  // below.
  const WideString bytes(u"\u0000\u00FFA\u20AC\u0081", 5);
  const struct {
    int Id;
    WideString Text;
  } rows[] = {{1, u"\u00E9t\u00E9 \u20AC"},                      // the code page holds it
              {2, u"has\u0142o \u0416\u0443\u043A \U0001F600"},  // it does not
              {3, u"plain"},
              {4, u""}};
  auto ins = Query(T(u"INSERT INTO {T} (id, tx, bl) VALUES (:id, :tx, :bl)"));
  ins->Prepare();
  ins->SetParamType(u"id", u"INTEGER");
  ins->SetParamType(u"tx", u"BLOB");
  ins->SetParamType(u"bl", u"BLOB");
  for (const auto& r : rows) {  // the character sets change from row to row
    ins->SetParamAsString(u"id", IntToStrW(r.Id));
    ins->SetParamAsString(u"tx", r.Text);
    ins->SetParamAsString(u"bl", bytes);
    ins->ExecSQL();
  }
  // HEX is computed by the server, so it shows the stored bytes independently of how the driver
  // converts bl on the way back.
  auto q = Query(T(u"SELECT tx, bl, HEX(bl) AS h FROM {T} WHERE id = :id"));
  q->Prepare();
  q->SetParamType(u"id", u"INTEGER");
  for (const auto& r : rows) {
    q->SetParamAsString(u"id", IntToStrW(r.Id));
    // One prepared query is opened again for each row; Close at the end of the loop body frees it
    // for the next id.
    q->Open();
    ASSERT_FALSE(q->Eof()) << r.Id;
    EXPECT_EQ(q->GetFieldType(u"tx"), u"BLOB");
    EXPECT_EQ(q->GetFieldAsString(u"tx"), r.Text) << r.Id;
    EXPECT_EQ(q->GetFieldAsString(u"bl"), bytes) << r.Id;
    EXPECT_EQ(q->GetFieldAsString(u"h"), u"00FF418081") << r.Id;
    q->Close();
  }
  // A text column's value read as BLOB goes back through a BLOB parameter.
  auto back = Query(T(u"SELECT COUNT(*) FROM {T} WHERE tx = :tx"));
  back->SetParamType(u"tx", u"BLOB");
  back->SetParamAsString(u"tx", rows[1].Text);
  // Confirms that four rows are stored, so that the count of 1 below means the comparison picked
  // out row 2 alone.
  EXPECT_EQ(Scalar(T(u"SELECT COUNT(*) FROM {T}")), u"4");
  back->Open();
  EXPECT_EQ(back->GetFieldNoAsString(0), u"1");
}

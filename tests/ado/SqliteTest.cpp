/*
 * Runs the database layer against real SQLite files, nearly all of them in a scratch folder made
 * for the one test. A test opens a connection, sends SQL directly or through a command with
 * parameters, and reads the answer from a recordset whose fields follow the current row. The
 * checks cover column types and values, both kinds of cursor, statements kept for reuse,
 * transactions, schema lists, Jet SQL on SQLite files and the limits on attaching files. A client
 * cursor holds its rows and knows their count, while a server cursor steps through them and
 * reports -1. Failures are expected as exceptions, often with their exact message.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "AdoTestSupport.h"
#include "platform/ado/JetSql.h"
#include "platform/win/Paths.h"
#include "tests/common/ScratchFolder.h"

using namespace ado;
using namespace adotest;
using testsupport::ScratchFolder;

// The table stays empty, so the type, size, precision and scale of a column can only come from its
// declaration. SQLite itself accepts any type name, which leaves the mapping to the layer under
// test.
TEST(AdoSqlite, DeclaredTypesMapToAdoNumbers) {
  ScratchFolder dir;
  auto c = OpenSqlite(dir.File("types.db"));
  struct {
    const char* decl;
    int type;
    int64_t size;
    int precision, scale;
  } cases[] = {
      {"INTEGER", adInteger, 4, 10, 0},
      {"BIGINT", adBigInt, 8, 19, 0},
      {"SMALLINT", adSmallInt, 2, 5, 0},
      {"BYTE", adUnsignedTinyInt, 1, 3, 0},
      {"BOOLEAN", adBoolean, 2, 0, 0},
      {"BIT", adBoolean, 2, 0, 0},
      {"DOUBLE", adDouble, 8, 15, 0},
      {"REAL", adDouble, 8, 15, 0},
      {"SINGLE", adSingle, 4, 7, 0},
      {"CURRENCY", adCurrency, 8, 19, 0},
      {"NUMERIC(18,2)", adNumeric, 19, 18, 2},
      {"DECIMAL", adNumeric, 19, 18, 0},
      {"DATETIME", adDate, 8, 0, 0},
      {"DATE", adDate, 8, 0, 0},
      {"VARCHAR(50)", adVarWChar, 50, 0, 0},
      {"TEXT(20)", adVarWChar, 20, 0, 0},
      {"CHAR(3)", adWChar, 3, 0, 0},
      {"TEXT", adLongVarWChar, 536870910, 0, 0},
      {"MEMO", adLongVarWChar, 536870910, 0, 0},
      {"LONGBINARY", adLongVarBinary, 1073741823, 0, 0},
      {"BLOB", adLongVarBinary, 1073741823, 0, 0},
      {"VARBINARY(16)", adVarBinary, 16, 0, 0},
      {"GUID", adGUID, 16, 0, 0},
      {"UNSIGNED MEDIUMINT", adInteger, 4, 10, 0},
  };
  std::string create = "CREATE TABLE t (";
  // Columns are named by their place in the table of cases, giving "c0 INTEGER, c1 BIGINT" and so
  // on. Field i therefore belongs to case i in the loop below.
  for (size_t i = 0; i < std::size(cases); ++i) create += (i ? ", c" : "c") + std::to_string(i) + " " + cases[i].decl;
  Exec(c, create + ")");
  auto rs = Query(c, "SELECT * FROM t");
  ASSERT_EQ(rs->GetFields().Count(), int(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    Field& f = rs->GetFields().Item(int(i));
    EXPECT_EQ(f.Type(), cases[i].type) << cases[i].decl;
    EXPECT_EQ(f.DefinedSize(), cases[i].size) << cases[i].decl;
    EXPECT_EQ(f.Precision(), cases[i].precision) << cases[i].decl;
    EXPECT_EQ(f.NumericScale(), cases[i].scale) << cases[i].decl;
  }
  // A query that finds no rows still gives an open recordset with its fields described. It stands
  // at the end at once and counts 0.
  EXPECT_TRUE(rs->EOF_());
  EXPECT_EQ(rs->RecordCount(), 0);
}

TEST(AdoSqlite, ValuesComeBackAsVariantsOfTheColumnType) {
  ScratchFolder dir;
  auto c = OpenSqlite(dir.File("values.db"));
  Exec(c,
       "CREATE TABLE t (i INTEGER, s SMALLINT, b BOOLEAN, d DOUBLE, m CURRENCY, dt DATETIME, v VARCHAR(20), "
       "bin LONGBINARY, n NUMERIC(10,2))");
  auto cmd = Command::Create();
  cmd->SetActiveConnection(c);
  cmd->SetCommandText(u"INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  TDateTime when = ComposeDateTime(EncodeDate(2004, 3, 7), EncodeTime(14, 30, 0, 0));
  // Both bounds are inclusive, so 0 to 2 makes three bytes. The values include 0 and 255, which
  // would show a blob cut at a zero byte or read as signed.
  Variant bytes = VarArrayCreate(0, 2, varByte);
  bytes[0] = Variant(uint8_t(0));
  bytes[1] = Variant(uint8_t(255));
  bytes[2] = Variant(uint8_t(7));
  int64_t affected = 0;
  // The variants go to the markers in order, one for each column of the table. The currency is
  // given as its scaled integer, which allows an exact comparison after reading.
  cmd->Execute(&affected, VarArrayOf({Variant(int32_t(-5)), Variant(int16_t(300)), Variant(true), Variant(2.5),
                                      Variant(Currency{35000}), Variant::FromDate(when), Variant(u"héllo ✓"), bytes,
                                      Variant(12.25)}));
  EXPECT_EQ(affected, 1);
  cmd->Execute(nullptr, VarArrayOf({Variant::Null(), Variant::Null(), Variant(false), Variant::Null(), Variant::Null(),
                                    Variant::Null(), Variant::Null(), Variant::Null(), Variant::Null()}));

  // Dates are stored as ISO text.
  auto raw = Query(c, "SELECT dt, typeof(dt) AS k FROM t WHERE dt IS NOT NULL");
  EXPECT_EQ(Str(raw->GetFields().Item(u"K").Value()), u"text");
  // The field type follows the declared DATETIME, although typeof shows that the stored value is
  // text.
  EXPECT_EQ(raw->GetFields().Item(0).Type(), adDate);

  // SQLite sorts NULL below every number, so descending order puts the row with -5 first and the
  // row of NULLs second.
  auto rs = Query(c, "SELECT * FROM t ORDER BY i DESC");
  ASSERT_EQ(rs->RecordCount(), 2);
  Fields& f = rs->GetFields();
  // The variant type is checked apart from the value, since a conversion such as ToInteger would
  // hide a wrong one. The column is declared i and asked for as I, to cover the case rule too.
  EXPECT_EQ(f.Item(u"I").Value().Type(), varInteger);
  EXPECT_EQ(f.Item(u"i").Value().ToInteger(), -5);
  EXPECT_EQ(f.Item(u"s").Value().Type(), varSmallint);
  EXPECT_EQ(f.Item(u"b").Value().Type(), varBoolean);
  EXPECT_TRUE(f.Item(u"b").Value().ToBool());
  EXPECT_EQ(f.Item(u"d").Value().ToDouble(), 2.5);
  EXPECT_EQ(f.Item(u"m").Value().Type(), varCurrency);
  EXPECT_EQ(f.Item(u"m").Value().ToCurrency().scaled, 35000);
  EXPECT_EQ(f.Item(u"dt").Value().Type(), varDate);
  EXPECT_NEAR(f.Item(u"dt").Value().ToDate(), when, 1e-9);
  EXPECT_EQ(Str(f.Item(u"v").Value()), u"héllo ✓");
  const Variant& back = f.Item(u"bin").Value();
  ASSERT_TRUE(back.IsArray());
  // The high bound is inclusive: 2 means that all three bytes came back.
  EXPECT_EQ(back.ArrayHighBound(1), 2);
  EXPECT_EQ(back[1].ToInteger(), 255);
  EXPECT_EQ(f.Item(u"n").Value().ToDouble(), 12.25);
  rs->MoveNext();
  EXPECT_TRUE(f.Item(u"i").Value().IsNull());
  EXPECT_FALSE(f.Item(u"b").Value().ToBool());
  rs->MoveNext();
  EXPECT_TRUE(rs->EOF_());
  // At the end there is no current row, so reading a value raises. An unknown field name raises as
  // well, and so does moving on from the end.
  EXPECT_THROW(f.Item(u"i").Value(), EOleException);
  EXPECT_THROW(f.Item(u"nope"), EOleException);
  EXPECT_THROW(rs->MoveNext(), EOleException);
}

TEST(AdoSqlite, ParametersByPositionWithTypes) {
  ScratchFolder dir;
  auto c = OpenSqlite(dir.File("params.db"));
  Exec(c, "CREATE TABLE t (id INTEGER, name VARCHAR(30), at DATETIME)");
  auto cmd = Command::Create();
  cmd->SetActiveConnection(c);
  cmd->SetCommandText(u"INSERT INTO t (id, name, at) VALUES (?, ?, ?)");
  EXPECT_EQ(cmd->Prepare(), 3);
  Parameters& p = cmd->GetParameters();
  p.Append(cmd->CreateParameter(u"Id", adInteger, adParamInput, 4));
  // The declared size of 1 is shorter than the values set below, such as n'1. The query further
  // down reads n'2 back whole, so the size does not cut the text.
  p.Append(cmd->CreateParameter(u"Name", adVarChar, adParamInput, 1));
  p.Append(cmd->CreateParameter(u"At", adDate, adParamInput, 8));
  for (int i = 1; i <= 3; ++i) {
    // One set of parameters serves all three runs: only the values change before Execute.
    // Parameters are found by name without regard to case, or by position from 0.
    p.Item(u"ID").SetValue(Variant(IntToStrW(i * 10)));  // text converted to the parameter's type
    // The quote in the value would end a text literal if it were pasted into the SQL. Bound as a
    // parameter it is plain data.
    p.Item(1).SetValue(Variant(u"n'" + IntToStrW(i)));
    p.Item(u"at").SetValue(Variant::FromDate(EncodeDate(2000 + i, 1, 2)));
    cmd->Execute();
  }
  EXPECT_THROW(p.Item(u"Other"), EOleException);

  auto q = Command::Create();
  q->SetActiveConnection(c);
  q->SetCommandText(u"SELECT name FROM t WHERE id >= ? AND at < ? ORDER BY id");
  // Builds the parameter list from the markers in the text, so the two items can be set by
  // position without being appended first.
  q->RefreshParameters();
  ASSERT_EQ(q->GetParameters().Count(), 2);
  q->GetParameters().Item(0).SetValue(Variant(int32_t(20)));
  // Ids 20 and 30 pass the first condition, but 30 has the date 2 January 2003 and the comparison
  // is strict. Only 20 is left, and only if the bound date takes the same form as the stored one.
  q->GetParameters().Item(1).SetValue(Variant::FromDate(EncodeDate(2003, 1, 2)));
  auto rs = q->Execute();
  ASSERT_EQ(rs->RecordCount(), 1);
  EXPECT_EQ(Str(rs->GetFields().Item(0).Value()), u"n'2");

  auto missing = Command::Create();
  missing->SetActiveConnection(c);
  missing->SetCommandText(u"SELECT * FROM t WHERE id = ?");
  // A marker without a parameter raises. SQLite alone would treat an unbound marker as NULL and
  // find no rows.
  EXPECT_THROW(missing->Execute(), EOleException);

  auto bad = Command::Create();
  bad->SetActiveConnection(c);
  bad->SetCommandText(u"SELEC nothing");
  try {
    // The statement is compiled in Prepare, so a syntax error shows up here and not at the first
    // Execute.
    bad->Prepare();
    FAIL() << "a bad statement prepared";
  } catch (const EOleException& e) {
    EXPECT_NE(U8(e.Message()).find("syntax error"), std::string::npos) << U8(e.Message());
  }
}

TEST(AdoSqlite, ClientAndServerCursors) {
  ScratchFolder dir;
  auto c = OpenSqlite(dir.File("cursors.db"));
  Exec(c, "CREATE TABLE t (n INTEGER)");
  Exec(c, "INSERT INTO t VALUES (1), (2), (3)");
  for (int location : {adUseClient, adUseServer}) {
    auto cmd = Command::Create();
    cmd->SetActiveConnection(c);
    // The products are 1, 2 and 3 thousand million. The first two fit in 32 bits and the third
    // does not, which is what sets the two cursors apart when they type this column.
    cmd->SetCommandText(u"SELECT n, n * 1000000000 AS big FROM t ORDER BY n");
    auto rs = Recordset::Create();
    rs->SetCursorLocation(location);
    rs->Open(cmd, nullptr, adOpenForwardOnly, adLockReadOnly, adCmdText);
    EXPECT_EQ(rs->State(), adStateOpen);
    EXPECT_EQ(rs->RecordCount(), location == adUseClient ? 3 : -1);
    int64_t sum = 0;
    int rows = 0;
    // Reads 64 bits even where the server cursor calls the column adInteger: the type came from
    // the first row, while the third value needs the full width.
    for (; !rs->EOF_(); rs->MoveNext(), ++rows) sum += rs->GetFields().Item(u"big").Value().ToInt64();
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(sum, 6000000000LL);
    EXPECT_EQ(rs->GetFields().Item(u"big").Type(), location == adUseClient ? adBigInt : adInteger)
        << "an expression column: the client cursor sees every value, the server cursor the first";
    rs->Close();
    EXPECT_EQ(rs->State(), adStateClosed);
    // A closed recordset has no position, so asking for its end raises instead of answering true.
    EXPECT_THROW(rs->EOF_(), EOleException);
  }
}

// A client cursor keeps every row of results of any length, across the
// blocks its rows are kept in, and reads them again from the first.
TEST(AdoSqlite, ClientCursorKeepsEveryRow) {
  ScratchFolder dir;
  auto c = OpenSqlite(dir.File("rows.db"));
  // The counts lie on both sides of 16 and 48 and go up to thousands, so a row lost or doubled at
  // a block edge changes the sequence. Zero covers the empty result.
  for (int count : {0, 1, 15, 16, 17, 48, 49, 1000, 5000}) {
    SCOPED_TRACE(count);
    // The recursion yields its first row before any test, even for a count of 0. The outer
    // condition n <= 0 then removes it.
    auto rs =
        Query(c, "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < " + std::to_string(count) +
                     ") SELECT n, 'row ' || n AS t FROM s WHERE n <= " + std::to_string(count));
    ASSERT_EQ(rs->RecordCount(), count);
    for (int pass = 0; pass < 2; ++pass) {
      int n = 0;
      for (; !rs->EOF_(); rs->MoveNext()) {
        ++n;
        ASSERT_EQ(rs->GetFields().Item(0).Value().ToInteger(), n);
        // Number and text are both checked against the running counter, so a row that is repeated,
        // skipped or mixed with another fails at once.
        ASSERT_EQ(Str(rs->GetFields().Item(1).Value()), u"row " + IntToStrW(n));
      }
      EXPECT_EQ(n, count);
      // An empty result has no first row to go to. Its second pass starts at the end and counts 0
      // again.
      if (count > 0) rs->MoveFirst();
    }
  }
}

// A command run again after the table changed describes the columns the
// statement now has.
TEST(AdoSqlite, ColumnsFollowTheSchemaBetweenRuns) {
  ScratchFolder dir;
  auto c = OpenSqlite(dir.File("schema.db"));
  Exec(c, "CREATE TABLE t (n INTEGER, v VARCHAR(5))");
  Exec(c, "INSERT INTO t VALUES (1, 'a')");
  auto cmd = Command::Create();
  cmd->SetActiveConnection(c);
  cmd->SetCommandText(u"SELECT v, n, n + 0.5 AS e FROM t");
  // Runs the shared command and writes its columns as name:type:size. The entry v:202:5 is a wide
  // text of up to 5 characters.
  auto describe = [&] {
    RecordsetPtr rs = cmd->Execute();
    std::string out;
    for (int i = 0; i < rs->GetFields().Count(); ++i) {
      Field& f = rs->GetFields().Item(i);
      out += U8(f.Name()) + ":" + std::to_string(f.Type()) + ":" + std::to_string(f.DefinedSize()) + " ";
    }
    return out;
  };
  const std::string first = describe();
  // The column e is an expression and has no declared type, so it is typed as a double by its
  // value 1.5.
  EXPECT_EQ(first, "v:202:5 n:3:4 e:5:8 ");
  // Running again without a change must give the same description.
  EXPECT_EQ(describe(), first);
  // The new table has the same column names with other types. The command is not touched, so
  // anything it remembered from the first run would show as 3:4 and 202:5.
  Exec(c, "DROP TABLE t");
  Exec(c, "CREATE TABLE t (n BIGINT, v VARCHAR(9))");
  Exec(c, "INSERT INTO t VALUES (2, 'b')");
  EXPECT_EQ(describe(), "v:202:9 n:20:8 e:5:8 ");
}

// Commands of the same text on one connection: each has a statement of its
// own while it runs, bound with its own values, also when the connection
// hands a statement a command left to the next.
TEST(AdoSqlite, CommandsOfTheSameTextRunApart) {
  ScratchFolder dir;
  auto c = OpenSqlite(dir.File("same.db"));
  Exec(c, "CREATE TABLE t (n INTEGER PRIMARY KEY, v VARCHAR(5))");
  Exec(c, "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  // The local command pointer goes away when this returns, yet the caller goes on reading rows.
  // The recordset must therefore not depend on the caller holding the command.
  auto open = [&](int from, int location) {
    auto cmd = Command::Create();
    cmd->SetActiveConnection(c);
    cmd->SetCommandText(u"SELECT v FROM t WHERE n >= ? ORDER BY n");
    cmd->GetParameters().Append(cmd->CreateParameter(u"from", adInteger, adParamInput, 0, Variant(int32_t(from))));
    auto rs = Recordset::Create();
    rs->SetCursorLocation(location);
    rs->Open(cmd, nullptr, adOpenForwardOnly, adLockReadOnly, adCmdText);
    return rs;
  };
  // Reads from the current row to the end and joins the texts, so the result shows both which rows
  // came and in what order.
  auto read = [](const RecordsetPtr& rs) {
    WideString out;
    for (; !rs->EOF_(); rs->MoveNext()) out += Str(rs->GetFields().Item(0).Value());
    return out;
  };
  // The first round leaves statements behind when its recordsets go. The second round runs the
  // same text again and must not see old values or an old position.
  for (int round = 0; round < 2; ++round) {
    auto first = open(1, adUseServer), second = open(2, adUseServer);
    EXPECT_EQ(Str(first->GetFields().Item(0).Value()), u"a");
    // The second cursor is read to its end while the first still stands on its row a. Sharing one
    // statement would move the first cursor or replace its bound 1 with 2.
    EXPECT_EQ(read(second), u"bc");
    EXPECT_EQ(read(first), u"abc");
    EXPECT_EQ(read(open(3, adUseClient)), u"c");
  }
  // A cursor closed halfway holds no lock on the file.
  auto partly = open(1, adUseServer);
  partly->MoveNext();
  partly->Close();
  // The write comes from a second connection, because SQLite lets a connection write beside its
  // own open reads. Only another one would be stopped by a leftover read lock.
  auto other = OpenSqlite(dir.File("same.db"));
  other->SetCommandTimeout(0);
  Exec(other, "INSERT INTO t VALUES (9, 'z')");
  // A statement that failed serves the next command as a new one.
  auto insert = [&](int n) {
    auto cmd = Command::Create();
    cmd->SetActiveConnection(c);
    cmd->SetCommandText(u"INSERT INTO t (n, v) VALUES (?, 'x')");
    cmd->GetParameters().Append(cmd->CreateParameter(u"n", adInteger, adParamInput, 0, Variant(int32_t(n))));
    cmd->Execute();
  };
  // Key 1 is taken, so the insert fails while it runs. The next call has the same text and must
  // start from a statement that was reset and bound anew.
  EXPECT_THROW(insert(1), EOleException);
  insert(4);
  // Rows from 4 on are the new one with x and the row 9 with z, which the other connection wrote.
  EXPECT_EQ(read(open(4, adUseClient)), u"xz");
}

// A statement of a command that is gone is not handed out once the schema
// changed: the new command's text is prepared against the new schema.
TEST(AdoSqlite, SchemaChangesDropTheKeptStatements) {
  ScratchFolder dir;
  auto c = OpenSqlite(dir.File("kept.db"));
  Exec(c, "CREATE TABLE t (n INTEGER)");
  Exec(c, "INSERT INTO t VALUES (1)");
  // Prepares the same text on each call and hands back the command. Used as a temporary below, the
  // command is gone at the end of the line, which leaves its statement to the connection.
  auto prepared = [&] {
    auto cmd = Command::Create();
    cmd->SetActiveConnection(c);
    cmd->SetCommandText(u"SELECT * FROM t");
    cmd->Prepare();
    return cmd;
  };
  EXPECT_EQ(prepared()->Execute()->GetFields().Count(), 1);
  Exec(c, "ALTER TABLE t ADD COLUMN v VARCHAR(5)");
  // The text is unchanged and only the table has grown. A count of 1 here would mean the old
  // statement, with its old columns, was used again.
  EXPECT_EQ(prepared()->Execute()->GetFields().Count(), 2);
  Exec(c, "DROP TABLE t");
  try {
    prepared();
    ADD_FAILURE() << "prepared a statement on a dropped table";
  } catch (const EOleException& e) {
    // The exact message shows that the text was compiled against the schema without the table, as
    // Prepare is the call that fails.
    EXPECT_EQ(U8(e.Message()), "no such table: t");
  }
}

TEST(AdoSqlite, StatementsWithoutRowsGiveAClosedRecordset) {
  ScratchFolder dir;
  auto c = OpenSqlite(dir.File("closed.db"));
  Exec(c, "CREATE TABLE t (n INTEGER)");
  // Starts at -1 so that a count which was not written cannot pass for a result.
  int64_t affected = -1;
  auto rs = c->Execute(u"INSERT INTO t VALUES (1), (2)", &affected);
  // An insert produces no columns, so there is nothing to open: the caller gets a recordset object
  // in the closed state, not a null pointer.
  EXPECT_EQ(rs->State(), adStateClosed);
  EXPECT_EQ(affected, 2);
  rs = c->Execute(u"UPDATE t SET n = n + 1", &affected);
  EXPECT_EQ(affected, 2);
}

TEST(AdoSqlite, NextRecordsetWalksTheStatements) {
  ScratchFolder dir;
  auto c = OpenSqlite(dir.File("multi.db"));
  // Execute runs the statements in order and passes over those without rows. The table is created
  // and filled before the first SELECT supplies the recordset.
  auto rs = c->Execute(
      u"CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (7); SELECT n FROM t; "
      u"SELECT 'x' AS s, n FROM t UNION ALL SELECT 'y', 8;");
  ASSERT_EQ(rs->State(), adStateOpen);
  EXPECT_EQ(rs->GetFields().Item(0).Value().ToInteger(), 7);
  auto next = rs->NextRecordset();
  // Moving on closes the recordset it was called on, so its values have to be read before
  // NextRecordset.
  EXPECT_EQ(rs->State(), adStateClosed);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->RecordCount(), 2);
  EXPECT_EQ(Str(next->GetFields().Item(u"s").Value()), u"x");
  // After the last statement the result is a null pointer, which is how a loop over the results
  // ends.
  EXPECT_EQ(next->NextRecordset(), nullptr);
}

TEST(AdoSqlite, CommandTypesTableAndProcedure) {
  ScratchFolder dir;
  auto c = OpenSqlite(dir.File("table.db"));
  Exec(c, "CREATE TABLE [Two Words] (a INTEGER)");
  Exec(c, "INSERT INTO [Two Words] VALUES (5)");
  // A table command takes the bare name, even with a space in it, and also names already in double
  // quotes or brackets. Quoting these a second time would look for a table that does not exist.
  for (const char16_t* name : {u"Two Words", u"\"Two Words\"", u"[Two Words]"}) {
    auto cmd = Command::Create();
    cmd->SetActiveConnection(c);
    cmd->SetCommandText(name);
    cmd->SetCommandType(adCmdTable);
    auto rs = cmd->Execute();
    ASSERT_EQ(rs->RecordCount(), 1) << U8(name);
    EXPECT_EQ(rs->GetFields().Item(u"A").Value().ToInteger(), 5);
  }
  auto proc = Command::Create();
  proc->SetActiveConnection(c);
  proc->SetCommandText(u"anything");
  proc->SetCommandType(adCmdStoredProc);
  // SQLite has no stored procedures, so running one raises. The type itself is accepted, unlike
  // the unknown number 99, which the setter refuses on the next line.
  EXPECT_THROW(proc->Execute(), EOleException);
  EXPECT_THROW(proc->SetCommandType(99), EOleException);
}

TEST(AdoSqlite, SchemaLists) {
  ScratchFolder dir;
  auto c = OpenSqlite(dir.File("schema.db"));
  Exec(c, "CREATE TABLE T (A INTEGER PRIMARY KEY, B TEXT, C TEXT)");
  Exec(c, "CREATE UNIQUE INDEX IX ON T (B, C)");
  Exec(c, "CREATE INDEX Plain ON T (C)");
  Exec(c, "CREATE TABLE U (K VARCHAR(5) PRIMARY KEY)");
  Exec(c, "CREATE VIEW V AS SELECT A FROM T");

  auto tables = c->OpenSchema(adSchemaTables);
  std::vector<WideString> seen;
  for (; !tables->EOF_(); tables->MoveNext()) {
    Fields& f = tables->GetFields();
    // SQLite has no schemas in this sense, and the column holds NULL rather than an empty text.
    EXPECT_TRUE(f.Item(u"TABLE_SCHEMA").Value().IsNull());
    seen.push_back(Str(f.Item(u"TABLE_NAME").Value()) + u":" + Str(f.Item(u"TABLE_TYPE").Value()));
  }
  // Tables come before the view, and SQLite's internal tables and the indexes are not listed.
  EXPECT_EQ(seen, (std::vector<WideString>{u"T:TABLE", u"U:TABLE", u"V:VIEW"}));
  // The fourth restriction is the table type. The three empty variants before it restrict nothing.
  auto views = c->OpenSchema(adSchemaTables, VarArrayOf({Variant(), Variant(), Variant(), Variant(u"VIEW")}));
  EXPECT_EQ(views->RecordCount(), 1);

  // An index over two columns gives one line per column, in key order. SQLite makes no index for
  // an INTEGER PRIMARY KEY, yet the list shows one under the name PrimaryKey. The table is found
  // although t differs in case from T.
  EXPECT_EQ(IndexLines(c->OpenSchema(adSchemaIndexes, IndexesOf(u"t"))),
            (std::vector<std::string>{"IX B unique", "IX C unique", "Plain C", "PrimaryKey A pk unique"}));
  // A text primary key does have an index in SQLite, so it is listed under the name SQLite gave
  // it.
  EXPECT_EQ(IndexLines(c->OpenSchema(adSchemaIndexes, IndexesOf(u"U"))),
            (std::vector<std::string>{"sqlite_autoindex_U_1 K pk unique"}));

  // Procedures give an empty list, not an error, so a caller can ask without knowing the database.
  // A schema number that is not known raises.
  EXPECT_EQ(c->OpenSchema(adSchemaProcedures)->RecordCount(), 0);
  EXPECT_THROW(c->OpenSchema(999), EOleException);
}

TEST(AdoSqlite, Transactions) {
  ScratchFolder dir;
  auto c = OpenSqlite(dir.File("tx.db"));
  Exec(c, "CREATE TABLE t (n INTEGER)");
  auto count = [&] { return Query(c, "SELECT COUNT(*) FROM t")->GetFields().Item(0).Value().ToInteger(); };
  // BeginTrans returns the nesting level it opened, starting at 1. Each level needs its own commit
  // or rollback.
  EXPECT_EQ(c->BeginTrans(), 1);
  Exec(c, "INSERT INTO t VALUES (1)");
  c->RollbackTrans();
  EXPECT_EQ(count(), 0);
  c->BeginTrans();
  Exec(c, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(c->BeginTrans(), 2);
  Exec(c, "INSERT INTO t VALUES (2)");
  c->RollbackTrans();  // only the inner level
  // The rollback ended level 2 and left level 1 open, so the next one is level 2 again.
  EXPECT_EQ(c->BeginTrans(), 2);
  Exec(c, "INSERT INTO t VALUES (3)");
  c->CommitTrans();
  // The first commit ends the inner level and this one the outer. Rows 1 and 3 remain, as row 2
  // went with the rollback of its level.
  c->CommitTrans();
  EXPECT_EQ(count(), 2);
  // With no level open, both commit and rollback raise instead of doing nothing.
  EXPECT_THROW(c->CommitTrans(), EOleException);
  EXPECT_THROW(c->RollbackTrans(), EOleException);

  // A transaction left open is rolled back by Close.
  c->BeginTrans();
  Exec(c, "INSERT INTO t VALUES (4)");
  c->Close();
  // The connection opens again from the string it already has. The count is still 2, so row 4 did
  // not reach the file.
  c->Open();
  EXPECT_EQ(count(), 2);
}

TEST(AdoSqlite, ConnectionProperties) {
  ScratchFolder dir;
  auto c = Connection::Create();
  EXPECT_EQ(c->State(), adStateClosed);
  // These are the values of a fresh connection before any string is set. The provider changes
  // below once the string names one.
  EXPECT_EQ(c->Provider(), u"MSDASQL");
  EXPECT_EQ(c->CommandTimeout(), 30);
  EXPECT_EQ(c->IsolationLevel(), adXactReadCommitted);
  EXPECT_EQ(c->CursorLocation(), adUseClient);
  const WideString text = W("Provider=SQLite;Data Source=" + dir.File("p.db") + ";Extra=\"1\"");
  c->SetConnectionString(text);
  EXPECT_EQ(c->Provider(), u"SQLite");
  c->Open();
  EXPECT_EQ(c->State(), adStateOpen);
  // The string comes back exactly as given, including the Extra pair, and is not rebuilt from its
  // parts.
  EXPECT_EQ(c->ConnectionString(), text);
  // The string can be set only while the connection is closed, and an open connection cannot be
  // opened again.
  EXPECT_THROW(c->SetConnectionString(u"x"), EOleException);
  EXPECT_THROW(c->Open(), EOleException);
  c->Close();
  EXPECT_THROW(c->Execute(u"SELECT 1"), EOleException);
  // An unknown provider raises when the connection is opened.
  EXPECT_THROW(Open("Provider=NoSuch.Provider;Data Source=x"), EOleException);
}

TEST(AdoJetOnSqlite, NewFileOpensReadWriteAndTakesJetSql) {
  ScratchFolder dir;
  const std::string file = dir.File("bdmarlune.mdb");
  auto c = OpenJet(file);  // does not exist yet: a new SQLite file
  Exec(c, "CREATE TABLE [tVO - Frevo] (idVO INTEGER, DateFrevo DATETIME, LibelleFrevo VARCHAR(50), MontantHT DOUBLE)");
  // The date outside the quotes is rewritten, while the one inside the text must survive as it is.
  // The doubled quote in the text is stored as one.
  Exec(c,
       "INSERT INTO [tVO - Frevo] ( idVO, DateFrevo, LibelleFrevo, MontantHT ) Select 100001, #03/07/2004#, "
       "'Pneus #01/02/2003# O''Neil', 12.5");
  Exec(c, "INSERT INTO [tVO - Frevo] ( idVO, DateFrevo, LibelleFrevo, MontantHT ) Select 7, Null, Null, Null");
  // The date is written as 3/7 here and as 03/07 in the insert. Both become the text 2004-03-07
  // 00:00:00, so comparing the texts finds the row.
  auto rs = Query(c, "SELECT * FROM [tVO - Frevo] WHERE DateFrevo = #3/7/2004#");
  ASSERT_EQ(rs->RecordCount(), 1);
  EXPECT_EQ(Str(rs->GetFields().Item(u"LibelleFrevo").Value()), u"Pneus #01/02/2003# O'Neil");
  EXPECT_EQ(rs->GetFields().Item(u"DateFrevo").Value().ToDate(), EncodeDate(2004, 3, 7));
  int64_t affected = 0;
  // Jet's DELETE * is not SQLite syntax and only runs after the rewrite. Of 100001 and 7 only the
  // first lies in the range, which leaves the one row counted below.
  c->Execute(u"DELETE * FROM [tVO - Frevo] WHERE (((idVO)>= 100000 And (idVO)<199999));", &affected);
  EXPECT_EQ(affected, 1);
  c->Close();
  // The file is SQLite and opens again as such.
  auto again = OpenJet(file);
  EXPECT_EQ(Query(again, "SELECT COUNT(*) FROM [tVO - Frevo]")->GetFields().Item(0).Value().ToInteger(), 1);
}

TEST(AdoJetOnSqlite, DataSourceGoesThroughThePathLayer) {
  // Creates the folder with capitals in its name. The paths below write it in lower case, so they
  // work only if the path layer ignores case as Windows does.
  ASSERT_TRUE(win::ForceDirectories(u"c:\\Windows\\Temp\\VOImport"));
  // Removes what an earlier run may have left. The result is ignored, since usually there is no
  // file.
  win::DeleteFile(u"c:\\windows\\temp\\voimport\\PathTest.mdb");
  {
    // The inner block releases the connection before the file is looked for and deleted.
    auto c = Open("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=c:\\windows\\temp\\voimport\\PathTest.mdb;");
    Exec(c, "CREATE TABLE t (a INTEGER)");
  }
  EXPECT_TRUE(win::FileExists(u"C:\\WINDOWS\\TEMP\\VOIMPORT\\pathtest.mdb"));
  // The mapped path has the spelling the folder has on disk, not the one in the request.
  EXPECT_NE(win::MapPath(u"c:\\windows\\temp\\voimport\\PathTest.mdb").find("/Windows/Temp/VOImport/"),
            std::string::npos);
  // Here the result counts: it must be true, as the file was made above.
  EXPECT_TRUE(win::DeleteFile(u"c:\\windows\\temp\\voimport\\PathTest.mdb"));
}

TEST(AdoSqlite, ModeReadOpensReadOnly) {
  ScratchFolder dir;
  const std::string file = dir.File("ro.mdb");
  // The table is made first through a writable connection, because the read-only ones below could
  // not create it.
  Exec(OpenJet(file), "CREATE TABLE t (a INTEGER)");
  // The mode may be joined with others by a bar. Read must still be found in it and take effect.
  for (const char* mode : {"Read", "Read|Share Deny None"}) {
    auto c = Open("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + file + ";Mode=" + mode);
    EXPECT_EQ(Query(c, "SELECT COUNT(*) FROM t")->GetFields().Item(0).Value().ToInteger(), 0);
    EXPECT_THROW(Exec(c, "INSERT INTO t VALUES (1)"), EOleException) << mode;
  }
  // The same file takes a write under ReadWrite, so the refusals above came from the mode and not
  // from the file.
  Exec(Open("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + file + ";Mode=ReadWrite"), "INSERT INTO t VALUES (1)");
}

namespace {
// The message of the failure of a statement, "" when it runs.
std::string Failure(const ado::ConnectionPtr& c, const std::string& sql) {
  try {
    Exec(c, sql);
  } catch (const Exception& e) {
    return U8(e.Message());
  }
  return {};
}
}  // namespace

// A statement may attach only files of the data source's own folder: any
// other name is refused with its reason and no file is made.
TEST(AdoSqlite, AttachIsConfinedToTheDataSourceFolder) {
  ScratchFolder data, elsewhere;
  std::filesystem::create_directory(data.File("sub"));
  // The link lies inside the data folder but leads out of it. A name through it looks like an
  // inner one until the link is followed.
  std::filesystem::create_symlink(elsewhere.File(""), data.File("out"));
  auto c = OpenSqlite(data.File("main.db"));
  const std::string outside = "ATTACH of a file outside the data source's folder is refused: ";
  // The names leave the folder in different ways: directly, by climbing with dots, through the
  // link, with backslashes and as a file URI. A relative name is refused too. The message repeats
  // the name as it was written in the statement.
  struct {
    std::string name, refusal;
  } refused[] = {
      {elsewhere.File("y.db"), outside + elsewhere.File("y.db")},
      {data.File("sub/../../x.db"), outside + data.File("sub/../../x.db")},
      {data.File("out/z.db"), outside + data.File("out/z.db")},
      {data.File("a\\..\\..\\w.db"), outside + data.File("a\\..\\..\\w.db")},
      {"file:" + elsewhere.File("u.db"), outside + "file:" + elsewhere.File("u.db")},
      {"relative.db", outside + "relative.db"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(Failure(c, "ATTACH DATABASE '" + r.name + "' AS y"), r.refusal);
    // The refused alias must not exist afterwards, and it stays free for the attach that succeeds
    // further down.
    EXPECT_EQ(Failure(c, "CREATE TABLE y.t (a INTEGER)"), "unknown database y");
  }
  // The name is put together while the statement runs, so it is not known when the statement is
  // checked. It is refused even though its parts are literals.
  EXPECT_EQ(Failure(c, "ATTACH DATABASE '" + elsewhere.File("a") + "' || '.db' AS y"),
            "ATTACH is refused: the file name must be a literal text");
  // VACUUM INTO attaches the file it writes
  EXPECT_NE(Failure(c, "VACUUM INTO '" + elsewhere.File("copy.db") + "'"), "");
  // Looks at the folder after all refusals. The link leads here as well, so a file made through
  // out/z.db would also be found.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.File("")));
  EXPECT_EQ(Failure(c, "VACUUM INTO '" + data.File("copy.db") + "'"), "");
  EXPECT_TRUE(std::filesystem::exists(data.File("copy.db")));
  // inside the folder, in memory and temporary: attached
  EXPECT_EQ(Failure(c, "ATTACH DATABASE '" + data.File("sub/in.db") + "' AS y"), "");
  EXPECT_EQ(Failure(c, "CREATE TABLE y.t (a INTEGER)"), "");
  EXPECT_TRUE(std::filesystem::exists(data.File("sub/in.db")));
  EXPECT_EQ(Failure(c, "ATTACH DATABASE ':memory:' AS m"), "");
  // SQLite takes an empty name as a private temporary database, which has no file for the folder
  // rule to judge.
  EXPECT_EQ(Failure(c, "ATTACH DATABASE '' AS t2"), "");
  // DetachAll leaves only the connection's own databases
  c->DetachAll();
  // The file in the folder still has its table t. The error shows that the alias y is gone from
  // the connection.
  EXPECT_EQ(Failure(c, "SELECT * FROM y.t"), "no such table: y.t");
  auto rs = Query(c, "SELECT group_concat(name) FROM pragma_database_list");
  EXPECT_EQ(U8(Str(rs->GetFields().Item(0).Value())), "main");
  c->DetachAll();  // nothing left: nothing to do
}

// A connection to a database in memory may attach no file at all.
TEST(AdoSqlite, InMemoryConnectionsAttachNoFile) {
  ScratchFolder elsewhere;
  auto c = Open("Provider=SQLite;Data Source=:memory:");
  // A database in memory has no folder of its own, so any file counts as outside. Another database
  // in memory is still allowed.
  EXPECT_EQ(Failure(c, "ATTACH DATABASE '" + elsewhere.File("y.db") + "' AS y"),
            "ATTACH of a file outside the data source's folder is refused: " + elsewhere.File("y.db"));
  EXPECT_EQ(Failure(c, "ATTACH DATABASE ':memory:' AS m"), "");
}

namespace {

// One cell as a test sees it: its variant type and its text.
std::string CellOf(const Variant& v) {
  if (v.IsArray()) {
    std::string bytes = "bytes";
    for (int i = v.ArrayLowBound(1); i <= v.ArrayHighBound(1); ++i) bytes += " " + std::to_string(v[i].ToInteger());
    return bytes;
  }
  return std::to_string(v.Type()) + ":" + U8(Str(v));
}

RecordsetPtr OpenClient(const ConnectionPtr& c, const std::string& sql, bool keepUtf8) {
  auto cmd = Command::Create();
  cmd->SetActiveConnection(c);
  cmd->SetCommandText(W(sql));
  auto rs = Recordset::Create();
  // Set before Open, since a client cursor takes in its rows there and has to know how to keep
  // their texts.
  rs->SetKeepsUtf8(keepUtf8);
  rs->Open(cmd, nullptr, adOpenForwardOnly, adLockReadOnly, adCmdText);
  return rs;
}

}  // namespace

// A client cursor that keeps its texts in UTF-8 reads as any client cursor:
// the same values of every type (NULLs, empty and non-ASCII texts, texts in
// number columns, dates as text and not, blobs), the same column types
// (also of expression columns typed by their values), the same count and
// the same moves; a text cell offers its UTF-8 until a value is set over it.
TEST(AdoSqlite, ACursorKeepingUtf8ReadsAsAnyClientCursor) {
  ScratchFolder dir;
  auto c = OpenSqlite(dir.File("utf8.db"));
  Exec(c,
       "CREATE TABLE t (i INTEGER, s SMALLINT, b BOOLEAN, d DOUBLE, m CURRENCY, dt DATETIME, v VARCHAR(20), "
       "x TEXT, bin LONGBINARY, n NUMERIC(10,2), by BYTE, bi BIGINT, f FLOAT)");
  // The first row fits its columns and the second is all NULL. The third puts texts where numbers
  // and dates belong, and the last two strain the ranges. The value 9007199254740993 is 2 to the
  // power 53 plus 1, which a double cannot hold, so a detour through one would show. The last row
  // also has control characters and a text with a broken UTF-8 byte.
  Exec(c,
       "INSERT INTO t VALUES (1, 2, 1, 2.5, 3.25, '2004-03-07 14:30:00', 'Peugeot', 'héllo ✓ 😀', x'00FF07', 12.25, "
       "7, 9007199254740993, 0.1), "
       "(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
       "('', 'seven', 0, 'text', 'x', 'not a date', '', '', 'blob as text', 'n', 'b', '', 'f'), "
       "(-9000000000, 3.5, 2, 7, 10, 38000.5, 42, 1.5, x'', -1, 300, -5, -7), "
       "(4, 70000, 0, 1e300, 0, '1899-12-30', char(1, 2, 65), 'bad ' || cast(x'C3' as text) || ' utf-8', 'C3', 0, "
       "-1, 2.5, 1e-300)");
  // The column late is NULL in the first row and a text afterwards, so its type needs more than
  // one row. The column never has no value to be typed by. Ordering by rowid keeps the two cursors
  // on the same rows.
  const std::string sql =
      "SELECT *, i + 1 AS expr, CASE WHEN i = 1 THEN NULL ELSE 'e' END AS late, NULL AS never FROM t ORDER BY rowid";
  auto plain = OpenClient(c, sql, false);
  auto kept = OpenClient(c, sql, true);
  EXPECT_TRUE(kept->KeepsUtf8());
  ASSERT_EQ(kept->RecordCount(), plain->RecordCount());
  ASSERT_EQ(kept->GetFields().Count(), plain->GetFields().Count());
  for (int i = 0; i < plain->GetFields().Count(); ++i)
    EXPECT_EQ(kept->GetFields().Item(i).Type(), plain->GetFields().Item(i).Type()) << i;
  // Count the cells that took the special paths. Without them the test would pass even if no cell
  // offered its UTF-8 or its number.
  int texts = 0, numbers = 0;
  // The second pass reads rows whose values were already made in the first, which must not change
  // what a cell offers.
  for (int pass = 0; pass < 2; ++pass) {
    for (; !plain->EOF_(); plain->MoveNext(), kept->MoveNext()) {
      ASSERT_FALSE(kept->EOF_());
      for (int i = 0; i < plain->GetFields().Count(); ++i) {
        const Variant& want = plain->GetFields().Item(i).Value();
        Field& field = kept->GetFields().Item(i);
        std::string_view utf8;
        if (field.Utf8Text(utf8)) {
          ++texts;
          EXPECT_EQ(want.Type(), varOleStr);
          EXPECT_EQ(Utf8ToWide(utf8), Str(want)) << i;
        }
        // The cell as fetched, before and after its value is made.
        for (int read = 0; read < 2; ++read) {
          CellView view;
          ASSERT_TRUE(field.View(view));
          switch (view.Kind) {
            case CellView::TKind::Text:
              EXPECT_EQ(want.Type(), varOleStr) << i;
              EXPECT_EQ(Utf8ToWide(view.Text), Str(want)) << i;
              break;
            case CellView::TKind::Integer:
              ++numbers;
              // One kind of view covers all the integer widths. The view gives 64 bits, and the
              // column type decides which variant the value becomes.
              EXPECT_TRUE(want.Type() == varSmallint || want.Type() == varByte || want.Type() == varInteger ||
                          want.Type() == varInt64)
                  << i;
              EXPECT_EQ(view.Integer, want.ToInt64()) << i;
              break;
            case CellView::TKind::Real:
              ++numbers;
              EXPECT_EQ(want.Type(), varDouble) << i;
              EXPECT_EQ(view.Real, want.ToDouble()) << i;
              break;
            // Stands for a cell with no plain text or number to offer. The comparison after the
            // switch still checks its value.
            case CellView::TKind::Value:
              break;
          }
          // Calling Value makes the variant from the fetched cell. The second turn of the loop
          // therefore views a cell whose value exists.
          EXPECT_EQ(CellOf(field.Value()), CellOf(want)) << "column " << i;
        }
      }
    }
    EXPECT_TRUE(kept->EOF_());
    plain->MoveFirst();
    kept->MoveFirst();
  }
  EXPECT_GT(texts, 0);
  EXPECT_GT(numbers, 0);
  // A value set over a number: read back as set, and no longer viewed as the number.
  kept->MoveFirst();
  // The field object stays the same while the cursor moves and stands for the column in the
  // current row. It is the number 1 here, as the cursor is on the first row.
  Field& first = kept->GetFields().Item(u"i");
  CellView number;
  ASSERT_TRUE(first.View(number));
  EXPECT_EQ(number.Kind, CellView::TKind::Integer);
  first.SetValue(Variant(2.5));
  ASSERT_TRUE(first.View(number));
  EXPECT_EQ(number.Kind, CellView::TKind::Value);
  EXPECT_EQ(CellOf(first.Value()), CellOf(Variant(2.5)));
  // Puts the original number back as a set value, now that the view has been checked.
  first.SetValue(Variant(int32_t(1)));
  // A value set over a text: read back as set; the UTF-8 is no longer offered.
  Field& v = kept->GetFields().Item(u"v");
  // Keeps a reference to the value, not a copy. The set that follows writes into the same variant,
  // so the reference must show the new text.
  const Variant& before = v.Value();
  v.SetValue(Variant(u"set"));
  std::string_view utf8;
  EXPECT_FALSE(v.Utf8Text(utf8));
  EXPECT_EQ(Str(before), u"set") << "the value stays where it was read";
  kept->MoveNext();
  EXPECT_FALSE(v.Utf8Text(utf8)) << "a NULL is no text";
  kept->MoveNext();
  // The third row has an empty text, which is offered as UTF-8 of length 0. The return value is
  // what tells it apart from the NULL of the row before.
  EXPECT_TRUE(v.Utf8Text(utf8));
  EXPECT_EQ(utf8, "");
  kept->MoveFirst();
  // The value set earlier belongs to its row and is still there after moving away and back.
  EXPECT_EQ(Str(v.Value()), u"set");
  // At the end nothing is offered, and the value raises as before.
  while (!kept->EOF_()) kept->MoveNext();
  // At the end Utf8Text answers false without raising, whereas Value raises for want of a current
  // row.
  EXPECT_FALSE(v.Utf8Text(utf8));
  EXPECT_THROW(v.Value(), EOleException);
}

// Genuine Jet files, read in place through libmdb.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "AdoTestSupport.h"
#include "tests/common/Missing.h"

using namespace ado;
using namespace adotest;

namespace {

std::string Fixture(const char* name) { return std::string(TAVRIK_FIXTURES_DIR) + "/jet/" + name; }

// A macro, so that the check expands inside the test's own body. It must come before the file is
// opened, so that a missing fixture is reported as such and not as a failed connection.
#define REQUIRE_FIXTURE(name)                                                                              \
  if (!std::filesystem::exists(Fixture(name)))                                                             \
    TAVRIK_MISSING() << "Jet fixture " << Fixture(name) << " is absent (it belongs in tests/fixtures/jet " \
                     << "of the checkout)";

}  // namespace

TEST(AdoJetFile, EveryColumnTypeOfAJet3Table) {
  REQUIRE_FIXTURE("testV1997.mdb");
  auto c = OpenJet(Fixture("testV1997.mdb"));
  // The order makes the row "a" come first and "abcdefg" second, which the checks by row depend
  // on.
  auto rs = Query(c, "SELECT * FROM Table1 ORDER BY A");
  ASSERT_EQ(rs->RecordCount(), 2);
  // Sizes are characters for the text columns and bytes for the others, hence 2 for the Boolean,
  // which ADO keeps in 16 bits.
  struct {
    const char16_t* name;
    int type;
    int64_t size;
  } columns[] = {{u"A", adVarWChar, 50}, {u"B", adVarWChar, 100}, {u"C", adUnsignedTinyInt, 1},
                 {u"D", adSmallInt, 2},  {u"E", adInteger, 4},    {u"F", adDouble, 8},
                 {u"G", adDate, 8},      {u"H", adCurrency, 8},   {u"I", adBoolean, 2}};
  // Fetched once: after MoveNext the same reference gives the values of the second row.
  Fields& f = rs->GetFields();
  ASSERT_EQ(f.Count(), 9);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(f.Item(i).Name(), columns[i].name);
    EXPECT_EQ(f.Item(i).Type(), columns[i].type) << U8(columns[i].name);
    EXPECT_EQ(f.Item(i).DefinedSize(), columns[i].size) << U8(columns[i].name);
  }
  // First row: "a", "b", 0, 0, 0, 0, 1981-12-12, 0, False.
  EXPECT_EQ(Str(f.Item(u"a").Value()), u"a");
  EXPECT_EQ(Str(f.Item(u"B").Value()), u"b");
  // The value's own type is checked beside the column's, because ToInteger would convert other
  // numeric types without a trace.
  EXPECT_EQ(f.Item(u"C").Value().Type(), varByte);
  EXPECT_EQ(f.Item(u"C").Value().ToInteger(), 0);
  EXPECT_EQ(f.Item(u"G").Value().Type(), varDate);
  EXPECT_EQ(f.Item(u"G").Value().ToDate(), EncodeDate(1981, 12, 12));
  EXPECT_EQ(f.Item(u"H").Value().ToCurrency().scaled, 0);
  EXPECT_EQ(f.Item(u"I").Value().Type(), varBoolean);
  EXPECT_FALSE(f.Item(u"I").Value().ToBool());
  rs->MoveNext();
  // Second row: "abcdefg", "hijklmnop", 2, 222, 333333333, 444.555, 1974-09-21, 3.5, True.
  EXPECT_EQ(Str(f.Item(u"A").Value()), u"abcdefg");
  EXPECT_EQ(Str(f.Item(u"B").Value()), u"hijklmnop");
  EXPECT_EQ(f.Item(u"C").Value().ToInteger(), 2);
  EXPECT_EQ(f.Item(u"D").Value().Type(), varSmallint);
  EXPECT_EQ(f.Item(u"D").Value().ToInteger(), 222);
  EXPECT_EQ(f.Item(u"E").Value().Type(), varInteger);
  EXPECT_EQ(f.Item(u"E").Value().ToInteger(), 333333333);
  EXPECT_EQ(f.Item(u"F").Value().Type(), varDouble);
  // Exact comparison works because the column stores a double and the literal rounds to the same
  // one.
  EXPECT_EQ(f.Item(u"F").Value().ToDouble(), 444.555);
  EXPECT_EQ(f.Item(u"G").Value().ToDate(), EncodeDate(1974, 9, 21));
  EXPECT_EQ(f.Item(u"H").Value().Type(), varCurrency);
  // Currency is an integer scaled by 10000, so 3.5 is 35000.
  EXPECT_EQ(f.Item(u"H").Value().ToCurrency().scaled, 35000);
  EXPECT_TRUE(f.Item(u"I").Value().ToBool());
}

TEST(AdoJetFile, QueriesRunOnTheCopy) {
  REQUIRE_FIXTURE("testV1997.mdb");
  auto c = OpenJet(Fixture("testV1997.mdb"));
  // Jet compares text without regard to case; date literals are rewritten.
  auto rs = Query(c,
                  "SELECT Table1.A, Count(Table1.E) AS N FROM Table1 WHERE Table1.A = 'ABCDEFG' "
                  "AND G = #09/21/1974# GROUP BY Table1.A");
  // The stored text is "abcdefg" and the query asks for 'ABCDEFG', so one row proves that case is
  // ignored. The date literal puts the month first: 21 September 1974.
  ASSERT_EQ(rs->RecordCount(), 1);
  // The alias was written N; fields are found without regard to case.
  EXPECT_EQ(rs->GetFields().Item(u"n").Value().ToInteger(), 1);
  EXPECT_EQ(rs->GetFields().Item(u"n").Type(), adInteger);
  // A table without rows must still describe its columns.
  auto empty = Query(c, "SELECT * FROM Table3");
  EXPECT_TRUE(empty->EOF_());
  EXPECT_EQ(empty->GetFields().Count(), 2);
  EXPECT_THROW(Query(c, "SELECT * FROM NoSuchTable"), EOleException);
}

TEST(AdoJetFile, WideJet4Table) {
  REQUIRE_FIXTURE("test2V2000.mdb");
  auto c = OpenJet(Fixture("test2V2000.mdb"));
  auto rs = Query(c, "SELECT * FROM MSP_PROJECTS");
  ASSERT_EQ(rs->RecordCount(), 1);
  Fields& f = rs->GetFields();
  EXPECT_EQ(f.Count(), 74);
  EXPECT_EQ(f.Item(u"PROJ_ID").Type(), adInteger);
  EXPECT_EQ(f.Item(u"PROJ_ID").Value().ToInteger(), 1);
  EXPECT_EQ(f.Item(u"PROJ_NAME").Type(), adVarWChar);
  EXPECT_EQ(f.Item(u"PROJ_NAME").DefinedSize(), 255);
  EXPECT_EQ(Str(f.Item(u"PROJ_NAME").Value()), u"Project1");
  EXPECT_EQ(f.Item(u"PROJ_PROP_AUTHOR").Type(), adLongVarWChar);
  // Searching backwards from position 0 can match at the start alone, so this is a test for the
  // beginning of the text.
  EXPECT_EQ(U8(Str(f.Item(u"PROJ_PROP_AUTHOR").Value())).rfind("Jon Iles this is a a vawesrasoih", 0), 0u);
  // More than the 255 characters of a plain text column, so the long text was read to its end.
  EXPECT_EQ(Str(f.Item(u"PROJ_PROP_AUTHOR").Value()).size(), 348u);
  EXPECT_EQ(f.Item(u"PROJ_OPT_CURRENCY_SYMBOL").DefinedSize(), 20);
  // A character outside ASCII shows that the text is decoded properly.
  EXPECT_EQ(Str(f.Item(u"PROJ_OPT_CURRENCY_SYMBOL").Value()), u"£");
  EXPECT_EQ(f.Item(u"PROJ_OPT_CALC_ACT_COSTS").Type(), adBoolean);
  EXPECT_EQ(f.Item(u"PROJ_OPT_CURRENCY_DIGITS").Type(), adSmallInt);
  EXPECT_EQ(f.Item(u"PROJ_OPT_CURRENCY_DIGITS").Value().ToInteger(), 2);
  EXPECT_EQ(f.Item(u"PROJ_OPT_MINUTES_PER_WEEK").Value().ToInteger(), 2400);
  EXPECT_EQ(f.Item(u"PROJ_INFO_CURRENT_DATE").Type(), adDate);
  EXPECT_EQ(f.Item(u"PROJ_INFO_CURRENT_DATE").Value().ToDate(),
            ComposeDateTime(EncodeDate(2006, 2, 3), EncodeTime(8, 0, 0, 0)));
  EXPECT_EQ(f.Item(u"RESERVED_BINARY_DATA").Type(), adLongVarBinary);

  // Neither line carries " pk": the indexes are unique but not marked as primary keys. The lines
  // are compared in the order the list gives them.
  EXPECT_EQ(IndexLines(c->OpenSchema(adSchemaIndexes, IndexesOf(u"MSP_PROJECTS"))),
            (std::vector<std::string>{"I_MSP_PROJECTS PROJ_ID unique", "I_PROJ_NAME PROJ_NAME unique"}));
}

TEST(AdoJetFile, Jet4Numeric) {
  REQUIRE_FIXTURE("fixedNumericTestV2000.mdb");
  auto c = OpenJet(Fixture("fixedNumericTestV2000.mdb"));
  auto rs = Query(c, "SELECT * FROM test");
  ASSERT_EQ(rs->RecordCount(), 1);
  Fields& f = rs->GetFields();
  EXPECT_EQ(f.Item(u"col1").Type(), adLongVarWChar);
  EXPECT_EQ(Str(f.Item(u"col1").Value()), u"some data");
  // Zero, positive and negative values, so that the sign is covered as well as the digits.
  const int expected[] = {1, 0, 0, 4, -1, 1};
  for (int i = 0; i < 6; ++i) {
    // The field at index 0 is passed over; the six numeric columns follow it.
    Field& col = f.Item(i + 1);
    EXPECT_EQ(col.Type(), adNumeric);
    EXPECT_EQ(col.Precision(), 18);
    // With no decimal places, comparing as integers loses nothing.
    EXPECT_EQ(col.NumericScale(), 0);
    EXPECT_EQ(col.Value().ToInteger(), expected[i]) << U8(col.Name());
  }
}

TEST(AdoJetFile, WritesAreRefusedWithAClearMessage) {
  REQUIRE_FIXTURE("testV1997.mdb");
  // Taken before the connection opens, so that a change made by merely opening the file would show
  // too.
  const auto before = std::filesystem::last_write_time(Fixture("testV1997.mdb"));
  auto c = OpenJet(Fixture("testV1997.mdb"));
  // Deleting, inserting, updating, creating and dropping are tried in turn, so both data and
  // structure are covered.
  for (const char* sql : {"DELETE * FROM Table1", "INSERT INTO Table3 (a, b) VALUES (1, 'x')",
                          "UPDATE Table1 SET A = 'z'", "CREATE TABLE New (x INTEGER)", "DROP TABLE Table1"}) {
    try {
      c->Execute(W(sql));
      // Reached just when no exception came; it records the failure and lets the loop go on to the
      // next statement.
      ADD_FAILURE() << "a write was let through: " << sql;
    } catch (const EOleException& e) {
      // The message must say why the write was refused and, below, which file it concerns.
      EXPECT_NE(U8(e.Message()).find("read-only"), std::string::npos) << U8(e.Message());
      EXPECT_NE(U8(e.Message()).find("testV1997.mdb"), std::string::npos) << U8(e.Message());
    }
  }
  // Transactions succeed and do nothing; reading still works.
  EXPECT_EQ(c->BeginTrans(), 1);
  c->CommitTrans();
  // Both rows are still there, so the DELETE and DROP above had no effect on what is read.
  EXPECT_EQ(Query(c, "SELECT COUNT(*) FROM Table1")->GetFields().Item(0).Value().ToInteger(), 2);
  EXPECT_EQ(std::filesystem::last_write_time(Fixture("testV1997.mdb")), before);
}

TEST(AdoJetFile, SchemaLists) {
  REQUIRE_FIXTURE("testV1997.mdb");
  auto c = OpenJet(Fixture("testV1997.mdb"));
  // The restrictions go by position: catalogue, schema and name are left open, and the fourth asks
  // for ordinary tables, which keeps system tables out.
  auto tables = c->OpenSchema(adSchemaTables, VarArrayOf({Variant(), Variant(), Variant(), Variant(u"TABLE")}));
  std::vector<WideString> names;
  for (; !tables->EOF_(); tables->MoveNext()) names.push_back(Str(tables->GetFields().Item(u"TABLE_NAME").Value()));
  EXPECT_EQ(names, (std::vector<WideString>{u"Table1", u"Table2", u"Table3", u"Table4"}));
  // The lower-case name must find Table1.
  std::vector<std::string> rows = IndexLines(c->OpenSchema(adSchemaIndexes, IndexesOf(u"table1")));
  // The order of the indexes is not part of this test, so the lines are sorted before comparing.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"B B", "PrimaryKey A pk unique"}));
}

TEST(AdoJetFile, OpensWithTheImportToolsFullConnectionString) {
  REQUIRE_FIXTURE("testV1997.mdb");
  auto c = Connection::Create();
  // The string is set first and Open is called without arguments, unlike in OpenJet. Quoted empty
  // values, names with spaces and the apostrophe in "Don't" must pass the parser, and options
  // without a use here must not stop the opening.
  c->SetConnectionString(
      W("Provider=Microsoft.Jet.OLEDB.4.0;User ID=admin;Data Source=" + Fixture("testV1997.mdb") +
        ";Mode=Share Deny None;Extended Properties=\"\";Persist Security Info=False;Jet OLEDB:System database=\"\";"
        "Jet OLEDB:Registry Path=\"\";Jet OLEDB:Database Password=\"\";Jet OLEDB:Engine Type=4;"
        "Jet OLEDB:Database Locking Mode=0;Jet OLEDB:Global Partial Bulk Ops=2;"
        "Jet OLEDB:Global Bulk Transactions=1;Jet OLEDB:New Database Password=\"\";"
        "Jet OLEDB:Create System Database=False;Jet OLEDB:Encrypt Database=False;"
        "Jet OLEDB:Don't Copy Locale on Compact=False;Jet OLEDB:Compact Without Replica Repair=False;Jet "
        "OLEDB:SFP=False"));
  c->Open();
  auto q = Recordset::Create();
  // Opens a recordset object directly on the connection, where the other tests get theirs from
  // Execute.
  q->Open(u"SELECT * FROM Table1", c);
  EXPECT_EQ(q->RecordCount(), 2);
  int rows = 0;
  // Counts the rows whose first column has text, so 2 shows that both were really read, not just
  // reported by RecordCount.
  for (; !q->EOF_(); q->MoveNext()) rows += Str(q->GetFields().Item(u"a").Value()).empty() ? 0 : 1;
  EXPECT_EQ(rows, 2);
  // The recordset is closed before the connection it reads from.
  q->Close();
  c->Close();
}

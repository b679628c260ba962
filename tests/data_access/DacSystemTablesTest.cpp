/*
 * Checks that the table, field and database lists can come from queries described in XML instead
 * of from the driver. LoadSystemTables picks the description of one server and attaches it to a
 * database; the list methods then expand the macros in the statement, run it and turn its rows
 * into list items, with column types passed through a mapping. A server name without a description
 * leaves the driver's own lists in use. Macro expansion is also tested alone, since it decides
 * what may enter the SQL text.
 */
#include "data_access/DacSystemTables.h"

#include <gtest/gtest.h>

#include "FakeDriver.h"
#include "data_access/DacDatabase.h"
#include "foundation/XMLCursor.h"

namespace {

// A macro's value comes from the database parameters (DataSource) or from the caller. On the
// result side, DATA_TYPE and DATA_LENGTH are both taken from the one TYPE_TEXT column: varchar(50)
// yields a type to map and the length 50.
const char16_t kDescription[] =
    uR"(<Config>
  <SystemTables>
    <Server>FakeSQL</Server>
    <SystemQueries>
      <DatabaseNames>
        <Statement>SELECT * FROM CATALOGS</Statement>
        <Fields><Field><Name>CATALOG_NAME</Name><Source>FIELD</Source><SourceField>DBNAME</SourceField></Field></Fields>
      </DatabaseNames>
      <TableNames>
        <Statement>SELECT * FROM {$Schema}.TABLES</Statement>
        <Params><Param><Name>Schema</Name><Source>DataSource</Source><SourceField>Schema</SourceField></Param></Params>
        <Fields><Field><Name>TABLE_NAME</Name><Source>FIELD</Source><SourceField>TNAME</SourceField></Field></Fields>
      </TableNames>
      <TableFields>
        <Statement>SELECT * FROM {$schema}.COLUMNS WHERE TABLE_NAME = '{$TableName}'</Statement>
        <Params>
          <Param><Name>Schema</Name><Source>DataSource</Source><SourceField>Schema</SourceField></Param>
          <Param><Name>TableName</Name><Source>Caller</Source></Param>
        </Params>
        <Fields>
          <Field><Name>COLUMN_NAME</Name><SourceField>COL</SourceField></Field>
          <Field><Name>DATA_TYPE</Name><Source>DATA_TYPE</Source><SourceField>TYPE_TEXT</SourceField></Field>
          <Field><Name>DATA_LENGTH</Name><Source>DATA_LENGTH</Source><SourceField>TYPE_TEXT</SourceField></Field>
        </Fields>
      </TableFields>
    </SystemQueries>
    <TypeMappings>
      <Type><Name>INT</Name><SQL>integer</SQL></Type>
      <Type><Name>VARCHAR</Name><SQL>varchar</SQL></Type>
      <Type><Name>TINYINT</Name><SQL>INTEGER</SQL>
        <SubType>
          <Field><Name>KIND</Name><CheckValue></CheckValue><SQL>BLOB</SQL></Field>
          <Field><Name>KIND</Name><CheckValue>flag</CheckValue><SQL>memo</SQL></Field>
        </SubType>
      </Type>
    </TypeMappings>
  </SystemTables>
</Config>)";

class DacSystemTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeServer::Get().Reset();
    RegisterFakeDriver();
    FakeServer& s = FakeServer::Get();
    s.Table(u"T") = {{u"ID"}, {u"INTEGER"}, {}};
    s.Table(u"CATALOGS") = {{u"DBNAME"}, {u"VARCHAR(20)"}, {{u" main "}, {u"archive"}}};
    s.Table(u"SYS.TABLES") = {{u"TNAME"}, {u"VARCHAR(20)"}, {{u"O'Brien"}, {u"Plain"}}};
    // The rows are chosen for the mapping: geometry has no Type entry, and the two tinyint rows
    // differ just in KIND, once with spaces around the value and once empty.
    s.Table(u"SYS.COLUMNS") = {{u"TABLE_NAME", u"COL", u"TYPE_TEXT", u"KIND"},
                               {},
                               {{u"O'Brien", u"ID", u"int", u""},
                                {u"O'Brien", u"NAME", u"varchar(50)", u""},
                                {u"O'Brien", u"SHAPE", u"geometry", u""},
                                {u"O'Brien", u"FLAG", u"tinyint", u" flag "},
                                {u"O'Brien", u"SMALL", u"tinyint", u""},
                                {u"Plain", u"X", u"int", u""}}};
    db.SetName(u"db");
    db.SetMiddleware(u"Fake");
    // The parameters are set before the tests call LoadSystemTables and Open, because the Schema
    // value is needed to fill in {$Schema}.
    db.Params().SetValue(u"UseSystemTables", u"FakeSQL");
    db.Params().SetValue(u"Schema", u"SYS");
    root = TXMLCursorPtr(new TXMLCursor());
    root->LoadXML(kDescription);
  }

  TDacDatabase db;
  IXMLCursorPtr root;
};

TEST_F(DacSystemTablesTest, ListsComeFromTheConfiguredQueries) {
  LoadSystemTables(root, u"FakeSQL", &db);
  db.Open();
  ASSERT_TRUE(db.UseSystemTables());
  TWideStrings list;
  db.GetDatabaseNames(list);
  // The names are trimmed on the way: the server holds " main " with spaces.
  EXPECT_EQ(list.GetCommaText(), u"main,archive");
  db.GetTableNames(list);
  EXPECT_EQ(list.GetCommaText(), u"O'Brien,Plain");
  // The table name with its apostrophe is bound as a parameter; a type
  // without a mapping leaves no item; an empty CheckValue never applies.
  db.GetFieldDefs(u"O'Brien", list);
  // NAME keeps its length beside the mapped type, and SHAPE drops out. FLAG first maps to INTEGER,
  // but its trimmed KIND equals "flag" and the subtype turns it into MEMO. SMALL has an empty
  // KIND, which the empty CheckValue does not match, so INTEGER stays.
  EXPECT_EQ(list.GetCommaText(), u"ID=INTEGER,NAME=VARCHAR(50),FLAG=MEMO,SMALL=INTEGER");
  // The quotes around the macro have gone together with it: the placeholder replaces the whole
  // literal, and the name is sent as its value.
  EXPECT_TRUE(FakeServer::Get().Logged("c1 query SELECT * FROM SYS.COLUMNS WHERE TABLE_NAME = ? [O'Brien]"));
  db.GetFieldDefs(u"Plain", list);
  EXPECT_EQ(list.GetCommaText(), u"X=INTEGER");
}

// With no description selected the driver answers, and it lists every table of the fake server,
// the catalogue tables included.
TEST_F(DacSystemTablesTest, AnotherServerLeavesTheDriversLists) {
  LoadSystemTables(root, u"OtherSQL", &db);
  db.Open();
  TWideStrings list;
  db.GetFieldDefs(u"T", list);
  EXPECT_EQ(list.GetCommaText(), u"ID=INTEGER");
  db.GetTableNames(list);
  EXPECT_EQ(list.GetCommaText(), u"CATALOGS,SYS.COLUMNS,SYS.TABLES,T");
  // A server name that would end the XPath literal selects nothing either.
  LoadSystemTables(root, u"x\"] | //*[\"", &db);
  db.GetTableNames(list);
  EXPECT_EQ(list.GetCommaText(), u"CATALOGS,SYS.COLUMNS,SYS.TABLES,T");
}

TEST_F(DacSystemTablesTest, FailuresNameTheOperation) {
  LoadSystemTables(root, u"FakeSQL", &db);
  // {$Schema} stands outside quotes, where a parameter cannot replace a table prefix, so its value
  // would go into the text as it is. Anything beyond a plain name is therefore refused before the
  // statement is sent.
  db.Params().SetValue(u"Schema", u"SYS; DROP TABLE T");
  db.Close();
  LoadSystemTables(root, u"FakeSQL", &db);
  db.Open();
  TWideStrings list;
  try {
    db.GetTableNames(list);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(),
              u"TDacDatabase.SystemGetTableNames\r\nTDacDatabase.ExpandStatementParams - The value of "
              u"Schema is not a plain name");
  }
}

// Macro names match without regard to case. Outside quotes the value is written into the text, as
// dbo is here; a macro that fills a whole literal becomes a parameter. Each occurrence gets its
// own number, so the same name yields SysMacro1 and SysMacro2. An unknown macro stays as written.
TEST(ExpandStatementParams, MacrosBecomeParametersOrPlainNames) {
  TWideStrings params;
  params.SetValue(u"Name", u"it's");
  params.SetValue(u"Owner", u"dbo");
  TMacroBindings bindings;
  EXPECT_EQ(ExpandStatementParams(nullptr, params,
                                  u"SELECT * FROM {$OWNER}.T WHERE A = '{$name}' OR B = '{$Name}' "
                                  u"AND C = {$Missing}",
                                  bindings),
            u"SELECT * FROM dbo.T WHERE A = :SysMacro1 OR B = :SysMacro2 AND C = {$Missing}");
  EXPECT_EQ(bindings, (TMacroBindings{{u"SysMacro1", u"it's"}, {u"SysMacro2", u"it's"}}));
  // The value it's is fine as a bound parameter but is not a plain name, so it cannot stand
  // outside quotes.
  EXPECT_THROW(ExpandStatementParams(nullptr, params, u"SELECT {$Name}", bindings), Exception);
  // Here the macro is just a part of the literal, so replacing the whole literal with a parameter
  // would lose the percent sign; the call fails instead.
  EXPECT_THROW(ExpandStatementParams(nullptr, params, u"LIKE '{$Name}%'", bindings), Exception);
}

}  // namespace

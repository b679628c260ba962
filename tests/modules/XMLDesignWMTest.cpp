// The design actions on SQLite and on the MariaDB and PostgreSQL servers
// scripts/test starts: the listings, sample rows, statements, and who may
// run them.
#include <unistd.h>

#include <cstdlib>

#include "data_access/DacDatabase.h"
#include "data_access/DacQuery.h"
#include "modules/XMLDesignWM.h"
#include "modules/XMLModuleValues.h"
#include "tests/common/Missing.h"
#include "tests/common/ScratchFolder.h"
#include "tests/modules/ModuleAppFixture.h"

using moduletest::ModuleAppFixture;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Param(const std::string& name, const std::string& value) {
  return "<Param><Name>" + name + "</Name><Value>" + value + "</Value></Param>";
}

// One engine: its middleware, data-source parameters (empty: no server),
// the system-tables server name, its statement listing databases, and a
// connection item the request may give.
struct TEngine {
  const char* Name;
  std::string Middleware;
  std::string Params;
  std::string DatabasesStatement;
  std::string DatabaseField;
  WideString ConnectionItem;
  std::string ExpectedDatabase;
};

const char kSecurity[] =
    "<Groups><Group><ID>Designers</ID><FieldName>Tavrik_Designer</FieldName><Name>Designers</Name></Group></Groups>"
    "<Users>"
    "<User><Name>dana</Name><Name_>DANA</Name_><ID>U1</ID><Password>pw-dana</Password>"
    "<Groups><Group>Designers</Group></Groups></User>"
    "<User><Name>bob</Name><Name_>BOB</Name_><ID>U2</ID><Password>pw-bob</Password></User>"
    "</Users>";

class DesignTest : public ModuleAppFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ModuleAppFixture::SetUp();
    table = u"tavrik_design_" + IntToStrW(getpid());
    engine = MakeEngine(GetParam());
    if (engine.Params.empty())
      TAVRIK_MISSING() << "no " << engine.Name << " server for the design tests (scripts/test starts one)";
    Security(kSecurity);
    app.InitParams->SetValue(u"Tavrik_Design", u"1");
    TComPtr<TXMLCursor> tables = MakeCom<TXMLCursor>();
    tables->LoadXML(Utf8ToWide("<SystemTables><SystemTables><Server>" + std::string(engine.Name) +
                               "</Server><SystemQueries><DatabaseNames><Statement>" + engine.DatabasesStatement +
                               "</Statement><Fields><Field><Name>CATALOG_NAME</Name><Source>FIELD</Source>"
                               "<SourceField>" +
                               engine.DatabaseField +
                               "</SourceField></Field></Fields></DatabaseNames></SystemQueries></SystemTables>"
                               "</SystemTables>"));
    app.SystemTablesDoc = tables.get();
    Start("<DataSource><Name>DesignDB</Name><Middleware>" + engine.Middleware + "</Middleware><Params>" +
          engine.Params + Param("UseSystemTables", engine.Name) + "</Params></DataSource>");
    database = collection->FindDatabase(u"DesignDB");
    ASSERT_TRUE(database);
    Exec(u"DROP TABLE IF EXISTS " + table);
    Exec(u"CREATE TABLE " + table + u" (ID INTEGER, NAME VARCHAR(20), PRICE FLOAT)");
    for (int i = 1; i <= 12; ++i)
      Exec(u"INSERT INTO " + table + u" (ID, NAME, PRICE) VALUES (" + IntToStrW(i) + u", 'n" + IntToStrW(i) +
           u"', 1.5)");
  }
  void TearDown() override {
    if (database) Exec(u"DROP TABLE IF EXISTS " + table);
    ModuleAppFixture::TearDown();
  }

  TEngine MakeEngine(const std::string& name) {
    if (name == "SQLite") {
      const std::string file = win::MapPath(dir(u"design.db"));
      return {"SQLite",
              "ADO",
              Param("ConnectionString", "Provider=SQLite;Data Source=" + file),
              "SELECT name AS DBNAME FROM pragma_database_list",
              "DBNAME",
              u"",
              "main"};
    }
    if (name == "MariaDB") {
      if (Env("TAVRIK_MYSQL_HOST").empty()) return {"MariaDB"};
      return {"MariaDB", "MYSQL",
              Param("Host", Env("TAVRIK_MYSQL_HOST")) + Param("Port", Env("TAVRIK_MYSQL_PORT")) +
                  Param("Database", Env("TAVRIK_MYSQL_DB")) + Param("User", Env("TAVRIK_MYSQL_USER")) +
                  Param("Password", Env("TAVRIK_MYSQL_PASSWORD")),
              "SELECT SCHEMA_NAME AS DBNAME FROM information_schema.SCHEMATA", "DBNAME",
              // An encoded comma separates items as a plain one does.
              u"Host=" + Utf8ToWide(Env("TAVRIK_MYSQL_HOST")) + u"%2CPort=" + Utf8ToWide(Env("TAVRIK_MYSQL_PORT")),
              Env("TAVRIK_MYSQL_DB")};
    }
    if (Env("TAVRIK_PG_HOST").empty()) return {"PostgreSQL"};
    return {"PostgreSQL",
            "PostgreSQL",
            Param("host", Env("TAVRIK_PG_HOST")) + Param("port", Env("TAVRIK_PG_PORT")) +
                Param("dbname", Env("TAVRIK_PG_DB")) + Param("user", Env("TAVRIK_PG_USER")) +
                Param("password", Env("TAVRIK_PG_PASSWORD")),
            "SELECT datname AS dbname FROM pg_database",
            "dbname",
            u"host=" + Utf8ToWide(Env("TAVRIK_PG_HOST")),
            Env("TAVRIK_PG_DB")};
  }

  void Exec(const WideString& sql) {
    TDacQuery q;
    q.SetDatabase(database);
    q.SQL().SetText(sql);
    q.ExecSQL();
  }
  int CountRows() {
    TDacQuery q;
    q.SetDatabase(database);
    q.SQL().SetText(u"SELECT COUNT(*) FROM " + table);
    q.Open();
    const int n = int(StrToInt64DefW(q.GetFieldNoAsString(0), -1));
    q.Close();
    return n;
  }
  // The designer's request: Dana, logged in, member of the designers.
  TComPtr<TXMLRequest> Designer(const WideString& Action,
                                std::initializer_list<std::pair<const char16_t*, WideString>> Values = {}) {
    TComPtr<TXMLRequest> r = Request(Action, Values);
    r->GetContext()->SetValue(u"Tavrik_UserName", u"dana");
    r->GetContext()->SetValue(u"Tavrik_Password", u"pw-dana");
    return r;
  }

  // A batch request of a user who logs in with his password.
  TComPtr<TXMLRequest> BatchAs(const WideString& User, const WideString& Password, const WideString& Statement) {
    TComPtr<TXMLRequest> r =
        Request(u"Tavrik_Design_BatchSQL", {{u"DataSource", u"DesignDB"}, {u"SQLStatement", Statement}});
    r->GetContext()->SetValue(u"Tavrik_UserName", User);
    r->GetContext()->SetValue(u"Tavrik_Password", Password);
    return r;
  }

  TEngine engine;
  WideString table;
  TDacDatabase* database = nullptr;
};

TEST_P(DesignTest, ListsTablesFieldsAndParameters) {
  const WideString tables = Run(Designer(u"Tavrik_Design_ListTables", {{u"DataSource", u"DesignDB"}}));
  bool listed = false;
  for (const WideString& name : Texts(tables, u"/document/Tables/Table/Name"))
    listed = listed || SameTextW(name, table);
  EXPECT_TRUE(listed) << U8(tables);

  const WideString fields =
      Run(Designer(u"Tavrik_Design_ListFields", {{u"DataSource", u"DesignDB"}, {u"TableName", table}}));
  const std::vector<WideString> names = Texts(fields, u"/document/Fields/Field/Name");
  ASSERT_EQ(names.size(), 3u) << U8(fields);
  EXPECT_TRUE(SameTextW(names[0], u"ID") && SameTextW(names[1], u"NAME") && SameTextW(names[2], u"PRICE"));
  EXPECT_EQ(Texts(fields, u"/document/Fields/Field/Type").size(), 3u);
  EXPECT_FALSE(Texts(fields, u"/document/Fields/Field/Type")[0].empty());

  const WideString params =
      Run(Designer(u"Tavrik_Design_ListParams",
                   {{u"DataSource", u"DesignDB"},
                    {u"SQLStatement", u"SELECT * FROM " + table + u" WHERE NAME <> :NM AND ID > :LO"}}));
  EXPECT_EQ(Texts(params, u"/document/Params/Param/Name"), (std::vector<WideString>{u"NM", u"LO"})) << U8(params);
}

TEST_P(DesignTest, SampleRowsFollowTheRequest) {
  const WideString all = Run(Designer(u"Tavrik_Design_TableSample",
                                      {{u"DataSource", u"DesignDB"}, {u"SQLStatement", u"SELECT * FROM " + table}}));
  EXPECT_EQ(Texts(all, u"//SAMPLERECORD").size(), 10u) << U8(all);  // MaxRows defaults to 10

  TComPtr<TXMLRequest> r = Designer(u"Tavrik_Design_TableSample",
                                    {{u"DataSource", u"DesignDB"},
                                     {u"SQLStatement", u"SELECT ID FROM " + table + u" WHERE ID > :LO ORDER BY ID"},
                                     {u"ParamTypes", u"LO=INTEGER"},
                                     {u"ParamValues", u"LO=9"},
                                     {u"MaxRows", u"2"}});
  const WideString some = Run(r);
  EXPECT_EQ(Texts(some, u"//SAMPLERECORD").size(), 2u) << U8(some);
  // The value the caller gave stays the client's.
  bool client = false;
  EXPECT_EQ(gram::MarkedValue(r->GetContext().get(), u"LO", client), u"9");
  EXPECT_TRUE(client);

  // Columns the statement leaves without an XML name are written under
  // their position.
  const WideString unnamed = Run(Designer(
      u"Tavrik_Design_TableSample",
      {{u"DataSource", u"DesignDB"}, {u"SQLStatement", u"SELECT ID, ID * 6 FROM " + table + u" WHERE ID = 7"}}));
  EXPECT_EQ(Texts(unnamed, u"//SAMPLERECORD/COLUMN2"), (std::vector<WideString>{u"42"})) << U8(unnamed);
  EXPECT_EQ(Texts(unnamed, u"//SAMPLERECORD/*[1]"), (std::vector<WideString>{u"7"})) << U8(unnamed);
  const WideString one =
      Run(Designer(u"Tavrik_Design_TableSample", {{u"DataSource", u"DesignDB"}, {u"SQLStatement", u"SELECT 1 + 1"}}));
  EXPECT_EQ(Texts(one, u"//SAMPLERECORD/COLUMN1"), (std::vector<WideString>{u"2"})) << U8(one);
}

TEST_P(DesignTest, BatchRunsTheStatementWithItsParameters) {
  Run(Designer(u"Tavrik_Design_BatchSQL",
               {{u"DataSource", u"DesignDB"},
                {u"SQLStatement", u"INSERT INTO " + table + u" (ID, NAME) VALUES (:ID, :NAME)"},
                {u"ParamValues", u"ID=13,NAME=O'Brien"}}));
  EXPECT_EQ(CountRows(), 13);
}

TEST_P(DesignTest, ListsTheDatabasesOfAConfiguredServerOnly) {
  const WideString listed =
      Run(Designer(u"Tavrik_Design_ListDatabases",
                   {{u"DataSource", Utf8ToWide(engine.Middleware)}, {u"TableName", engine.ConnectionItem}}));
  bool found = false;
  for (const WideString& name : Texts(listed, u"/document/Databases/Database/Name"))
    found = found || SameTextW(name, Utf8ToWide(engine.ExpectedDatabase));
  EXPECT_TRUE(found) << U8(listed);

  // A server no data source names, and a middleware no driver answers.
  const WideString other = Run(Designer(u"Tavrik_Design_ListDatabases", {{u"DataSource", Utf8ToWide(engine.Middleware)},
                                                                         {u"TableName", u"Host=10.1.2.3%2CPort=1"}}));
  EXPECT_TRUE(Contains(other, u"The connection parameters name no data source")) << U8(other);
  EXPECT_TRUE(Contains(Run(Designer(u"Tavrik_Design_ListDatabases", {{u"DataSource", u"Bogus"}})),
                       u"Middleware \"Bogus\" is not a known driver"));
}

TEST_P(DesignTest, ListingDatabasesWithoutASystemQuerySaysSo) {
  app.SystemTablesDoc = nullptr;
  const WideString listed =
      Run(Designer(u"Tavrik_Design_ListDatabases",
                   {{u"DataSource", Utf8ToWide(engine.Middleware)}, {u"TableName", engine.ConnectionItem}}));
  EXPECT_TRUE(Contains(listed, u"The middleware " + Utf8ToWide(engine.Middleware) + u" has no list of databases"))
      << U8(listed);
}

std::string EngineName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(Engines, DesignTest, ::testing::Values("SQLite", "MariaDB", "PostgreSQL"), EngineName);

// ---- who may design (SQLite) --------------------------------------------------------------

class DesignAccessTest : public DesignTest {};

TEST_P(DesignAccessTest, OnlyADesignerOfADesignInstallationRunsStatements) {
  const WideString insert = u"INSERT INTO " + table + u" (ID) VALUES (99)";
  struct TCase {
    const char* label;
    const char16_t* design;
    const char16_t* user;
    const char16_t* password;
  } cases[] = {{"design off", u"0", u"dana", u"pw-dana"},
               {"design absent", u"", u"dana", u"pw-dana"},
               {"not a designer", u"1", u"bob", u"pw-bob"},
               {"anonymous", u"1", u"", u""},
               {"wrong password", u"1", u"dana", u"nope"}};
  for (const TCase& c : cases) {
    app.InitParams->SetValue(u"Tavrik_Design", c.design);
    TComPtr<TXMLRequest> r = BatchAs(c.user, c.password, insert);
    // A client claiming the designers' flag changes nothing.
    gram::SetMarkedValue(r->GetContext().get(), u"Tavrik_Designer", u"1", true);
    const WideString out = Run(r);
    // Refused by the module, or already by the service security the sample ships.
    EXPECT_TRUE(Contains(out, u"Tavrik_ACCESS_DENIED") || Contains(out, u"Tavrik_AUTHENTICATION_REQUIRED"))
        << c.label << ": " << U8(out);
    EXPECT_EQ(CountRows(), 12) << c.label;
  }
  app.InitParams->SetValue(u"Tavrik_Design", u"1");
  Run(Designer(u"Tavrik_Design_BatchSQL", {{u"DataSource", u"DesignDB"}, {u"SQLStatement", insert}}));
  EXPECT_EQ(CountRows(), 13);
}

TEST_P(DesignAccessTest, WithoutServiceSecurityTheModuleStillAdmitsOnlyDesignersAndTheSupervisor) {
  app.Security.CheckAuthorization = nullptr;
  app.InitParams->SetValue(u"Tavrik_SupervisorEmail", u"root@shop.test");
  app.InitParams->SetValue(u"Tavrik_SupervisorPassword", u"sup-pw");
  const WideString insert = u"INSERT INTO " + table + u" (ID) VALUES (99)";
  struct TCase {
    const char* label;
    const char16_t* user;
    const char16_t* password;
    const char16_t* supervisor;
    bool admitted;
  } cases[] = {{"not a designer", u"bob", u"pw-bob", u"", false},
               {"anonymous", u"", u"", u"", false},
               {"wrong supervisor password", u"", u"", u"wrong", false},
               {"supervisor", u"", u"", u"sup-pw", true},
               {"designer", u"dana", u"pw-dana", u"", true}};
  int rows = 12;
  for (const TCase& c : cases) {
    TComPtr<TXMLRequest> r = BatchAs(c.user, c.password, insert);
    if (*c.supervisor) {
      gram::SetMarkedValue(r->GetContext().get(), u"Tavrik_SupervisorEmail", u"root@shop.test", true);
      gram::SetMarkedValue(r->GetContext().get(), u"Tavrik_SupervisorPassword", c.supervisor, true);
    }
    const WideString out = Run(r);
    if (c.admitted) ++rows;
    EXPECT_EQ(Contains(out, u"Tavrik_ACCESS_DENIED"), !c.admitted) << c.label << ": " << U8(out);
    EXPECT_EQ(CountRows(), rows) << c.label;
  }
}

TEST_P(DesignAccessTest, RequestValuesStayTheClients) {
  // The caller's statement is not expanded: a reference in it stays text.
  TComPtr<TXMLRequest> r = Designer(u"Tavrik_Design_TableSample",
                                    {{u"DataSource", u"DesignDB"}, {u"SQLStatement", u"SELECT '{$Secret}' AS V"}});
  r->GetContext()->SetValue(u"Secret", u"s3cret");
  const WideString out = Run(r);
  EXPECT_EQ(Texts(out, u"//SAMPLERECORD/V"), std::vector<WideString>{u"{$Secret}"}) << U8(out);

  // Parameter values never take a name the server keeps for itself.
  for (const char16_t* values : {u"Tavrik_UserID=U1", u"Request.RemoteAddr=127.0.0.1", u"Tavrik_Designer=1"}) {
    const WideString refused = Run(
        Designer(u"Tavrik_Design_BatchSQL",
                 {{u"DataSource", u"DesignDB"}, {u"SQLStatement", u"DELETE FROM " + table}, {u"ParamValues", values}}));
    EXPECT_TRUE(Contains(refused, u"Tavrik_RESERVED_NAME")) << U8(values) << ": " << U8(refused);
  }
  EXPECT_EQ(CountRows(), 12);
}

// A batch may attach a database of its data source's folder only, and the
// connection, kept for later requests, holds no attachment after it.
TEST_P(DesignAccessTest, BatchesAttachOnlyInsideTheDataFolderAndLeaveNothingAttached) {
  testsupport::ScratchFolder outside;
  const std::string forged = outside.File("y.db");
  const WideString refused = Run(
      Designer(u"Tavrik_Design_BatchSQL",
               {{u"DataSource", u"DesignDB"},
                {u"SQLStatement", Utf8ToWide("ATTACH DATABASE '" + forged + "' AS y; CREATE TABLE y.t (a INTEGER)")}}));
  EXPECT_TRUE(Contains(refused, u"ATTACH of a file outside the data source's folder is refused")) << U8(refused);
  EXPECT_NE(access(forged.c_str(), F_OK), 0);

  const std::string inside = win::MapPath(dir(u"in.db"));
  Run(Designer(u"Tavrik_Design_BatchSQL", {{u"DataSource", u"DesignDB"},
                                           {u"SQLStatement", Utf8ToWide("ATTACH DATABASE '" + inside +
                                                                        "' AS y; CREATE TABLE y.t (a INTEGER); "
                                                                        "INSERT INTO y.t VALUES (7)")}}));
  EXPECT_EQ(access(inside.c_str(), F_OK), 0);
  TDacQuery q;
  q.SetDatabase(database);
  q.SQL().SetText(u"SELECT group_concat(name) FROM pragma_database_list");
  q.Open();
  EXPECT_EQ(q.GetFieldNoAsString(0), u"main");
  q.Close();
}

TEST_P(DesignAccessTest, MissingArgumentsAreNamed) {
  EXPECT_TRUE(Contains(Run(Designer(u"Tavrik_Design_ListTables")), u"DataSource is missing"));
  const WideString unknown = Run(Designer(u"Tavrik_Design_ListTables", {{u"DataSource", u"Nowhere"}}));
  EXPECT_TRUE(Contains(unknown, u"Database \"Nowhere\" not found")) << U8(unknown);
  EXPECT_TRUE(
      Contains(Run(Designer(u"Tavrik_Design_ListFields", {{u"DataSource", u"DesignDB"}})), u"TableName is missing"));
  EXPECT_TRUE(Contains(Run(Designer(u"Tavrik_Design_ListDatabases")), u"Middleware is missing"));
}

INSTANTIATE_TEST_SUITE_P(Engines, DesignAccessTest, ::testing::Values("SQLite"), EngineName);

TEST(FormDecodeTest, EscapesPlusAndUtf8) {
  EXPECT_EQ(FormDecode(u"Host=a%2CPort=5"), u"Host=a,Port=5");
  EXPECT_EQ(FormDecode(u"Data+Source"), u"Data Source");
  EXPECT_EQ(FormDecode(u"caf%C3%A9"), u"caf\u00E9");
  EXPECT_EQ(FormDecode(u"100%"), u"100%");
  EXPECT_EQ(FormDecode(u"%zz%4"), u"%zz%4");
}

}  // namespace

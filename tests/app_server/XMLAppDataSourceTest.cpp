// The data sources around a request: committed and closed after it, and
// chosen per request when dynamic databases are on.
#include <sqlite3.h>

#include "data_access/DacDatabase.h"
#include "data_access/DacQuery.h"
#include "foundation/Files.h"
#include "tests/app_server/AppFixture.h"

namespace {

std::string DataSource(const std::string& name, const std::string& file) {
  return "<DataSource><Name>" + name +
         "</Name><Middleware>ADO</Middleware><Params><Param><Name>ConnectionString"
         "</Name><Value>Provider=SQLite;Data Source=" +
         file + "</Value></Param></Params></DataSource>";
}

// Rows of the table as another connection sees them.
int CountRows(const std::string& file) {
  sqlite3* db = nullptr;
  int rows = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Orders", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      rows = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

class XMLAppDataSourceTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    orders = win::MapPath(dir(u"orders.db"));
    archive = win::MapPath(dir(u"archive.db"));
    for (const std::string& file : {orders, archive}) {
      sqlite3* db = nullptr;
      sqlite3_open(file.c_str(), &db);
      sqlite3_exec(db, "CREATE TABLE Orders (No INTEGER)", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
    TComPtr<TXMLCursor> sources = MakeCom<TXMLCursor>();
    sources->LoadXML(Utf8ToWide("<DataSources>" + DataSource("OrdersDB", orders) + "</DataSources>"));
    app.DataSourcesConfig = sources.get();
    user = Pool(u"User", 1);
    collection = user->GetXMLCollection(0);
    database = collection->FindDatabase(u"OrdersDB");
    ASSERT_TRUE(database);
    // Record writes a row inside a transaction it leaves open.
    RecordHook() = [this](IXMLContext*) {
      if (!database->Connected()) database->Open();
      database->StartTransaction();
      TDacQuery insert;
      insert.SetDatabase(database);
      insert.SQL().SetText(u"INSERT INTO Orders (No) VALUES (1)");
      insert.ExecSQL();
    };
  }
  void Run() {
    TComPtr<TXMLRequest> r = Request(u"Record");
    r->GetContext()->SetValue(u"Tavrik_RaiseException", u"1");
    app.DispatchLocalRequest(R2(r), WideString());
    EXPECT_EQ(r->GetLogErrors(), nullptr) << U8(r->GetLogErrors()->GetText());
  }

  std::string orders, archive;
  TXMLCollectionPool* user = nullptr;
  TXMLCollection* collection = nullptr;
  TDacDatabase* database = nullptr;
};

TEST_F(XMLAppDataSourceTest, OpenTransactionsAreCommittedAfterEveryRequest) {
  Run();
  EXPECT_EQ(CountRows(orders), 1);
  EXPECT_TRUE(database->Connected());  // KeepConnection
}

TEST_F(XMLAppDataSourceTest, ForceCommitOffLeavesThemOpen) {
  app.InitParams->SetValue(u"Tavrik_ForceCommit", u"0");
  Run();
  EXPECT_EQ(CountRows(orders), 0);
  database->Rollback();
}

TEST_F(XMLAppDataSourceTest, ADataSourceWithoutKeepConnectionIsClosed) {
  database->SetKeepConnection(false);
  Run();
  EXPECT_FALSE(database->Connected());
  EXPECT_EQ(CountRows(orders), 1);
}

// Record writes into both databases; the orders refer to customers through
// a foreign key checked only at the commit.
class XMLAppCommitTest : public XMLAppDataSourceTest {
 protected:
  void SetUp() override {
    XMLAppDataSourceTest::SetUp();
    sqlite3* db = nullptr;
    sqlite3_open(orders.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE Customers (ID INTEGER PRIMARY KEY); INSERT INTO Customers VALUES (1);"
                 "CREATE TABLE Lines (No INTEGER, Customer INTEGER REFERENCES Customers (ID) DEFERRABLE INITIALLY "
                 "DEFERRED)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    TComPtr<TXMLCursor> sources = MakeCom<TXMLCursor>();
    sources->LoadXML(Utf8ToWide("<DataSources>" + DataSource("OrdersDB", orders) + DataSource("ArchiveDB", archive) +
                                "</DataSources>"));
    app.DataSourcesConfig = sources.get();
    both = Pool(u"Async", 1);  // a pool of its own with every data source
    TXMLCollection* c = both->GetXMLCollection(0);
    ASSERT_TRUE(c->FindDatabase(u"OrdersDB") && c->FindDatabase(u"ArchiveDB")) << c->GetDatabaseCount();
    // Data sources are found by any spelling of their names.
    EXPECT_EQ(c->FindDatabase(u"ordersdb"), c->FindDatabase(u"OrdersDB"));
    EXPECT_NE(c->FindDatabase(u"ordersdb"), c->FindDatabase(u"ArchiveDB"));
    RecordHook() = [this, c](IXMLContext* context) {
      auto run = [](TDacDatabase* database, const WideString& sql) {
        TDacQuery query;
        query.SetDatabase(database);
        query.SQL().SetText(sql);
        query.ExecSQL();
      };
      TDacDatabase* first = c->FindDatabase(u"OrdersDB");
      TDacDatabase* second = c->FindDatabase(u"ArchiveDB");
      for (TDacDatabase* database : {first, second})
        if (!database->Connected()) database->Open();
      run(first, u"PRAGMA foreign_keys = ON");
      for (TDacDatabase* database : {first, second}) database->StartTransaction();
      run(first, u"INSERT INTO Lines (No, Customer) VALUES (1, " + context->GetValue(u"Customer") + u")");
      run(second, u"INSERT INTO Orders (No) VALUES (1)");
    };
  }
  int CountLines() {
    sqlite3* db = nullptr;
    int rows = -1;
    sqlite3_open_v2(orders.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Lines", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      rows = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
  }
  TComPtr<TXMLRequest> Post(const WideString& customer) {
    TComPtr<TXMLRequest> r = Request(u"Record");
    r->GetContext()->SetValue(u"Tavrik_RaiseException", u"1");
    r->GetContext()->SetValue(u"Customer", customer);
    bool handled = false;
    try {
      app.GetAvailableXMLCollectionAndDispatchRequest(both, R2(r), handled);
    } catch (const Exception& e) {
      failure = e.Message();
    }
    return r;
  }
  TXMLCollectionPool* both = nullptr;
  WideString failure;
};

TEST_F(XMLAppCommitTest, ARefusedCommitFailsTheRequestAndEveryOtherDataSourceIsStillCommitted) {
  Post(u"9");
  EXPECT_TRUE(Contains(failure, u"FOREIGN KEY constraint failed")) << U8(failure);
  EXPECT_EQ(CountLines(), 0);
  EXPECT_EQ(CountRows(archive), 1);  // the database after the refused one was committed too
  EXPECT_EQ(both->GetIdleCount(), 1);
  // Nothing is left open into the collection's next request.
  failure.clear();
  Post(u"1");
  EXPECT_EQ(failure, u"");
  EXPECT_EQ(CountLines(), 1);
  EXPECT_EQ(CountRows(archive), 2);
}

TEST_F(XMLAppDataSourceTest, DynamicDatabasesChooseTheDataSourceOfTheRequest) {
  app.InitParams->SetValue(u"Tavrik_DynamicDatabases", u"1");
  app.DatabasesFile = dir(u"Databases.xml");
  WriteText(app.DatabasesFile, "<DataSources>" + DataSource("Archive", archive) + "</DataSources>");
  TComPtr<TXMLRequest> r = Request(u"Record");
  r->GetContext()->SetValue(u"Tavrik_OrdersDB", u"Archive");
  r->GetContext()->SetValue(u"Tavrik_RaiseException", u"1");
  app.DispatchLocalRequest(R2(r), WideString());
  EXPECT_EQ(CountRows(archive), 1);
  EXPECT_EQ(CountRows(orders), 0);
  // Without the value the database's own definition comes back.
  Run();
  EXPECT_EQ(CountRows(orders), 1);

  TComPtr<TXMLRequest> unknown = Request(u"Record");
  unknown->GetContext()->SetValue(u"Tavrik_OrdersDB", u"Nowhere");
  unknown->GetContext()->SetValue(u"Tavrik_RaiseException", u"1");
  app.DispatchLocalRequest(R2(unknown), WideString());
  EXPECT_TRUE(Contains(unknown->GetLogErrors()->GetText(), u"TXMLApplication.XMLCollectionDispatchRequest"));

  app.DatabasesFile = dir(u"missing.xml");
  TComPtr<TXMLRequest> missing = Request(u"Record");
  missing->GetContext()->SetValue(u"Tavrik_OutputFormat", u"XML");
  missing->GetContext()->SetValue(u"Tavrik_FormError", u"0");
  app.DispatchLocalRequest(R2(missing), WideString());
  // The client is told the file's name, not the server's folder.
  EXPECT_TRUE(Contains(missing->GetContent(), u"Databases file not found: missing.xml")) << U8(missing->GetContent());
  EXPECT_FALSE(Contains(missing->GetContent(), dir(u"missing.xml")));
}

}  // namespace

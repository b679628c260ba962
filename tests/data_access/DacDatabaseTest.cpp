/*
 * Exercises TDacDatabase against a fake server whose log, tables and failure switches the tests
 * read and set directly. Opening a database picks a driver by middleware name, and bound queries
 * get their driver queries from it, so closing or losing the connection also drops those. The
 * first fixture leaves the database closed so that each test can choose its settings before Open.
 * The pool fixture builds on it and opens with pooling on, where reading queries take items by
 * depth and ExecSQL normally goes to a separate connection.
 */
#include "data_access/DacDatabase.h"

#include <gtest/gtest.h>

#include "FakeDriver.h"
#include "data_access/DacQuery.h"
#include "foundation/Process.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "platform/com/AutoObject.h"

namespace {

class DacDatabaseTest : public ::testing::Test {
 protected:
  // Resetting the fake server first also gives a known start to its connection numbers; tests that
  // look for "c1 commit" in the log rely on that.
  void SetUp() override {
    ResetFakeServer();
    db.SetName(u"db");
    db.SetMiddleware(u"Fake");
  }

  // Binding a query does not open the database. The returned query is a local of the test body, so
  // it is destroyed before the fixture's database.
  std::unique_ptr<TDacQuery> NewQuery(const char16_t* name, const char16_t* sql = u"SELECT * FROM T") {
    auto q = std::make_unique<TDacQuery>();
    q->SetName(name);
    q->SetDatabase(&db);
    q->SQL().SetText(sql);
    return q;
  }

  // The second argument puts the exception class in front of the text, so these tests check the
  // class as well as the message.
  std::string Message(const std::function<void()>& f) { return ErrorOf(f, true); }

  TDacDatabase db;
};

TEST_F(DacDatabaseTest, MiddlewareChoosesRegisteredDriverWithoutRegardToCase) {
  RegisterFakeDriver(u"MYSQL");
  db.SetMiddleware(u"mysql");
  db.Open();
  EXPECT_TRUE(db.Connected());
  // Open itself adds the SQLFormat entry; the test did not set it.
  EXPECT_EQ(db.Params().GetValue(u"SQLFormat"), u"TEXT");
  // The driver registration is not tied to the fixture's database, so it is taken back here to
  // keep it from reaching later tests.
  UnregisterDacDriver(u"MYSQL");
}

// With no registered driver of that name, the identifier is built from the middleware: Firebird
// gives LibDacFirebird.DacFirebirdDatabase. The error prefixes run from the outer call to the
// inner one.
TEST_F(DacDatabaseTest, OutsideDriverIsAskedForByProgramIdentifier) {
  db.SetMiddleware(u"Firebird");
  const std::string m = Message([&] { db.Open(); });
  EXPECT_EQ(m.rfind("EDatabaseError: TDacDatabase.Open - TDacDatabase.CreateDatabase - db - "
                    "Cannot create LibDacFirebird.DacFirebirdDatabase\r\n",
                    0),
            0u)
      << m;
  EXPECT_FALSE(db.Connected());
}

TEST_F(DacDatabaseTest, OutsideDriverFromTheClassRegistryServesDatabaseAndQueries) {
  RegisterFakeOutsideDriver(u"Outside");
  db.SetMiddleware(u"Outside");
  db.Open();
  auto q = NewQuery(u"q", u"SELECT * FROM T WHERE ID = :id");
  q->Prepare();
  // Parameters count from 0 in the order of the statement, so index 0 is :id and the row with ID 2
  // comes back.
  q->SetParamNoAsString(0, u"2");
  q->Open();
  EXPECT_EQ(q->GetFieldAsString(u"name"), u"two");
  EXPECT_NE(FakeConnectionId(db.DriverDatabase().get()), 0);
  // Scripts reach the driver by name.
  EXPECT_TRUE(DispCall(db.DriverDatabase().get(), u"getconnected").ToBool());
}

// The middleware becomes part of a program identifier, so a name with dots and slashes is turned
// down. The message still shows the identifier it would have formed.
TEST_F(DacDatabaseTest, MiddlewareThatIsNotAPlainNameIsRefused) {
  db.SetMiddleware(u"../../tmp/evil");
  const std::string m = Message([&] { db.Open(); });
  EXPECT_NE(m.find("Cannot create LibDac../../tmp/evil.Dac../../tmp/evilDatabase\r\n"
                   "Invalid middleware name"),
            std::string::npos)
      << m;
}

// An empty middleware means there is no driver to create: Open returns without an error, and
// callers have to look at Connected to learn that nothing was opened.
TEST_F(DacDatabaseTest, EmptyMiddlewareMakesOpenSilent) {
  db.SetMiddleware(u"");
  db.Open();
  EXPECT_FALSE(db.Connected());
  EXPECT_FALSE(db.DriverDatabase());
}

// A driver object exists by the time the connection fails, so Open has to release it before
// passing the error on with its own prefix.
TEST_F(DacDatabaseTest, FailedOpenClosesAndPrefixes) {
  FakeServer::Get().Down = true;
  EXPECT_EQ(Message([&] { db.Open(); }), "EDatabaseError: TDacDatabase.Open - Cannot connect to the fake server");
  EXPECT_FALSE(db.DriverDatabase());
}

// SetParams compares the lists first. An equal list leaves the connection alone; a differing one
// is stored and closes the connection, and reopening is left to the next Open.
TEST_F(DacDatabaseTest, SameParamsKeepTheConnectionOtherParamsClose) {
  db.Params().SetValue(u"Server", u"a");
  db.Open();
  TWideStrings same;
  same.Assign(db.Params());
  db.SetParams(same);
  EXPECT_TRUE(db.Connected());
  same.SetValue(u"Server", u"b");
  db.SetParams(same);
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(db.Params().GetValue(u"Server"), u"b");
}

// The parameters reach a driver that takes the list as the list, item for
// item, never as comma text; a driver without it gets the comma text of
// the same items.
TEST_F(DacDatabaseTest, ADriverThatTakesTheListGetsTheParamsWithoutCommaText) {
  // The items carry a comma, quotes, Cyrillic letters and outer spaces, the characters that a
  // faulty trip through comma text would damage.
  const std::vector<WideString> items = {u"Password=a, \"quoted\" pass",
                                         u"Database=\u0434\u0430\u043d\u043d\u044b\u0435", u"Host= spaced "};
  for (const WideString& item : items) db.Params().Add(item);
  std::vector<WideString> expected = items;
  // Open appends SQLFormat once. The second pass finds it already there, so the same expected list
  // holds for both drivers.
  expected.push_back(u"SQLFormat=TEXT");
  RegisterFakeDriver(u"LISTING", true);
  for (const bool list : {true, false}) {
    SCOPED_TRACE(list ? "list" : "comma text");
    // Setting another middleware has to let go of the driver from the first pass, or the second
    // Open would keep using it.
    db.SetMiddleware(list ? u"Listing" : u"Fake");
    db.Open();
    const FakeParamsGiven given = FakeParams(db.DriverDatabase().get());
    EXPECT_EQ(given.AsList, list);
    EXPECT_EQ(given.Items, expected);
  }
  UnregisterDacDriver(u"LISTING");
}

// Between BeginLoading and EndLoading a request to connect is just remembered, so properties
// loaded after it can still take effect before the connection is made.
TEST_F(DacDatabaseTest, DeferredConnectionWhileLoading) {
  db.BeginLoading();
  db.SetConnected(true);
  EXPECT_FALSE(db.Connected());
  db.EndLoading();
  EXPECT_TRUE(db.Connected());
}

// Starts and commits move a level counter, and the server sees a commit when the level falls from
// 1 to 0. Two starts give level 2: the first Commit makes it 1 and logs nothing, the second makes
// it 0 and logs one. Rollback drops from 2 straight to 0, so the Commit after it adds no entry and
// the count stays 1.
TEST_F(DacDatabaseTest, TransactionsNestOnTheConnection) {
  EXPECT_EQ(Message([&] { db.StartTransaction(); }), "Exception: Database is not connected");
  db.Open();
  db.StartTransaction();
  db.StartTransaction();
  EXPECT_EQ(FakeLevel(db.DriverDatabase().get()), 2);
  db.Commit();
  EXPECT_EQ(FakeServer::Get().LogOf("c1 commit").size(), 0u);
  db.Commit();
  EXPECT_TRUE(FakeServer::Get().Logged("c1 commit"));
  db.StartTransaction();
  db.StartTransaction();
  db.Rollback();
  EXPECT_EQ(FakeLevel(db.DriverDatabase().get()), 0);
  db.Commit();  // level 0: nothing
  EXPECT_EQ(FakeServer::Get().LogOf("c1 commit").size(), 1u);
}

// The original error reaches the caller even though the connection is closed along the way.
// Opening a bound query is then enough to reconnect, without a call to db.Open.
TEST_F(DacDatabaseTest, FailedCommitOnADeadConnectionClosesAndTheNextOpenReconnects) {
  db.Open();
  db.StartTransaction();
  FakeServer::Get().Down = true;
  EXPECT_EQ(Message([&] { db.Commit(); }), "EDatabaseError: TDacDatabase.Commit - Connection lost");
  EXPECT_FALSE(db.Connected());
  FakeServer::Get().Down = false;
  auto q = NewQuery(u"q");
  q->Open();
  EXPECT_TRUE(db.Connected());
  EXPECT_EQ(q->GetFieldAsString(u"NAME"), u"one");
}

// The probe uses up whatever transaction is open: the level goes from 1 to 0 although the
// connection stays. Code that probes in the middle of a transaction must start a new one.
TEST_F(DacDatabaseTest, ProbeKeepsALiveConnectionAndEndsItsTransaction) {
  db.Open();
  db.StartTransaction();
  EXPECT_TRUE(db.CheckConnection());
  EXPECT_TRUE(db.Connected());
  EXPECT_EQ(FakeLevel(db.DriverDatabase().get()), 0);
  FakeServer::Get().TransactionsOff = true;
  EXPECT_TRUE(db.CheckConnection());
}

TEST_F(DacDatabaseTest, ProbeAfterAFailedStatementClosesADeadConnection) {
  std::vector<std::string> lines;
  if (!FoundationStarted()) StartFoundation();
  TLogSettings settings;
  settings.DefaultOn = true;
  settings.LogDir = u"c:\\temp\\daclog";
  settings.OnLog = [&](const WideString& line) { lines.push_back(U8(line)); };
  TLogSettings* saved = LogSettings;
  const bool savedActive = LogActive, savedInfo = LogLevelInfo;
  LogSettings = &settings;
  LogActive = LogLevelInfo = true;

  auto q = NewQuery(u"q");
  db.Open();
  FakeServer::Get().Down = true;
  // The failed statement makes the query probe its database. The probe finds the connection dead
  // and closes it, which also drops the driver query, while the caller still gets the statement's
  // own error.
  EXPECT_EQ(Message([&] { q->Open(); }),
            "EDatabaseError: TDacQuery.Open - TDacQuery.GetPreparedQuery - Connection lost");
  EXPECT_FALSE(db.Connected());
  EXPECT_FALSE(q->DriverQuery());  // the database dropped the query's driver query

  // The log settings are global and point at a local object, so they are put back before the
  // ASSERT below, which leaves the test at once when it fails.
  LogSettings = saved;
  LogActive = savedActive;
  LogLevelInfo = savedInfo;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("TDacDatabase"), std::string::npos);
  EXPECT_NE(lines[0].find("CheckConnection - Closing Database"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("CheckConnection - Database closed"), std::string::npos);

  FakeServer::Get().Down = false;
  q->Open();
  EXPECT_TRUE(db.Connected());
  EXPECT_FALSE(q->Eof());
}

// With a driver the list is replaced, not added to: "kept" is gone once "T" arrives. Without one
// the caller's list is left as it was, so old content can remain.
TEST_F(DacDatabaseTest, MetadataListsComeFromTheDriver) {
  TWideStrings list;
  list.Add(u"kept");
  db.GetTableNames(list);  // no driver yet: unchanged
  EXPECT_EQ(list.GetCommaText(), u"kept");
  db.Open();
  db.GetTableNames(list);
  EXPECT_EQ(list.GetCommaText(), u"T");
  db.GetFieldDefs(u"T", list);
  EXPECT_EQ(list.GetCommaText(), u"ID=INTEGER,NAME=VARCHAR(50)");
  EXPECT_EQ(Message([&] { db.DriverDatabase()->GetProcedureNames(u""); }),
            "EOleException: GetProcedureNames not implemented");
}

// Close reaches each query bound to the database. A query object survives this with its SQL text,
// so a plain Open is enough to use it again.
TEST_F(DacDatabaseTest, CloseClosesBoundQueriesAndDropsTheirDriverQueries) {
  auto q = NewQuery(u"q");
  q->Open();
  EXPECT_TRUE(q->Active());
  db.Close();
  EXPECT_FALSE(q->DriverQuery());
  EXPECT_FALSE(q->Active());
  q->Open();  // a new driver query on a new connection
  EXPECT_TRUE(q->Active());
}

TEST_F(DacDatabaseTest, DestroyingTheDatabaseUnbindsItsQueries) {
  auto other = std::make_unique<TDacDatabase>();
  other->SetMiddleware(u"Fake");
  auto q = std::make_unique<TDacQuery>();
  q->SetDatabase(other.get());
  q->SQL().SetText(u"SELECT * FROM T");
  q->Open();
  // The query outlives its database here. The destructor has to clear the query's pointer and
  // driver query, otherwise the query would later reach into freed memory.
  other.reset();
  EXPECT_EQ(q->Database(), nullptr);
  EXPECT_FALSE(q->DriverQuery());
}

TEST_F(DacDatabaseTest, LoadFromXMLSetsMiddlewareAndParams) {
  db.Params().SetValue(u"Old", u"1");
  db.Params().SetValue(u"Keep", u"2");
  db.Open();
  TXMLCursorPtr cursor(new TXMLCursor());
  cursor->LoadXML(
      u"<Database><Middleware>Fake</Middleware><Params>"
      u"<Param><Name>Server</Name><Value>x</Value></Param>"
      u"<Param><Name>Old</Name><Value></Value></Param>"
      u"</Params></Database>");
  // The loaded parameters are merged into the present ones: Server is added, Old is removed
  // because its value is empty, and Keep stays because the XML does not mention it.
  db.LoadFromXML(IXMLCursorPtr(cursor));
  EXPECT_TRUE(db.Connected());  // same middleware, and params changes do not close
  EXPECT_EQ(db.Params().GetValue(u"Server"), u"x");
  EXPECT_EQ(db.Params().IndexOfName(u"Old"), -1);
  EXPECT_EQ(db.Params().GetValue(u"Keep"), u"2");
  db.LoadFromXML(nullptr);
  cursor->Next();  // at its end: nothing happens
  db.LoadFromXML(IXMLCursorPtr(cursor));
  EXPECT_EQ(db.Middleware(), u"Fake");
}

// ---- the pool ------------------------------------------------------------------

class DacPoolTest : public DacDatabaseTest {
 protected:
  // ConnectionPool must be set between the base SetUp and Open, since Open is what starts the
  // pool.
  void SetUp() override {
    DacDatabaseTest::SetUp();
    db.ConnectionPool = true;
    db.Open();
  }
  // This reads the connection from the driver query, so it needs a query that has been prepared,
  // opened or executed.
  int ConnectionOf(TDacQuery& q) { return FakeQueryConnection(q.DriverQuery().get()); }
};

// The database is its own pool item 0, so a fresh pool has a count of 1. The exec connection is a
// further database object and is not part of that count.
TEST_F(DacPoolTest, OpenStartsThePoolAndTheExecConnection) {
  ASSERT_NE(db.ExecDatabase(), nullptr);
  EXPECT_TRUE(db.ExecDatabase()->Connected());
  EXPECT_EQ(db.PoolCount(), 1);
  EXPECT_EQ(db.PoolItem(0), &db);
  EXPECT_NE(FakeConnectionId(db.DriverDatabase().get()), FakeConnectionId(db.ExecDatabase()->DriverDatabase().get()));
}

// The pool counts depth and does not track which query holds which item. With q1 and q2 open the
// depth is 2; closing q1 makes it 1, so q3 gets item 1 although q2 is still on it. Queries should
// therefore close in the reverse order of opening if they must not share a connection.
TEST_F(DacPoolTest, DepthHandsOutItemsInOrderAndReleasesTheLatest) {
  auto q1 = NewQuery(u"q1"), q2 = NewQuery(u"q2"), q3 = NewQuery(u"q3");
  q1->Open();
  q2->Open();
  const int item0 = FakeConnectionId(db.PoolItem(0)->DriverDatabase().get());
  const int item1 = FakeConnectionId(db.PoolItem(1)->DriverDatabase().get());
  EXPECT_EQ(ConnectionOf(*q1), item0);
  EXPECT_EQ(ConnectionOf(*q2), item1);
  EXPECT_EQ(db.PoolInUse(), 2);
  q1->Close();
  q3->Open();
  EXPECT_EQ(ConnectionOf(*q3), item1);  // the one q2 still holds
  EXPECT_EQ(db.PoolCount(), 2);
  q2->Close();
  q3->Close();
  EXPECT_EQ(db.PoolInUse(), 0);
  q3->Close();  // closing twice gives back nothing more
  EXPECT_EQ(db.PoolInUse(), 0);
}

TEST_F(DacPoolTest, ReopenOnAnotherConnectionKeepsParameterValues) {
  // With reads from the driver switched off, the value 3 can reach the second driver query only if
  // TDacQuery keeps its own copy.
  FakeServer::Get().NoParamReads = true;  // values cannot be read back from the driver
  auto holder = NewQuery(u"holder");
  auto q = NewQuery(u"q", u"SELECT * FROM T WHERE ID = :id");
  q->Prepare();  // prepared on item 0
  q->SetParamAsString(u"id", u"3");
  holder->Open();  // takes item 0
  q->Open();       // gets item 1: prepared again there, the value kept
  EXPECT_EQ(ConnectionOf(*q), FakeConnectionId(db.PoolItem(1)->DriverDatabase().get()));
  EXPECT_EQ(q->GetFieldAsString(u"NAME"), u"three");
  q->Close();
  holder->Close();
}

// Both values are set after Prepare and before ExecSQL has chosen the exec connection, so they
// must survive the move. The log entry shows them arriving there, and the table grows from four
// rows to five.
TEST_F(DacPoolTest, PooledExecSQLRunsOnTheExecConnection) {
  auto q = NewQuery(u"ins", u"INSERT INTO T VALUES (:id, :name)");
  q->Prepare();
  q->SetParamNoAsString(0, u"5");
  q->SetParamNoAsString(1, u"five");
  q->ExecSQL();
  const int exec = FakeConnectionId(db.ExecDatabase()->DriverDatabase().get());
  EXPECT_EQ(ConnectionOf(*q), exec);
  EXPECT_TRUE(FakeServer::Get().Logged("c" + std::to_string(exec) + " exec INSERT INTO T VALUES (?, ?) [5] [five]"));
  EXPECT_EQ(FakeServer::Get().Table(u"T").Rows.size(), 5u);
}

TEST_F(DacPoolTest, ExecSQLReconnectsAnExecConnectionTheProbeClosed) {
  auto q = NewQuery(u"del", u"DELETE FROM T");
  q->ExecSQL();
  FakeServer::Get().Down = true;
  // The probe is called on the exec database alone, so the main connection is not checked or
  // closed, although the server is down for both.
  EXPECT_FALSE(db.ExecDatabase()->CheckConnection());  // only that connection was dead
  EXPECT_FALSE(db.ExecDatabase()->Connected());
  FakeServer::Get().Down = false;
  q->ExecSQL();
  EXPECT_TRUE(db.ExecDatabase()->Connected());
  EXPECT_EQ(ConnectionOf(*q), FakeConnectionId(db.ExecDatabase()->DriverDatabase().get()));
  EXPECT_TRUE(FakeServer::Get().Table(u"T").Rows.empty());
}

// This AssemblyName value is an exception to the pooled rule: ExecSQL then stays on the database's
// own connection instead of the exec connection.
TEST_F(DacPoolTest, AssemblyNameFirebirdExecutesOnTheOwnConnection) {
  db.Params().SetValue(u"AssemblyName", u"firebirdsql.data.firebird");
  auto q = NewQuery(u"del", u"DELETE FROM T");
  q->ExecSQL();
  EXPECT_EQ(ConnectionOf(*q), FakeConnectionId(db.DriverDatabase().get()));
}

// StartTransaction on the owner raises the level on both items and on the exec connection to 1,
// and a second call makes it 2. ForceCommit then brings item 0 to 0 while item 1 stays at 2, until
// Rollback takes the remaining connections to 0.
TEST_F(DacPoolTest, TransactionsReachEveryItemWithADriverAndTheExecConnection) {
  auto q1 = NewQuery(u"q1"), q2 = NewQuery(u"q2");
  q1->Open();
  q2->Open();  // grows the pool to two items
  db.StartTransaction();
  for (int i = 0; i < db.PoolCount(); ++i) EXPECT_EQ(FakeLevel(db.PoolItem(i)->DriverDatabase().get()), 1);
  EXPECT_EQ(FakeLevel(db.ExecDatabase()->DriverDatabase().get()), 1);
  db.PoolItem(1)->StartTransaction();  // a pool member called directly does nothing
  EXPECT_EQ(FakeLevel(db.PoolItem(1)->DriverDatabase().get()), 1);
  db.StartTransaction();
  db.ForceCommit();  // the own connection only
  EXPECT_EQ(FakeLevel(db.DriverDatabase().get()), 0);
  EXPECT_EQ(FakeLevel(db.PoolItem(1)->DriverDatabase().get()), 2);
  db.Rollback();
  EXPECT_EQ(FakeLevel(db.PoolItem(1)->DriverDatabase().get()), 0);
  EXPECT_EQ(FakeLevel(db.ExecDatabase()->DriverDatabase().get()), 0);
  q1->Close();
  q2->Close();
}

TEST_F(DacPoolTest, CloseTearsThePoolDownAndOpenStartsOver) {
  auto q1 = NewQuery(u"q1"), q2 = NewQuery(u"q2");
  q1->Open();
  q2->Open();
  EXPECT_EQ(db.PoolCount(), 2);
  // Both queries are still open here, so Close also has to reset the depth; a leftover depth of 2
  // would make the next pool start handing out items too far along.
  db.Close();
  EXPECT_EQ(db.PoolCount(), 0);
  EXPECT_EQ(db.ExecDatabase(), nullptr);
  EXPECT_EQ(db.PoolInUse(), 0);
  db.Open();
  EXPECT_EQ(db.PoolCount(), 1);
  ASSERT_NE(db.ExecDatabase(), nullptr);
}

}  // namespace

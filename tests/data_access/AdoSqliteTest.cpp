// The components over the built-in ADO driver, on an SQLite file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "FakeDriver.h"
#include "data_access/DacDatabase.h"
#include "data_access/DacQuery.h"
#include "foundation/XMLContext.h"
#include "tests/common/ScratchFolder.h"

namespace {

class AdoSqliteTest : public ::testing::Test {
 protected:
  void SetUp() override { context = IXMLContextPtr(new TXMLContext()); }

  // The connection string and the pool switch go in before Open, because Open creates the driver
  // from the middleware and parameters and, with ConnectionPool set, starts the pool too.
  void Setup(TDacDatabase& db, bool pooled) {
    db.SetName(pooled ? u"pooled" : u"plain");
    db.SetMiddleware(u"ADO");
    db.ConnectionPool = pooled;
    db.Params().SetValue(u"ConnectionString", W("Provider=SQLite;Data Source=" + folder + "/data.db"));
    db.Open();
  }

  std::unique_ptr<TDacQuery> Query(TDacDatabase& db, const char16_t* name, const char16_t* sql) {
    auto q = std::make_unique<TDacQuery>();
    q->SetName(name);
    q->SetDatabase(&db);
    q->SQL().SetText(sql);
    return q;
  }

  // The values travel through the shared context: Batch binds :id and :name from it, so what an
  // earlier step left there stays visible to later steps.
  void Insert(TDacQuery& q, const char16_t* id, const char16_t* name) {
    context->SetValue(u"id", id);
    context->SetValue(u"name", name);
    DAC::Batch(context, &q);
  }

  // Members are initialised in declaration order, so scratch must stay above folder, which takes
  // its path from it.
  testsupport::ScratchFolder scratch;
  std::string folder = scratch.PosixPath();
  IXMLContextPtr context;
};

TEST_F(AdoSqliteTest, BatchExtractTransactionsAndMetadata) {
  TDacDatabase db;
  Setup(db, false);
  Query(db, u"create", u"CREATE TABLE People (ID INTEGER PRIMARY KEY, NAME VARCHAR(50))")->ExecSQL();
  auto insert = Query(db, u"insert", u"INSERT INTO People (ID, NAME) VALUES (:id, :name)");
  insert->ParamTypes().SetValue(u"id", u"INTEGER");
  Insert(*insert, u"1", u"Ann");
  // The apostrophe needs no doubling, since the name is bound as a parameter and does not become
  // part of the SQL text.
  Insert(*insert, u"2", u"O'Brien");

  auto select = Query(db, u"select", u"SELECT NAME FROM People WHERE ID = :id");
  context->SetValue(u"id", u"2");
  DAC::Extract(select.get(), context);
  EXPECT_EQ(context->GetValue(u"NAME"), u"O'Brien");

  // A failing batch rolls the whole transaction back, the outer level included.
  db.StartTransaction();
  // This Batch opens a second transaction level inside the outer one, so its own commit just
  // lowers the level and row 3 still depends on the outer transaction.
  Insert(*insert, u"3", u"Cy");
  auto failing = Query(db, u"failing", u"INSERT INTO Nowhere VALUES (:id)");
  const std::string m = ErrorOf([&] { DAC::Batch(context, failing.get()); });
  // The comparison covers the start of the message, up to the prefix of the failing query method;
  // the rest is left open.
  EXPECT_EQ(m.rfind("DAC.Batch - failing\r\nINSERT INTO Nowhere VALUES (:id)\r\n\r\nTDacQuery.", 0), 0u) << m;
  // The rollback has already ended both levels, so this Commit has nothing to keep and row 3 stays
  // gone.
  db.Commit();
  context->SetValue(u"id", u"3");
  DAC::Extract(select.get(), context);
  // With no row for ID 3, Extract empties the column in the context instead of leaving the earlier
  // name there.
  EXPECT_EQ(context->GetValue(u"NAME"), u"");

  TWideStrings list;
  db.GetTableNames(list);
  EXPECT_GE(list.IndexOf(u"People"), 0) << U8(list.GetCommaText());
  db.GetFieldDefs(u"People", list);
  EXPECT_EQ(list.GetValue(u"NAME"), u"VARCHAR(50)") << U8(list.GetCommaText());
}

TEST_F(AdoSqliteTest, PooledQueriesNestAtTwoDepthsAndExecuteOnTheExecConnection) {
  TDacDatabase db;
  Setup(db, true);
  Query(db, u"create", u"CREATE TABLE People (ID INTEGER PRIMARY KEY, NAME VARCHAR(50))")->ExecSQL();
  auto insert = Query(db, u"insert", u"INSERT INTO People (ID, NAME) VALUES (:id, :name)");
  Insert(*insert, u"1", u"Ann");
  Insert(*insert, u"2", u"Bob");

  auto outer = Query(db, u"outer", u"SELECT ID FROM People ORDER BY ID");
  auto inner = Query(db, u"inner", u"SELECT NAME FROM People WHERE ID = :ID");
  std::vector<WideString> names;
  // The outer query stays open during the callback and holds item 0, so each Extract inside it
  // works on item 1. That is why two items exist afterwards and none is in use.
  DAC::DBForEach(outer.get(), context, [&](TDacQuery*, const IXMLContextPtr& c) {
    DAC::Extract(inner.get(), c);  // binds :ID from the outer row, one pool depth further
    names.push_back(c->GetValue(u"NAME"));
  });
  EXPECT_EQ(names, (std::vector<WideString>{u"Ann", u"Bob"}));
  EXPECT_EQ(db.PoolCount(), 2);
  EXPECT_EQ(db.PoolInUse(), 0);

  // The inner query was prepared on item 1; now the pool hands it item 0,
  // so it is prepared again there with the bound value kept.
  Insert(*insert, u"3", u"Cy");
  context->SetValue(u"ID", u"3");
  DAC::Extract(inner.get(), context);
  EXPECT_EQ(context->GetValue(u"NAME"), u"Cy");
}

}  // namespace

/*
 * Checks TDacQuery and the DAC helpers that drive it from a context, using a fake driver with a
 * four-row table T. A query sends its SQL to a driver query, is prepared, takes parameter values
 * and is then opened or executed. The helpers wrap those steps: they bind parameters by name from
 * the context, copy columns back into it and, for batches and loops, hold a transaction around the
 * work. Many tests compare whole error texts, so the order of the nested prefixes is part of what
 * they fix.
 */
#include "data_access/DacQuery.h"

#include <gtest/gtest.h>

#include "FakeDriver.h"
#include "data_access/DacDatabase.h"
#include "foundation/Errors.h"
#include "foundation/Trace.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"

namespace {

std::string Message(const std::function<void()>& f) { return ErrorOf(f); }

class DacQueryTest : public ::testing::Test {
 protected:
  // The database is configured but not opened. A query's Open connects by itself, while the
  // transaction helpers need db.Open first.
  void SetUp() override {
    ResetFakeServer();
    db.SetName(u"db");
    db.SetMiddleware(u"Fake");
    q.SetName(u"q");
    q.SetDatabase(&db);
    q.SQL().SetText(u"SELECT * FROM T");
    context = IXMLContextPtr(new TXMLContext());
  }

  TDacDatabase db;
  TDacQuery q;
  IXMLContextPtr context;
};

// The callback sees every row, and skipped rows do not reach the caller or the fetch count. Open
// passes over IDs 1 and 2 and stops at 3 after three calls with one fetch; Next accepts 4, the
// fourth call. The last Next meets the end of the data, so neither number moves.
TEST_F(DacQueryTest, OnFetchSkipsRowsWithoutCountingThem) {
  int calls = 0;
  q.OnFetch = [&](TDacQuery* query, bool& skip) {
    ++calls;
    skip = query->GetFieldAsString(u"ID") == u"1" || query->GetFieldAsString(u"ID") == u"2";
  };
  q.Open();
  EXPECT_EQ(q.GetFieldNoAsString(1), u"three");
  EXPECT_EQ(q.Stats().Fetches, 1);
  q.Next();
  EXPECT_EQ(q.GetFieldNoAsString(1), u"four");
  EXPECT_EQ(q.Stats().Fetches, 2);
  EXPECT_EQ(calls, 4);
  q.Next();
  EXPECT_TRUE(q.Eof());
  EXPECT_EQ(q.Stats().Fetches, 2);
}

TEST_F(DacQueryTest, StatisticsBookOpenToCloseAndEachDriverOpen) {
  ASSERT_TRUE(StatsActive);
  q.Open();
  q.Close();
  EXPECT_EQ(q.Stats().Count, 1);
  EXPECT_EQ(q.OpenStats().Count, 1);
  q.SQL().SetText(u"DELETE FROM X");
  q.ExecSQL();
  // An ExecSQL is booked as a full use of its own, without a Close, which takes Count from 1 to 2.
  EXPECT_EQ(q.Stats().Count, 2);
}

TEST_F(DacQueryTest, AccessorsAddContextLines) {
  TDacQuery lone;
  lone.SetName(u"lone");
  EXPECT_EQ(Message([&] { lone.GetFieldNoAsString(0); }),
            "TDacQuery.GetFieldNoAsString - lone Index[0]\r\nDatabase not assigned for query lone");
  // This query has a database but was not opened, so it fails one step later than the query
  // without a database above.
  EXPECT_EQ(Message([&] { q.GetFieldNoAsString(0); }),
            "TDacQuery.GetFieldNoAsString - q Index[0]\r\nQuery is not ready");
  q.Open();
  EXPECT_EQ(Message([&] { q.GetFieldAsString(u"NOPE"); }),
            "TDacQuery.GetFieldAsString - q FieldName[NOPE]\r\nUnknown field NOPE");
  EXPECT_EQ(Message([&] { q.GetFieldName(7); }), "TDacQuery.GetFieldName - q Index[7]\r\nField index out of range: 7");
  EXPECT_EQ(Message([&] { q.GetParamName(0); }),
            "TDacQuery.GetParamName - q Index[0]\r\nParameter index out of range: 0");
  EXPECT_EQ(q.ParamCount(), 0);
  TDacQuery unprepared;
  // ParamCount and Prepared answer 0 and false without a database, while the indexed accessors
  // raise an error.
  EXPECT_EQ(unprepared.ParamCount(), 0);
  EXPECT_FALSE(unprepared.Prepared());
}

TEST_F(DacQueryTest, SecretParameterValuesAreMaskedInErrors) {
  db.Open();
  FakeServer::Get().RejectValue = u"hunter2";
  q.SQL().SetText(u"SELECT * FROM T WHERE NAME = :Password OR ID = :id");
  q.Prepare();
  // Masking goes by the parameter's name, not its value: the same text is hidden for Password and
  // printed in full for id. The parameter is named in the last line so that the error stays
  // useful.
  EXPECT_EQ(Message([&] { q.SetParamNoAsString(0, u"hunter2"); }),
            "TDacQuery.SetParamNoAsString - q #0 ********\r\nValue rejected\r\n"
            "The value of parameter Password of query q");
  EXPECT_EQ(Message([&] { q.SetParamNoAsString(1, u"hunter2"); }),
            "TDacQuery.SetParamNoAsString - q #1 hunter2\r\nValue rejected\r\n"
            "The value of parameter id of query q");
}

TEST_F(DacQueryTest, DuplicatedParameterNamesFailWhenTheStatementIsSent) {
  db.Open();
  q.SQL().SetText(u"SELECT * FROM T WHERE ID = :a OR ID = :a");
  EXPECT_EQ(Message([&] { q.Prepare(); }),
            "TDacQuery.AssignQuerySQL  - q - \r\nPreprocessSQL - Duplicated ParamName[a]");
  // With the check set to 0 both occurrences of :a are accepted and count as two separate
  // parameters. The database is reopened before the next query sends its statement.
  db.Params().SetValue(u"CheckDuplicatedParams", u"0");
  db.Close();
  db.Open();
  TDacQuery other;
  other.SetDatabase(&db);
  other.SQL().SetText(u"SELECT * FROM T WHERE ID = :a OR ID = :a");
  other.Prepare();
  EXPECT_EQ(other.ParamCount(), 2);
}

TEST_F(DacQueryTest, SQLFormatOtherThanTextSendsCommaText) {
  db.Open();
  q.SQL().SetText(u"SELECT *\r\nFROM T");
  q.Prepare();
  EXPECT_EQ(FakeQueryReceivedSQL(q.DriverQuery().get()), u"SELECT *\r\nFROM T\r\n");
  db.Params().SetValue(u"SQLFormat", u"Lines");
  // Once a driver query exists, a change of the SQL text goes to it immediately and cancels the
  // preparation. Comma text quotes each line because the lines contain spaces.
  q.SQL().SetText(u"SELECT *\r\nFROM T");  // re-sent at once
  EXPECT_EQ(FakeQueryReceivedSQL(q.DriverQuery().get()), u"\"SELECT *\",\"FROM T\"");
  EXPECT_FALSE(q.Prepared());
}

TEST_F(DacQueryTest, TypesAndOptionsApplyAtPreparation) {
  db.Open();
  q.SQL().SetText(u"SELECT * FROM T WHERE ID = :id AND NAME = :name");
  // The type is trimmed and put in capitals when it is applied, so " integer " comes back as
  // INTEGER. CommandTimeout shares this list but matches no parameter of the statement.
  q.ParamTypes().SetValue(u"id", u" integer ");
  q.ParamTypes().SetValue(u"CommandTimeout", u"5");
  q.Prepare();
  EXPECT_EQ(q.GetParamNoType(0), u"INTEGER");
  EXPECT_EQ(q.GetParamNoType(1), u"");
}

// SetActive is held back during loading, since the SQL or the database may be set after it.
TEST_F(DacQueryTest, ActiveWhileLoadingOpensAfterwards) {
  q.BeginLoading();
  q.SetActive(true);
  EXPECT_FALSE(q.Active());
  q.EndLoading();
  EXPECT_TRUE(q.Active());
  q.SetActive(false);
  EXPECT_FALSE(q.Active());
}

// ---- binding to a request context ---------------------------------------------

TEST_F(DacQueryTest, BatchBindsFromTheContextInsideATransaction) {
  db.Open();
  q.SQL().SetText(u"INSERT INTO T VALUES (:id, :name)");
  context->SetValue(u"id", u"9");
  context->SetValue(u"name", u"nine");
  DAC::Batch(context, &q);
  EXPECT_EQ(FakeServer::Get().Table(u"T").Rows.back()[1], u"nine");
  // The transaction begins before the statement is prepared, so a failure while preparing is also
  // covered by the rollback.
  const std::vector<std::string> expected = {"c1 open", "c1 begin", "c1 prepare INSERT INTO T VALUES (?, ?)",
                                             "c1 exec INSERT INTO T VALUES (?, ?) [9] [nine]", "c1 commit"};
  EXPECT_EQ(FakeServer::Get().Log, expected);
}

TEST_F(DacQueryTest, BatchOnADatabaseThatIsNotConnectedFails) {
  q.SQL().SetText(u"INSERT INTO T VALUES (:id, :name)");
  EXPECT_EQ(Message([&] { DAC::Batch(context, &q); }),
            "DAC.Batch - q\r\nINSERT INTO T VALUES (:id, :name)\r\n\r\nDatabase is not connected");
}

// Batch works at level 2 here, and its failure takes the level to 0, not back to 1. The outer
// owner's later Commit does nothing, and the connection itself stays open.
TEST_F(DacQueryTest, FailingBatchRollsBackTheWholeTransaction) {
  db.Open();
  db.StartTransaction();  // an outer level
  q.SQL().SetText(u"FAIL NOW");
  EXPECT_EQ(Message([&] { DAC::Batch(context, &q); }),
            "DAC.Batch - q\r\nFAIL NOW\r\n\r\nTDacQuery.ExecSQL - Syntax error");
  EXPECT_EQ(FakeLevel(db.DriverDatabase().get()), 0);
  db.Commit();  // nothing left to commit
  EXPECT_TRUE(FakeServer::Get().LogOf("c1 commit").empty());
  EXPECT_TRUE(db.Connected());
}

TEST_F(DacQueryTest, DBForEachStopsAtTavrikBreakAndCommits) {
  db.Open();
  std::vector<WideString> seen;
  DAC::DBForEach(&q, context, [&](TDacQuery*, const IXMLContextPtr& c) {
    seen.push_back(c->GetValue(u"NAME"));
    // The flag is looked at after the callback returns, so the row that sets it is still
    // processed: two of four rows are seen. Stopping this way counts as success and commits.
    if (seen.size() == 2) c->SetValue(u"Tavrik_Break", u"1");
  });
  EXPECT_EQ(seen, (std::vector<WideString>{u"one", u"two"}));
  EXPECT_FALSE(q.Active());
  EXPECT_TRUE(FakeServer::Get().Logged("c1 commit"));
}

// An exception from the callback has to close the query and end the transaction before it leaves,
// and it gains the query's name and SQL on the way.
TEST_F(DacQueryTest, DBForEachFailureInTheCallbackClosesAndRollsBack) {
  db.Open();
  const std::string m =
      Message([&] { DAC::DBForEach(&q, context, [&](TDacQuery*, const IXMLContextPtr&) { throw EUser(u"stop"); }); });
  EXPECT_EQ(m, "DAC.DBForEach - q\r\nSELECT * FROM T\r\n\r\nstop");
  EXPECT_FALSE(q.Active());
  EXPECT_EQ(FakeLevel(db.DriverDatabase().get()), 0);
}

TEST_F(DacQueryTest, ExtractCopiesTheFirstRowOrEmptiesEveryColumn) {
  db.Open();
  q.SQL().SetText(u"SELECT * FROM T WHERE ID = :id");
  context->SetValue(u"id", u"2");
  DAC::Extract(&q, context);
  EXPECT_EQ(context->GetValue(u"NAME"), u"two");
  EXPECT_EQ(context->GetValue(u"ID"), u"2");
  EXPECT_FALSE(q.Active());
  context->SetValue(u"id", u"99");
  DAC::Extract(&q, context);
  EXPECT_EQ(context->GetValue(u"NAME"), u"");
  // The bound value 99 is lost as well: ID is a column of the result, so it is emptied although it
  // also served as the parameter.
  EXPECT_EQ(context->GetValue(u"ID"), u"");
  EXPECT_EQ(context->IndexOf(u"NAME") >= 0, true);
}

// A driver without references of its own: the query keeps a copy a field,
// each valid beside the others, with the driver's failures.
TEST_F(DacQueryTest, FieldReferencesOverCopies) {
  q.Open();
  const WideString& id = q.FieldNameRef(0);
  const WideString& name = q.FieldNameRef(1);
  const WideString& first = q.FieldTextRef(1);
  EXPECT_EQ(id, u"ID");
  EXPECT_EQ(name, u"NAME");
  EXPECT_EQ(first, u"one");
  EXPECT_EQ(q.FieldTextRef(0), u"1");
  // Reading field 0 in between must not disturb the reference to field 1, which a single shared
  // buffer would do.
  EXPECT_EQ(first, u"one");
  q.Next();
  EXPECT_EQ(q.FieldTextRef(1), u"two");
  EXPECT_EQ(q.GetFieldNoAsString(1), u"two");
  EXPECT_EQ(q.GetFieldName(1), u"NAME");
  EXPECT_EQ(Message([&] { q.FieldTextRef(7); }), Message([&] { q.GetFieldNoAsString(7); }));
  EXPECT_EQ(Message([&] { q.FieldTextRef(7); }).rfind("TDacQuery.GetFieldNoAsString - q Index[7]\r\n", 0), 0u);
}

// Fetch copies from a query that is already open and does not open one itself, so an unopened
// query is an error.
TEST_F(DacQueryTest, FetchNamesTheQueryOnFailure) {
  EXPECT_EQ(Message([&] { DAC::Fetch(&q, context); }),
            "DAC.Fetch - q\r\nSELECT * FROM T\r\n\r\nDAC.FetchQuery - \r\nQuery is not ready");
}

}  // namespace

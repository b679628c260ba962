// The ADO driver over SQLite files built by the tests, one case through
// unixODBC, and the database and query components on top of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "data_access/DacAdo.h"
#include "data_access/DacDatabase.h"
#include "data_access/DacQuery.h"
#include "foundation/Process.h"
#include "foundation/Trace.h"
#include "platform/win/Locale.h"
#include "tests/ado/AdoTestSupport.h"
#include "tests/common/Missing.h"
#include "tests/common/ScratchFolder.h"

using namespace ado;

namespace {

// Turns the outcome of a call into text: the exception's message in UTF-8, or "no exception" when
// the call returns. One comparison then checks both that it failed and how. Exceptions of other
// types pass through and fail the test.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return U8(e.Message());
  }
  return "no exception";
}

// Builds the comma text that SetParams takes. Going through the list leaves the quoting of items
// with spaces, such as "SERVER NAME=...", to GetCommaText.
WideString ParamsText(std::initializer_list<WideString> items) {
  TWideStrings list;
  for (const WideString& item : items) list.Add(item);
  return list.GetCommaText();
}

// Reaches the members that the driver's class has beyond the query interface, such as Recordset or
// FieldTextRef. The result is null if the query belongs to another driver.
TDacAdoQuery* Ado(const DacQueryRef& q) { return dynamic_cast<TDacAdoQuery*>(q.get()); }

// The reverse of ParamsText: splits comma text into its items, so an expectation can list plain
// texts without their quotes.
std::vector<WideString> Items(const WideString& commaText) {
  TWideStrings list;
  list.SetCommaText(commaText);
  std::vector<WideString> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list[i]);
  return out;
}

// A driver database on a fresh SQLite file, statements sent as text.
class AdoDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.File("driver.db");
    Connect();
  }

  // ado and db refer to one object: ado gives the driver's own members, db the interface the tests
  // call. SQLFormat=TEXT makes SetSQL take a statement as written; without it the statement is
  // read as comma text.
  void Connect(std::initializer_list<WideString> extra = {}) {
    ado = MakeCom<TDacAdoDatabase>();
    db = DacDatabaseRef(ado.get());
    TWideStrings list;
    list.Add(u"ConnectionString=Provider=SQLite;Data Source=" + W(file));
    list.Add(u"SQLFormat=TEXT");
    for (const WideString& item : extra) list.Add(item);
    db->SetParams(list.GetCommaText());
    db->Open();
  }

  // The order matters. An unbound query keeps its statement as given and finds no parameters in
  // it, so the database is set before the SQL. Prepare runs here too, so a statement the provider
  // refuses throws from this helper and not from the later Open.
  DacQueryRef Query(const WideString& sql) {
    DacQueryRef q(new TDacAdoQuery());
    q->SetDatabase(db.get());
    q->SetSQL(sql);
    q->Prepare();
    return q;
  }
  void Exec(const WideString& sql) { Query(sql)->ExecSQL(); }
  // The first column of the first row of a statement.
  WideString Scalar(const WideString& sql) {
    // The value comes back as text, so counts are compared with u"1" and the like. A numeric
    // column past the last row also reads "0", so an empty result would look like a zero; COUNT(*)
    // gives a row even on an empty table.
    DacQueryRef q = Query(sql);
    q->Open();
    return q->GetFieldNoAsString(0);
  }

  // Declared before the references to the driver, hence destroyed after them: the folder is
  // removed once the fixture has let go of its database.
  testsupport::ScratchFolder dir;
  std::string file;
  TComPtr<TDacAdoDatabase> ado;
  DacDatabaseRef db;
};

// ---- conversions ------------------------------------------------------------------

TEST(AdoConversions, TypeWordsOfAdoTypes) {
  // The size 7 goes in with every type. It shows up in the text and binary types as VARCHAR(7) and
  // leaves the number and date words alone; types without a word give an empty text.
  struct Case {
    int type;
    const char16_t* word;
  } cases[] = {{adSmallInt, u"INTEGER"},
               {adInteger, u"INTEGER"},
               {adError, u"INTEGER"},
               {adBoolean, u"INTEGER"},
               {adTinyInt, u"INTEGER"},
               {adUnsignedTinyInt, u"INTEGER"},
               {adUnsignedSmallInt, u"INTEGER"},
               {adUnsignedInt, u"INTEGER"},
               {adSingle, u"FLOAT"},
               {adDouble, u"FLOAT"},
               {adDecimal, u"FLOAT"},
               {adNumeric, u"FLOAT"},
               {adVarNumeric, u"FLOAT"},
               {adCurrency, u"MONEY"},
               {adDate, u"DATE"},
               {adFileTime, u"DATE"},
               {adDBDate, u"DATE"},
               {adDBTime, u"DATE"},
               {adDBTimeStamp, u"DATE"},
               {adDBFileTime, u"DATE"},
               {adBigInt, u"INT64"},
               {adUnsignedBigInt, u"INT64"},
               {adBSTR, u"VARCHAR(7)"},
               {adGUID, u"VARCHAR(7)"},
               {adBinary, u"VARCHAR(7)"},
               {adChar, u"VARCHAR(7)"},
               {adWChar, u"VARCHAR(7)"},
               {adVarChar, u"VARCHAR(7)"},
               {adLongVarChar, u"VARCHAR(7)"},
               {adVarWChar, u"VARCHAR(7)"},
               {adLongVarWChar, u"VARCHAR(7)"},
               {adVarBinary, u"VARCHAR(7)"},
               {adLongVarBinary, u"VARCHAR(7)"},
               {adEmpty, u""},
               {adIDispatch, u""},
               {adVariant, u""},
               {adIUnknown, u""},
               {adChapter, u""},
               {adPropVariant, u""},
               {adUserDefined, u""}};
  for (const Case& c : cases) EXPECT_EQ(AdoTypeToSQL(c.type, 7), c.word) << c.type;
}

TEST(AdoConversions, FieldTypesOfAdoTypes) {
  EXPECT_EQ(AdoTypeToFieldType(adTinyInt, true), ftSmallint);
  EXPECT_EQ(AdoTypeToFieldType(adError, true), ftInteger);
  EXPECT_EQ(AdoTypeToFieldType(adDBFileTime, true), ftDateTime);
  EXPECT_EQ(AdoTypeToFieldType(adGUID, true), ftString);
  // The second argument decides what an exact numeric becomes: ftBCD when true, ftFloat when
  // false.
  EXPECT_EQ(AdoTypeToFieldType(adNumeric, true), ftBCD);
  EXPECT_EQ(AdoTypeToFieldType(adNumeric, false), ftFloat);
  EXPECT_EQ(AdoTypeToFieldType(adUnsignedSmallInt, true), ftWord);
  EXPECT_EQ(AdoTypeToFieldType(adUnsignedBigInt, true), ftLargeint);
  EXPECT_EQ(AdoTypeToFieldType(adBinary, true), ftBytes);
  EXPECT_EQ(AdoTypeToFieldType(adDBDate, true), ftDate);
  EXPECT_EQ(AdoTypeToFieldType(adDBTime, true), ftTime);
  EXPECT_EQ(AdoTypeToFieldType(adLongVarChar, true), ftMemo);
  EXPECT_EQ(AdoTypeToFieldType(adVarBinary, true), ftVarBytes);
  EXPECT_EQ(AdoTypeToFieldType(adLongVarBinary, true), ftBlob);
  EXPECT_EQ(AdoTypeToFieldType(adVariant, true), ftUnknown);
}

TEST(AdoConversions, OptionWords) {
  // Words compare without regard to case, and two names may share a level, as Browse and
  // ReadUncommitted do. "snapshot" gives the same 4096 as an empty word, so a word that is not
  // known does not raise an error.
  EXPECT_EQ(AdoIsolationLevel(u"Browse"), 256);
  EXPECT_EQ(AdoIsolationLevel(u"readuncommitted"), 256);
  EXPECT_EQ(AdoIsolationLevel(u"RepeatableRead"), 65536);
  EXPECT_EQ(AdoIsolationLevel(u"SERIALIZABLE"), 1048576);
  EXPECT_EQ(AdoIsolationLevel(u"isolated"), 1048576);
  EXPECT_EQ(AdoIsolationLevel(u"chaos"), 16);
  EXPECT_EQ(AdoIsolationLevel(u"snapshot"), 4096);
  EXPECT_EQ(AdoIsolationLevel(u""), 4096);
  EXPECT_EQ(AdoLockType(u"lockreadonly"), 1);
  EXPECT_EQ(AdoLockType(u"LockPessimistic"), 2);
  EXPECT_EQ(AdoLockType(u"LOCKOPTIMISTIC"), 3);
  EXPECT_EQ(AdoLockType(u"LockBatchOptimistic"), 4);
  // The "Lock" prefix is part of the word. Without it the answer is -1, which stands for no lock
  // type.
  EXPECT_EQ(AdoLockType(u"optimistic"), -1);
  EXPECT_EQ(AdoTimeoutSeconds(u"45"), 45);
  // A text that is not a number gives the default of 30 seconds rather than a failure.
  EXPECT_EQ(AdoTimeoutSeconds(u"soon"), 30);
  EXPECT_EQ(AdoTimeoutSeconds(u""), 30);
  // Parameter type words compare exactly.
  EXPECT_EQ(AdoParamTypeOfWord(u"INT64"), adBigInt);
  EXPECT_EQ(AdoParamTypeOfWord(u"integer"), adVarChar);
}

TEST(AdoConversions, ProviderKinds) {
  EXPECT_EQ(AdoProviderKind(u"Provider=MSDAORA.1;Data Source=x"), u"MSDAORA");
  EXPECT_EQ(AdoProviderKind(u"Provider=OraOLEDB.Oracle;Data Source=x"), u"ORAOLEDB");
  EXPECT_EQ(AdoProviderKind(u"Provider=SQLOLEDB;Server=x"), u"SQLOLEDB");
  EXPECT_EQ(AdoProviderKind(u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb"), u"JET");
  // With no known provider name in it, the whole connection string in upper case is the kind.
  // Known names are looked for in that string as well, which ProviderKindFromTheConnectionString
  // below relies on.
  EXPECT_EQ(AdoProviderKind(u"Provider=SQLite;Data Source=a"), u"PROVIDER=SQLITE;DATA SOURCE=A");
}

TEST(AdoConversions, ValueSizesAndTexts) {
  EXPECT_EQ(AdoValueSize(Variant::Null()), -1);
  // Empty text has the size of NULL, -1, not 0.
  EXPECT_EQ(AdoValueSize(Variant(u"")), -1);
  EXPECT_EQ(AdoValueSize(Variant(u"abc")), 3);
  // Numbers have a fixed size: 12345 has five digits and still gives 16.
  EXPECT_EQ(AdoValueSize(Variant(int32_t(12345))), 16);
  // The bounds are inclusive, so 0 to 4 makes five bytes.
  EXPECT_EQ(AdoValueSize(VarArrayCreate(0, 4, varByte)), 5);
  Variant bytes = VarArrayCreate(0, 2, varByte);
  bytes[0] = Variant(uint8_t(0x00));
  bytes[1] = Variant(uint8_t(0xAB));
  bytes[2] = Variant(uint8_t(0x7F));
  // Two hex digits a byte, leading zeros kept: 0x00, 0xAB, 0x7F give 00AB7F.
  EXPECT_EQ(AdoValueToText(bytes), u"00AB7F");
  EXPECT_EQ(AdoValueToText(Variant(true)), u"True");
  EXPECT_EQ(AdoValueToText(Variant::Null()), u"");
}

TEST(AdoConversions, TableNamesQuoteAsIdentifiers) {
  EXPECT_EQ(AdoQuoteTableName(u"T"), u"\"T\"");
  EXPECT_EQ(AdoQuoteTableName(u"My Table"), u"\"My Table\"");
  EXPECT_EQ(AdoQuoteTableName(u"a\"b"), u"\"a\"\"b\"");
  // The dot parts schema from table and each part is quoted by itself. An empty schema is dropped,
  // so the ".T" form that GetTableNames gives with UseTableSchema on SQLite still leads to the
  // table.
  EXPECT_EQ(AdoQuoteTableName(u"main.T"), u"\"main\".\"T\"");
  EXPECT_EQ(AdoQuoteTableName(u".T"), u"\"T\"");
  // A name already in brackets passes through; quoting it again would make the brackets part of
  // the name.
  EXPECT_EQ(AdoQuoteTableName(u"[Already quoted]"), u"[Already quoted]");
}

// ---- database: Params and transactions ------------------------------------------------

TEST(AdoDatabaseParams, KeysReachTheConnection) {
  // The database is never opened here: SetParams alone must hand the values to the connection
  // object.
  TComPtr<TDacAdoDatabase> d = MakeCom<TDacAdoDatabase>();
  d->SetParams(ParamsText({u"SERVER NAME=Provider=SQLite;Data Source=a", u"IsolationLevel=Browse", u"CommandTimeOut=12",
                           u"ForcePlan=1", u"NativeADO=yes", u"CheckDuplicatedParams=0", u"UseTableSchema=true",
                           u"SQLFormat=text"}));
  EXPECT_EQ(d->Connection()->ConnectionString(), u"Provider=SQLite;Data Source=a");
  EXPECT_EQ(d->Connection()->IsolationLevel(), 256);
  EXPECT_EQ(d->Connection()->CommandTimeout(), 12);
  // No key asked for this; the connection uses client cursors by itself.
  EXPECT_EQ(d->Connection()->CursorLocation(), adUseClient);
  EXPECT_TRUE(d->ForcePlan());
  EXPECT_FALSE(d->NativeADO());  // only "1" turns it on
  EXPECT_FALSE(d->CheckDuplicatedParams());
  EXPECT_TRUE(d->UseTableSchema());
  EXPECT_TRUE(d->TransactionSupport());
  EXPECT_EQ(d->SQLFormat(), u"text");

  // ConnectionString is read after SERVER NAME and wins; defaults come back.
  d->SetParams(
      ParamsText({u"SERVER NAME=Provider=SQLite;Data Source=a", u"ConnectionString=Provider=SQLite;Data Source=b",
                  u"IsolationLevel=snapshot", u"CommandTimeOut=later"}));
  EXPECT_EQ(d->Connection()->ConnectionString(), u"Provider=SQLite;Data Source=b");
  EXPECT_EQ(d->Connection()->IsolationLevel(), 4096);
  EXPECT_EQ(d->Connection()->CommandTimeout(), 30);
  // The second list names none of these keys, so SetParams replaces the earlier settings and does
  // not merge with them. ForcePlan, on a moment ago, is off again, and the check for duplicated
  // names is back on.
  EXPECT_FALSE(d->ForcePlan());
  EXPECT_TRUE(d->CheckDuplicatedParams());
  EXPECT_FALSE(d->UseTableSchema());
}

TEST(AdoDatabaseParams, TransactionSupportSwitches) {
  // Three words switch transactions off; another word, or no key, leaves them on. The provider
  // rule is tried in both cases of its name to show that it heeds case, unlike the option words
  // above.
  struct Case {
    std::initializer_list<WideString> params;
    bool on;
  } cases[] = {
      {{u"TransactionSupport=Disabled"}, false},
      {{u"TransactionSupport=false"}, false},
      {{u"TransactionSupport=0"}, false},
      {{u"TransactionSupport=yes"}, true},
      {{}, true},
      {{u"Provider=MSIDXS"}, false},  // the indexing service has no transactions
      {{u"Provider=msidxs"}, true},   // the prefix is compared as written
  };
  for (const Case& c : cases) {
    // A new object for each case, so that the value before SetParams can be checked and no setting
    // carries over.
    TComPtr<TDacAdoDatabase> d = MakeCom<TDacAdoDatabase>();
    EXPECT_FALSE(d->TransactionSupport());  // off until SetParams
    d->SetParams(ParamsText(c.params));
    EXPECT_EQ(d->TransactionSupport(), c.on) << U8(ParamsText(c.params));
  }
  // Off: nothing happens, even on a closed connection, and the level stays 0.
  TComPtr<TDacAdoDatabase> d = MakeCom<TDacAdoDatabase>();
  d->SetParams(ParamsText({u"Provider=MSIDXS"}));
  DacDatabaseRef ref(d.get());
  // The connection was never opened. A call that reached it would raise "Operation is not allowed
  // when the object is closed", as the test of failed transactions shows.
  ref->StartTransaction();
  ref->Commit();
  ref->Rollback();
  ref->ForceCommit();
  EXPECT_EQ(d->TransactionLevel(), 0);
}

TEST_F(AdoDriverTest, OpenCloseAndDriverObject) {
  EXPECT_TRUE(db->GetConnected());
  // FromInterface leads from the interface back to the very object that ado holds.
  EXPECT_EQ(TDacAdoDatabase::FromInterface(db.get()), ado.get());
  db->Close();
  EXPECT_FALSE(db->GetConnected());
  db->Close();  // closing a closed connection does nothing
  db->Open();
  EXPECT_TRUE(db->GetConnected());
}

TEST_F(AdoDriverTest, ForcePlanRunsItsStatementAfterOpen) {
  db->Close();
  TWideStrings list;
  list.Add(u"ConnectionString=Provider=SQLite;Data Source=" + W(file));
  list.Add(u"ForcePlan=1");
  db->SetParams(list.GetCommaText());
  // SQLite has no SET FORCEPLAN: the statement is sent, and refused.
  EXPECT_NE(Message([&] { db->Open(); }).find("syntax error"), std::string::npos);
}

TEST_F(AdoDriverTest, NestedTransactionsCommitAtTheOuterLevel) {
  Exec(u"CREATE TABLE T (A INTEGER)");
  db->StartTransaction();
  db->StartTransaction();
  // The driver counts nested starts itself: two starts give level 2.
  EXPECT_EQ(ado->TransactionLevel(), 2);
  Exec(u"INSERT INTO T VALUES (1)");
  db->Commit();  // inner: nothing is committed yet
  EXPECT_EQ(ado->TransactionLevel(), 1);
  // After the inner commit the connection still has its transaction open; the driver's count has
  // gone from 2 to 1 and the row is not yet committed.
  EXPECT_EQ(ado->Connection()->TransactionLevel(), 1);
  db->Commit();
  EXPECT_EQ(ado->Connection()->TransactionLevel(), 0);
  db->Commit();  // at level 0: nothing
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM T"), u"1");

  // A rollback at any depth undoes the whole transaction.
  db->StartTransaction();
  Exec(u"INSERT INTO T VALUES (2)");
  db->StartTransaction();
  Exec(u"INSERT INTO T VALUES (3)");
  // One rollback takes the level from 2 to 0 and undoes row 2 of the outer level together with row
  // 3 of the inner one, so the count stays at 1.
  db->Rollback();
  EXPECT_EQ(ado->TransactionLevel(), 0);
  EXPECT_EQ(ado->Connection()->TransactionLevel(), 0);
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM T"), u"1");

  // ForceCommit commits at once from any depth.
  db->StartTransaction();
  db->StartTransaction();
  Exec(u"INSERT INTO T VALUES (4)");
  // One call ends both levels. Row 4 is kept, so with row 1 the count is 2; the Rollback after it
  // would have removed row 4 had a transaction still been open.
  db->ForceCommit();
  EXPECT_EQ(ado->TransactionLevel(), 0);
  db->Rollback();  // nothing left to roll back
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM T"), u"2");
}

TEST_F(AdoDriverTest, FailedTransactionEndsAtLevelZeroWithTheOperationName) {
  // The three calls that can end a transaction, each with the name its failure must begin with.
  struct Case {
    std::function<void()> end;
    const char* name;
  } cases[] = {{[&] { db->Commit(); }, "TDacADODatabase.Commit"},
               {[&] { db->Rollback(); }, "TDacADODatabase.Rollback"},
               {[&] { db->ForceCommit(); }, "TDacADODatabase.ForceCommit"}};
  for (const Case& c : cases) {
    // The case before closed the connection; on the first pass it is still open from SetUp.
    if (!db->GetConnected()) db->Open();
    db->StartTransaction();
    // Closes the connection object directly, not through the driver, so the driver still believes
    // a transaction is open and sends its end to a closed connection.
    ado->Connection()->Close();  // the connection goes away under the transaction
    // The message is the name of the operation, a line break and then the connection's own text.
    EXPECT_EQ(Message(c.end), std::string(c.name) + "\r\nOperation is not allowed when the object is closed");
    // The level must fall to 0 although the call failed. A level left at 1 would make the next
    // StartTransaction count as a nested one and start nothing on the connection.
    EXPECT_EQ(ado->TransactionLevel(), 0) << c.name;
  }
}

TEST_F(AdoDriverTest, CloseDropsTheOpenLevel) {
  Exec(u"CREATE TABLE T (A INTEGER)");
  db->StartTransaction();
  Exec(u"INSERT INTO T VALUES (1)");
  db->Close();
  // Close has to reset the count itself, since no Commit or Rollback comes. The uncommitted row is
  // lost with the connection, which is why the last count below is 0.
  EXPECT_EQ(ado->TransactionLevel(), 0);
  db->Open();
  db->StartTransaction();  // a real transaction again
  EXPECT_EQ(ado->Connection()->TransactionLevel(), 1);
  db->Commit();
  EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM T"), u"0");
}

// ---- database: metadata -----------------------------------------------------------------

TEST_F(AdoDriverTest, TableNamesListTablesAndViews) {
  Exec(u"CREATE TABLE Beta (A INTEGER)");
  Exec(u"CREATE TABLE \"My Table\" (A INTEGER)");
  Exec(u"CREATE VIEW Alpha AS SELECT A FROM Beta");
  Exec(u"CREATE TABLE Seq (Id INTEGER PRIMARY KEY AUTOINCREMENT)");  // makes sqlite_sequence
  // The names are sorted and not in the order of creation, with the view among the tables.
  // SQLite's own sqlite_sequence, which the AUTOINCREMENT column brought into being, is left out.
  EXPECT_EQ(db->GetTableNames(), u"Alpha,Beta,\"My Table\",Seq");
  db->Close();
  // Given while the database is closed, then opened anew, so the new setting applies from the
  // start of the connection.
  ado->SetParams(ParamsText({u"ConnectionString=Provider=SQLite;Data Source=" + W(file), u"UseTableSchema=1"}));
  db->Open();
  // SQLite reports no schema: the names start with ".".
  EXPECT_EQ(db->GetTableNames(), u".Alpha,.Beta,\".My Table\",.Seq");
  EXPECT_EQ(db->GetProcedureNames(u"ignored"), u"");
}

TEST_F(AdoDriverTest, IndexDefsGiveOneItemPerIndexColumn) {
  Exec(u"CREATE TABLE T (A INTEGER, B VARCHAR(10), C DOUBLE)");
  Exec(u"CREATE UNIQUE INDEX IX ON T (A, B)");
  Exec(u"CREATE INDEX IY ON T (C)");
  // An index over two columns gives two items of the same name, each naming one column. A caller
  // that wants the whole index must gather the items by name.
  EXPECT_EQ(Items(db->GetIndexDefs(u"T")),
            (std::vector<WideString>{u"IX=CREATE UNIQUE INDEX IX ON T(A)", u"IX=CREATE UNIQUE INDEX IX ON T(B)",
                                     u"IY=CREATE INDEX IY ON T(C)"}));
  Exec(u"CREATE TABLE K (Id INTEGER PRIMARY KEY, N VARCHAR(5))");
  // SQLite makes no separate index for an INTEGER PRIMARY KEY, which is the rowid itself; the
  // driver still reports the key, under the name PrimaryKey.
  EXPECT_EQ(Items(db->GetIndexDefs(u"K")),
            (std::vector<WideString>{u"PrimaryKey=CREATE UNIQUE INDEX PrimaryKey ON K(Id)"}));
  // An unknown table gives an empty list here, whereas GetFieldDefs raises an error for one.
  EXPECT_EQ(db->GetIndexDefs(u"Missing"), u"");
}

TEST_F(AdoDriverTest, IndexDefsFailureIsTracedAndGivesAnEmptyList) {
  std::vector<WideString> lines;
  if (!FoundationStarted()) StartFoundation();
  TLogSettings settings;
  settings.DefaultOn = true;
  settings.LogDir = u"c:\\temp\\adolog";
  settings.OnLog = [&](const WideString& line) { lines.push_back(line); };
  TLogSettings* savedSettings = LogSettings;
  const bool savedActive = LogActive, savedWarning = LogLevelWarning;
  // The log settings are globals and now point to a local object, so they must be put back before
  // this test returns.
  LogSettings = &settings;
  LogActive = LogLevelWarning = true;
  db->Close();
  const WideString result = db->GetIndexDefs(u"T");  // succeeds, on a closed connection
  // Restored before the first check: the ASSERT below leaves the function when it fails, and the
  // global would then point to an object that is gone.
  LogSettings = savedSettings;
  LogActive = savedActive;
  LogLevelWarning = savedWarning;
  EXPECT_EQ(result, u"");
  // An ASSERT, since lines[0] is read next and must exist.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(u"TDacAdoDatabase"), WideString::npos);
  EXPECT_NE(lines[0].find(u"GetIndexDefs(T) - Operation is not allowed when the object is closed."), WideString::npos);
}

TEST_F(AdoDriverTest, FieldDefsNameEveryColumnType) {
  // The table's name holds a space and quotes. It is doubled up here by hand for SQL, but goes to
  // GetFieldDefs raw, which must quote it itself.
  Exec(
      u"CREATE TABLE \"My \"\"Odd\"\" Table\" (I INTEGER, S SMALLINT, Y TINYINT, L BIGINT, D DOUBLE, R SINGLE, "
      u"M CURRENCY, N NUMERIC(12,3), W NUMERIC(5,0), B BOOLEAN, T DATETIME, V VARCHAR(30), C CHAR(4), "
      u"G GUID, X MEMO, Z BLOB, Q VARBINARY(16), P BINARY(8))");
  // The words differ from those AdoTypeToSQL gives: long text is MEMO and the three binary columns
  // are BLOB, not VARCHAR. A NUMERIC with no decimals, like W with (5,0), is INTEGER, while N with
  // (12,3) is FLOAT.
  EXPECT_EQ(Items(db->GetFieldDefs(u"My \"Odd\" Table")),
            (std::vector<WideString>{u"I=INTEGER", u"S=INTEGER", u"Y=INTEGER", u"L=INT64", u"D=FLOAT", u"R=FLOAT",
                                     u"M=MONEY", u"N=FLOAT", u"W=INTEGER", u"B=INTEGER", u"T=DATE", u"V=VARCHAR(30)",
                                     u"C=VARCHAR(4)", u"G=VARCHAR(16)", u"X=MEMO", u"Z=BLOB", u"Q=BLOB", u"P=BLOB"}));
  Exec(u"CREATE TABLE \"Two Words\" (A VARCHAR(3))");
  EXPECT_EQ(db->GetFieldDefs(u"Two Words"), u"A=VARCHAR(3)");
  // The statement behind the call fails in SQLite, and the error reaches the caller instead of an
  // empty list.
  EXPECT_NE(Message([&] { db->GetFieldDefs(u"Nowhere"); }).find("no such table"), std::string::npos);
}

// ---- query ------------------------------------------------------------------------------------

class AdoQueryTest : public AdoDriverTest {
 protected:
  void SetUp() override {
    // First, because it opens the connection that the statement below needs.
    AdoDriverTest::SetUp();
    Exec(
        u"CREATE TABLE T (I INTEGER, S SMALLINT, L BIGINT, D DOUBLE, M CURRENCY, N NUMERIC(12,3), B BOOLEAN, "
        u"DT DATETIME, V VARCHAR(20), X MEMO, Z BLOB)");
  }
  // Five rows: every column type, NULL, empty and non-ASCII text, text in
  // number columns, dates and blobs.
  void InsertRowsOfEveryKind() {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: on the way through one it would
    // come back as ...992 and the test would see it.
    Exec(
        u"INSERT INTO T VALUES (1, 2, 9007199254740993, 2.5, 3.25, 1.125, 1, '2004-03-07 14:30:00', 'Zoë ✓', "
        u"'long text', x'00FF')");
    Exec(u"INSERT INTO T VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    // SQLite stores text in a number column when it cannot convert it, so 'x' stays text in the
    // SMALLINT column. The emoji takes two UTF-16 units and four bytes in UTF-8, and the spaces
    // around it must survive.
    Exec(u"INSERT INTO T VALUES ('', 'x', -5, 'text', '', 0, 0, '1899-12-30', '', ' 😀 ', '')");
    // -2147483649 is one below the 32-bit range and 70000 is above the 16-bit one, so values too
    // large for the declared type are covered. The blob column gets text.
    Exec(u"INSERT INTO T VALUES (-2147483649, 70000, 0, 20226.17, -0.5, -1e-7, 2, 38000.5, '42', 'Ünïcödé', 'AB')");
    Exec(u"INSERT INTO T VALUES (2147483647, -3, -9007199254740993, 1e300, 7, 5, 0, 2.5, 1.25, 3, x'')");
  }
};

TEST_F(AdoQueryTest, TypedParametersRoundTripInTheLocaleForms) {
  DacQueryRef ins = Query(
      u"INSERT INTO T (I, S, L, D, M, N, B, DT, V, X) "
      u"VALUES (:i, :s, :l, :d, :m, :n, :b, :dt, :v, :x)");
  ASSERT_EQ(ins->ParamCount(), 10);
  const char16_t* types[][2] = {{u"i", u"INTEGER"}, {u"s", u"INTEGER"}, {u"l", u"INT64"},   {u"d", u"FLOAT"},
                                {u"m", u"MONEY"},   {u"n", u"FLOAT"},   {u"b", u"INTEGER"}, {u"dt", u"DATE"}};
  // The parameters v and x are left out on purpose, to see what an untyped one is.
  for (auto& t : types) ins->SetParamType(t[0], t[1]);
  for (auto& t : types) EXPECT_EQ(ins->GetParamType(t[0]), t[1]) << U8(t[0]);
  EXPECT_EQ(ins->GetParamType(u"v"), u"VARCHAR(1)");  // untyped: text
  ins->SetParamAsString(u"i", u"-42");
  ins->SetParamAsString(u"s", u"7");
  ins->SetParamAsString(u"l", u"9007199254740993");
  // The comma is the decimal separator of the current format settings; OtherLocaleForms tries the
  // point.
  ins->SetParamAsString(u"d", u"3,5");
  ins->SetParamAsString(u"m", u"12,34");
  ins->SetParamAsString(u"n", u"0,125");
  // Goes in as the number -1; the BOOLEAN column reads it back as "True", although its type word
  // is INTEGER.
  ins->SetParamAsString(u"b", u"-1");
  ins->SetParamAsString(u"dt", u"12/03/2024 10:20:30");
  ins->SetParamAsString(u"v", u"Zoë");
  ins->SetParamAsString(u"x", u"long text");
  // Parameter names are found without regard to case: it was set as "dt".
  EXPECT_EQ(ins->GetParamAsString(u"DT"), u"12/03/2024 10:20:30");
  EXPECT_EQ(ins->GetParamNoAsString(3), u"3,5");
  ins->ExecSQL();
  ins->SetParamAsString(u"dt", u"01/02/2003");  // a date without a time of day
  ins->SetParamAsString(u"i", u"1");
  ins->ExecSQL();

  DacQueryRef q = Query(u"SELECT I, S, L, D, M, N, B, DT, V, X FROM T ORDER BY I");
  q->Open();
  ASSERT_EQ(q->FieldCount(), 10);
  // These words come from the result's types and not from the table's definition: the MEMO column
  // is VARCHAR(536870910) here, where GetFieldDefs says MEMO.
  const char16_t* words[] = {u"INTEGER", u"INTEGER", u"INT64", u"FLOAT",       u"MONEY",
                             u"FLOAT",   u"INTEGER", u"DATE",  u"VARCHAR(20)", u"VARCHAR(536870910)"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q->GetFieldNoType(i), words[i]) << i;
  EXPECT_EQ(q->GetFieldType(u"dt"), u"DATE");
  const char16_t* values[] = {u"-42",   u"7",    u"9007199254740993",    u"3,5", u"12,34",
                              u"0,125", u"True", u"12/03/2024 10:20:30", u"Zoë", u"long text"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q->GetFieldNoAsString(i), values[i]) << i;
  q->Next();
  // With no time of day the text is the date alone, without 00:00:00.
  EXPECT_EQ(q->GetFieldAsString(u"DT"), u"01/02/2003");
  q->Next();
  EXPECT_TRUE(q->Eof());
}

TEST_F(AdoQueryTest, OtherLocaleForms) {
  // The format settings are global to the process, so they are saved here and put back before the
  // results are compared.
  TFormatSettings saved = FormatSettings();
  FormatSettings().ShortDateFormat = u"mm/dd/yyyy";
  FormatSettings().DecimalSeparator = u'.';
  FormatSettings().LongTimeFormat = u"hh:nn:ss";
  DacQueryRef ins = Query(u"INSERT INTO T (D, DT) VALUES (:d, :dt)");
  ins->SetParamType(u"d", u"FLOAT");
  ins->SetParamType(u"dt", u"DATE");
  ins->SetParamAsString(u"d", u"2.75");
  ins->SetParamAsString(u"dt", u"12/31/1999 23:59:58");
  // Caught as text rather than let through: an exception thrown here would skip the restoring line
  // and leave the changed forms to later tests.
  std::string failure = Message([&] { ins->ExecSQL(); });
  WideString d, dt;
  {
    // SQLite itself formats the stored date as ISO. Reading back with the same settings could hide
    // day and month swapped both ways; the day 31 cannot pass for a month.
    DacQueryRef q = Query(u"SELECT D, DT, strftime('%Y-%m-%d %H:%M:%S', DT) AS ISO FROM T");
    q->Open();
    d = q->GetFieldAsString(u"D");
    dt = q->GetFieldAsString(u"DT");
    EXPECT_EQ(q->GetFieldAsString(u"ISO"), u"1999-12-31 23:59:58");
  }
  FormatSettings() = saved;
  EXPECT_EQ(failure, "no exception");
  EXPECT_EQ(d, u"2.75");
  EXPECT_EQ(dt, u"12/31/1999 23:59:58");
}

TEST_F(AdoQueryTest, NullsZeroDatesAndEof) {
  // SQLite sorts NULL before other values, so this row comes first under ORDER BY I.
  Exec(u"INSERT INTO T (I) VALUES (NULL)");
  Exec(u"INSERT INTO T (I, DT) VALUES (1, '1899-12-30 00:00:00')");
  DacQueryRef q = Query(u"SELECT I, S, L, D, M, N, DT, V, X, B FROM T ORDER BY I");
  q->Open();
  // A NULL number reads "0"; NULL text, date and boolean read empty.
  const char16_t* nulls[] = {u"0", u"0", u"0", u"0", u"0", u"0", u"", u"", u"", u""};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q->GetFieldNoAsString(i), nulls[i]) << i;
  q->Next();
  // 1899-12-30 is day 0 of the automation date. It is stored as a real value, yet reads empty like
  // a NULL date, so the two cannot be told apart by their text.
  EXPECT_EQ(q->GetFieldAsString(u"DT"), u"");  // the zero date
  q->Next();
  ASSERT_TRUE(q->Eof());
  // At the end every numeric column reads "0", and the names are still there.
  const char16_t* atEnd[] = {u"0", u"0", u"0", u"0", u"0", u"0", u"", u"", u"", u""};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q->GetFieldNoAsString(i), atEnd[i]) << i;
  EXPECT_EQ(q->GetFieldName(9), u"B");
  q->Next();  // nothing past the end
  EXPECT_TRUE(q->Eof());
}

// A field's text is kept for the current row only: every move, edit, new
// result and the end of the data read afresh, on client and server cursors.
TEST_F(AdoQueryTest, FieldTextsFollowTheCurrentRow) {
  Exec(u"INSERT INTO T (I, D, V) VALUES (1, 1.5, 'one')");
  Exec(u"INSERT INTO T (I, D, V) VALUES (2, NULL, NULL)");
  Exec(u"INSERT INTO T (I, D, V) VALUES (3, 3.25, 'three')");
  for (const char16_t* location : {u"USECLIENT", u"USESERVER"}) {
    SCOPED_TRACE(U8(location));
    DacQueryRef q = Query(u"SELECT I, D, V FROM T WHERE I >= :from ORDER BY I");
    // SetParamType also takes options: CursorLocation is not a parameter of the statement but
    // chooses the cursor of the next Open.
    q->SetParamType(u"CursorLocation", location);
    q->SetParamNoType(0, u"INTEGER");
    q->SetParamAsString(u"from", u"1");
    q->Open();
    // Joins the three texts of the current row, each closed by "|" so that an empty one stays
    // visible, and checks that the reference to the third text agrees with the copy.
    auto row = [&] {
      WideString texts;
      for (int i = 0; i < 3; ++i) texts += q->GetFieldNoAsString(i) + u"|";
      EXPECT_EQ(*Ado(q)->FieldTextRef(2), q->GetFieldAsString(u"V"));
      return texts;
    };
    EXPECT_EQ(row(), u"1|1,5|one|");
    // Read twice: the second time may be answered from the kept texts and must not differ.
    EXPECT_EQ(row(), u"1|1,5|one|");
    q->SetFieldNoAsString(2, u"edited");  // the fetched row changes
    EXPECT_EQ(row(), u"1|1,5|edited|");
    q->Next();
    EXPECT_EQ(row(), u"2|0||");  // NULLs
    q->Next();
    EXPECT_EQ(row(), u"3|3,25|three|");
    // Stepping back needs a client cursor, which holds the rows. The move is made on the
    // recordset, past the query, so the kept texts must notice a change of row that the query was
    // not told about. The edit is still in the fetched row.
    if (Ado(q)->Recordset()->CursorLocation() == adUseClient) {
      Ado(q)->Recordset()->MoveFirst();
      EXPECT_EQ(row(), u"1|1,5|edited|");
      // Two steps lead back to the third row, so that the Next below reaches the end for both
      // kinds of cursor.
      Ado(q)->Recordset()->MoveNext();
      Ado(q)->Recordset()->MoveNext();
    }
    q->Next();
    ASSERT_TRUE(q->Eof());
    // Past the last row the number columns read "0" and the text is empty, not what the third row
    // held.
    EXPECT_EQ(row(), u"0|0||");
    q->Close();
    // Another run of the statement starts on another row.
    q->SetParamAsString(u"from", u"3");
    q->Open();
    EXPECT_EQ(row(), u"3|3,25|three|");
    q->Close();
    // A closed query reads empty even for a number column, unlike the "0" at the end of an open
    // one, and the reference is null.
    EXPECT_EQ(q->GetFieldNoAsString(0), u"");
    EXPECT_EQ(Ado(q)->FieldTextRef(0), nullptr);
    // A change made by another statement shows on the next run.
    Exec(u"UPDATE T SET V = 'new' WHERE I = 3");
    q->Open();
    EXPECT_EQ(row(), u"3|3,25|new|");
    q->Close();
    // Puts the row back for the second cursor location. The text "edited" needs no such care: it
    // was never written to the table, and the next pass expects 'one' again.
    Exec(u"UPDATE T SET V = 'three' WHERE I = 3");
  }
}

// A field's text in UTF-8 is its text's UTF-8, for every column type, NULL,
// empty and non-ASCII text, text in number columns, on client cursors
// keeping their texts in UTF-8 or not and on server cursors; at the end
// nothing is offered (the interface's call reads there).
TEST_F(AdoQueryTest, FieldTextsInUtf8AreTheirTextsInUtf8) {
  InsertRowsOfEveryKind();
  // The computed and the literal column have no declared type. Sorting by rowid gives the rows in
  // the order they were inserted.
  const WideString sql = u"SELECT T.*, I * 2 AS E, 'lit' AS C FROM T ORDER BY rowid";
  for (const char16_t* location : {u"USECLIENT", u"USESERVER"}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(U8(location) + (keep ? " keeping UTF-8" : ""));
      DacQueryRef q = Query(sql);
      q->SetParamType(u"CursorLocation", location);
      // Set before Open, which is when the rows are fetched and their form is decided.
      Ado(q)->SetKeepUtf8(keep);
      q->Open();
      int rows = 0;
      for (; !q->Eof(); q->Next(), ++rows) {
        // The whole row in one call first (before any value is read), then field by field.
        std::vector<std::string_view> texts(size_t(q->FieldCount()));
        ASSERT_EQ(Ado(q)->RowTextsUtf8(texts.data(), q->FieldCount()), q->FieldCount());
        // Copies the bytes, so that the comparisons below do not depend on the views staying valid
        // while other fields are read.
        std::vector<std::string> row(texts.begin(), texts.end());
        for (int i = 0; i < q->FieldCount(); ++i) {
          std::string_view text;
          ASSERT_TRUE(Ado(q)->FieldTextUtf8(i, text)) << i;
          EXPECT_EQ(std::string(text), U8(q->GetFieldNoAsString(i))) << "row " << rows << " column " << i;
          EXPECT_EQ(row[size_t(i)], U8(q->GetFieldNoAsString(i))) << "row " << rows << " column " << i;
        }
        // Once the values are read, the same texts again.
        ASSERT_EQ(Ado(q)->RowTextsUtf8(texts.data(), q->FieldCount()), q->FieldCount());
        for (int i = 0; i < q->FieldCount(); ++i) EXPECT_EQ(std::string(texts[size_t(i)]), row[size_t(i)]) << i;
        // Fewer fields than the row has; none beyond it.
        EXPECT_EQ(Ado(q)->RowTextsUtf8(texts.data(), 2), 2);
        // Asking for more fields than there are gives 0, not the ones that exist; a negative count
        // gives 0 as well.
        EXPECT_EQ(Ado(q)->RowTextsUtf8(texts.data(), q->FieldCount() + 1), 0);
        EXPECT_EQ(Ado(q)->RowTextsUtf8(texts.data(), -1), 0);
      }
      // Makes sure the loop saw all the rows, as its checks would pass unseen on an empty result.
      EXPECT_EQ(rows, 5);
      std::string_view text;
      std::string_view texts[2];
      // At the end of the data, and for an index outside the row, the UTF-8 calls answer 0 or
      // false and raise nothing. A caller has to check the answer before it uses the view.
      EXPECT_EQ(Ado(q)->RowTextsUtf8(texts, 2), 0);
      EXPECT_FALSE(Ado(q)->FieldTextUtf8(0, text));
      EXPECT_FALSE(Ado(q)->FieldTextUtf8(-1, text));
      EXPECT_FALSE(Ado(q)->FieldTextUtf8(q->FieldCount(), text));
      q->Close();
      EXPECT_FALSE(Ado(q)->FieldTextUtf8(0, text));
    }
  }
}

// Rows read once come from the statement as the query moves and read as
// the client cursor's do: every field's text in UTF-8 and UTF-16 and its
// type, for every column type, NULL, empty and non-ASCII text, dates and
// blobs, a value set over a cell, and at the end. A statement with an
// expression column, or an open that keeps no UTF-8, fetches every row at
// the open; so does any open not asked for rows read once.
TEST_F(AdoQueryTest, RowsReadOnceReadAsTheClientCursors) {
  InsertRowsOfEveryKind();
  const WideString columns = u"SELECT * FROM T ORDER BY rowid";
  const WideString expression = u"SELECT T.*, I * 2 AS E FROM T ORDER BY rowid";
  // Each row: the row's texts in one call, then field by field in UTF-16,
  // in UTF-8 and the type; the second row's V set over before it is read.
  auto read = [&](const WideString& sql, bool once, bool keep, bool& inPlace) {
    // Both switches are set between Prepare and Open. The caller learns through inPlace which way
    // the open really took, as asking for rows read once does not ensure it.
    DacQueryRef q = Query(sql);
    Ado(q)->SetKeepUtf8(keep);
    Ado(q)->SetReadOnce(once);
    q->Open();
    inPlace = Ado(q)->Recordset()->ReadsInPlace();
    std::vector<std::string> lines;
    // The end of the data is recorded as a line too, because the break comes after the push. Five
    // rows thus give six lines.
    for (int row = 0;; ++row) {
      const int n = q->FieldCount();
      // Row 1 is the one full of NULLs. Its V is set before anything of the row is read, so a
      // value laid over an unread cell is covered.
      if (row == 1) q->SetFieldAsString(u"V", u"set");
      std::vector<std::string_view> texts(static_cast<size_t>(n));
      const int32_t given = Ado(q)->RowTextsUtf8(texts.data(), n);
      std::string line = std::to_string(given);
      for (int i = 0; i < given; ++i) line += "|" + std::string(texts[size_t(i)]);
      for (int i = 0; i < n; ++i) {
        std::string_view text;
        // A "-" marks a field for which no UTF-8 was offered, to tell it from an empty text.
        const bool utf8 = Ado(q)->FieldTextUtf8(i, text);
        line += "|" + U8(q->GetFieldNoAsString(i)) + "/" + (utf8 ? std::string(text) : "-") + "/" +
                U8(q->GetFieldNoType(i));
      }
      lines.push_back(line);
      if (q->Eof()) break;
      q->Next();
    }
    q->Close();
    return lines;
  };
  for (const WideString& sql : {columns, expression}) {
    SCOPED_TRACE(U8(sql));
    bool inPlace = true;
    const std::vector<std::string> fetched = read(sql, false, true, inPlace);
    EXPECT_FALSE(inPlace);
    EXPECT_EQ(fetched.size(), 6u);
    for (int run = 0; run < 2; ++run) {  // the second run on the statement the first one gave back
      // The lines of the client cursor are the reference, so a difference in any text, type or
      // count shows up.
      EXPECT_EQ(read(sql, true, true, inPlace), fetched) << run;
      // Only the statement of plain columns is read in place; the one with I * 2 falls back to
      // fetching and must still give the same lines.
      EXPECT_EQ(inPlace, sql == columns);
    }
    // Neither side keeps UTF-8, so both fetch their rows at the open. That leaves inPlace false
    // whichever of the two calls runs last.
    EXPECT_EQ(read(sql, true, false, inPlace), read(sql, false, false, inPlace));
    EXPECT_FALSE(inPlace);
  }
  // A query read once and closed before its end leaves nothing running on
  // its connection: the table can be dropped.
  DacQueryRef q = Query(columns);
  Ado(q)->SetKeepUtf8(true);
  Ado(q)->SetReadOnce(true);
  q->Open();
  // Without this the rest would prove nothing: a fetched result has no statement left running when
  // it is closed early.
  ASSERT_TRUE(Ado(q)->Recordset()->ReadsInPlace());
  q->Next();
  EXPECT_EQ(q->GetFieldNoAsString(0), u"0");  // the NULL row
  q->Close();
  // The next open, not asked again, fetches every row.
  q->Open();
  // Read once holds for a single open and has to be asked for again; keeping UTF-8 was not changed
  // in between.
  EXPECT_FALSE(Ado(q)->Recordset()->ReadsInPlace());
  q->Close();
  Exec(u"DROP TABLE T");
}

// A failure of the database met among the rows read once is raised where
// the query moves onto that row; a client cursor raises it at the open.
TEST_F(AdoQueryTest, AFailureAmongRowsReadOnceComesAtThatRow) {
  for (int i = 1; i <= 3; ++i) Exec(u"INSERT INTO T (I) VALUES (" + IntToStrW(i) + u")");
  // abs() of the smallest 64-bit number overflows in SQLite, and the CASE yields that number for I
  // = 3 alone. It is written as a difference because 9223372036854775808 does not fit a 64-bit
  // integer. Order by rowid is the order of the scan, so SQLite need not sort, which would compute
  // row 3 before giving out row 1.
  const WideString sql =
      u"SELECT I FROM T WHERE abs(CASE WHEN I = 3 THEN -9223372036854775807 - 1 ELSE I END) > 0 ORDER BY rowid";
  DacQueryRef fetched = Query(sql);
  Ado(fetched)->SetKeepUtf8(true);
  try {
    // The client cursor reads to the last row inside Open, so rows 1 and 2 are not seen either.
    fetched->Open();
    ADD_FAILURE() << "the open read every row";
  } catch (const Exception& e) {
    EXPECT_NE(U8(e.Message()).find("integer overflow"), std::string::npos) << U8(e.Message());
  }
  DacQueryRef once = Query(sql);
  Ado(once)->SetKeepUtf8(true);
  Ado(once)->SetReadOnce(true);
  // Succeeds, as the third row has not been computed yet.
  once->Open();
  EXPECT_EQ(once->GetFieldNoAsString(0), u"1");
  once->Next();
  EXPECT_EQ(once->GetFieldNoAsString(0), u"2");
  try {
    // The step from row 2 to row 3 runs into the overflow, so a caller that reads once must expect
    // failures from Next as well as from Open.
    once->Next();
    ADD_FAILURE() << "the third row read";
  } catch (const Exception& e) {
    EXPECT_NE(U8(e.Message()).find("integer overflow"), std::string::npos) << U8(e.Message());
  }
  // Closing after the failure must end the statement; otherwise SQLite would refuse to drop the
  // table below.
  once->Close();
  Exec(u"DROP TABLE T");
}

TEST_F(AdoQueryTest, BinaryReadsAsHex) {
  Exec(u"INSERT INTO T (Z) VALUES (x'00FF10')");
  DacQueryRef q = Query(u"SELECT Z FROM T");
  q->Open();
  EXPECT_EQ(q->GetFieldAsString(u"Z"), u"00FF10");
  // The type word of a blob in a result is a VARCHAR, to match the hex text it is read as;
  // GetFieldDefs calls such a column BLOB.
  EXPECT_EQ(q->GetFieldNoType(0), u"VARCHAR(1073741823)");
}

TEST_F(AdoQueryTest, ParameterValueRules) {
  DacQueryRef q = Query(u"SELECT * FROM T WHERE I = :n OR V = :t");
  EXPECT_EQ(q->GetParamName(0), u"n");
  EXPECT_EQ(q->GetParamName(1), u"t");
  // An index past the last parameter gives an empty name and no error.
  EXPECT_EQ(q->GetParamName(2), u"");
  q->SetParamType(u"N", u"INTEGER");
  q->SetParamAsString(u"n", u"");
  // Empty text in an INTEGER parameter becomes 0, not NULL and not a failure.
  EXPECT_EQ(q->GetParamAsString(u"n"), u"0");
  // Text sizes only grow.
  q->SetParamAsString(u"t", u"abc");
  EXPECT_EQ(q->GetParamType(u"t"), u"VARCHAR(3)");
  q->SetParamAsString(u"t", u"abcdef");
  EXPECT_EQ(q->GetParamType(u"t"), u"VARCHAR(6)");
  q->SetParamAsString(u"t", u"ab");
  // The size stays at the longest text so far, 6, while the value itself is the short "ab".
  EXPECT_EQ(q->GetParamType(u"t"), u"VARCHAR(6)");
  EXPECT_EQ(q->GetParamAsString(u"t"), u"ab");
  q->SetParamNoType(1, u"FLOAT");
  EXPECT_EQ(q->GetParamNoType(1), u"FLOAT");
  q->SetParamNoType(1, u"something");
  // An unknown word makes the parameter text again, and the size of 6 reached before the change to
  // FLOAT is still there.
  EXPECT_EQ(q->GetParamNoType(1), u"VARCHAR(6)");

  // Of the calls with an unknown name, only setting a value is let pass; reading a value and
  // reading or setting a type raise an error.
  q->SetParamAsString(u"absent", u"1");  // ignored
  EXPECT_EQ(Message([&] { q->GetParamAsString(u"absent"); }), "Unknown parameter absent");
  EXPECT_EQ(Message([&] { q->GetParamType(u"absent"); }), "Unknown parameter absent");
  EXPECT_EQ(Message([&] { q->SetParamType(u"absent", u"INTEGER"); }), "Unknown parameter absent");
  // The text is converted when it is set, so a bad value is reported here and not when the
  // statement runs.
  EXPECT_EQ(Message([&] { q->SetParamAsString(u"n", u"twelve"); }),
            "Could not convert variant of type (OleStr) into type (Integer)");
}

TEST_F(AdoQueryTest, ParametersSelectRows) {
  Exec(u"INSERT INTO T (I, V) VALUES (1, 'one')");
  Exec(u"INSERT INTO T (I, V) VALUES (2, 'two')");
  DacQueryRef q = Query(u"SELECT V FROM T WHERE I = :i");
  q->SetParamType(u"i", u"INTEGER");
  q->SetParamAsString(u"i", u"2");
  q->Open();
  EXPECT_EQ(q->GetFieldAsString(u"V"), u"two");
  q->Close();
  EXPECT_FALSE(q->GetActive());
  // A new value after Close is enough to run the statement again, without another Prepare.
  q->SetParamNoAsString(0, u"1");
  q->Open();
  // Field names are found without regard to case, as parameter names are.
  EXPECT_EQ(q->GetFieldAsString(u"v"), u"one");
  q->SetFieldAsString(u"V", u"changed");  // in the fetched row only
  EXPECT_EQ(q->GetFieldNoAsString(0), u"changed");
  EXPECT_NE(Message([&] { q->GetFieldAsString(u"nope"); }), "no exception");
}

TEST_F(AdoQueryTest, DuplicatedNamesAndCommaText) {
  // Built by hand, since Query would throw from its own SetSQL. The database is bound first
  // because the check for duplicates is one of its settings.
  DacQueryRef q(new TDacAdoQuery());
  q->SetDatabase(db.get());
  EXPECT_EQ(Message([&] { q->SetSQL(u"SELECT * FROM T WHERE I = :a OR S = :a"); }),
            "PreprocessSQL - Duplicated ParamName[a]");
  db->Close();
  ado->SetParams(ParamsText({u"ConnectionString=Provider=SQLite;Data Source=" + W(file), u"CheckDuplicatedParams=0"}));
  db->Open();
  q->SetDatabase(db.get());
  // Not "TEXT": the statement arrives as comma text, one line an item.
  q->SetSQL(u"\"SELECT COUNT(*) FROM T\",\"WHERE I = :a OR S = :a\"");
  // Every line ends with a line break, the last one too, and both uses of :a become a question
  // mark of their own.
  EXPECT_EQ(Ado(q)->Command()->CommandText(), u"SELECT COUNT(*) FROM T\r\nWHERE I = ? OR S = ?\r\n");
  q->Prepare();
  // Two parameters share the name a, which is why their values are set by number below.
  EXPECT_EQ(q->ParamCount(), 2);
  q->SetParamNoAsString(0, u"1");
  q->SetParamNoAsString(1, u"1");
  q->Open();
  // The table is empty, so the count is 0; what matters is that the statement with two parameters
  // of one name runs.
  EXPECT_EQ(q->GetFieldNoAsString(0), u"0");
}

TEST_F(AdoQueryTest, OpenWithoutRowsAndExecSQL) {
  DacQueryRef q = Query(u"UPDATE T SET I = 1");
  // Open demands rows. The failed Open leaves the query inactive, but ExecSQL may follow on the
  // same prepared statement.
  EXPECT_EQ(Message([&] { q->Open(); }), "TDacAdoQuery.Open - No result set");
  EXPECT_FALSE(q->GetActive());
  q->ExecSQL();
  EXPECT_TRUE(q->GetActive());
  EXPECT_TRUE(q->Eof());  // no rows to read, and no failure
  q->Next();
  q->Close();  // the closed recordset of ExecSQL is kept
  EXPECT_TRUE(q->GetActive());
  EXPECT_EQ(q->FieldCount(), 0);
  // A new statement drops the result that Close had kept, and the prepared state with it.
  q->SetSQL(u"SELECT * FROM T");
  EXPECT_FALSE(q->GetActive());
  EXPECT_FALSE(q->GetPrepared());
  EXPECT_TRUE(q->Eof());
  EXPECT_EQ(q->FieldCount(), 0);
  EXPECT_EQ(q->GetFieldName(0), u"");
  // Without a result, reading by number gives an empty text while reading by name raises an error;
  // setting by name is ignored.
  EXPECT_EQ(q->GetFieldNoAsString(0), u"");
  EXPECT_EQ(Message([&] { q->GetFieldAsString(u"I"); }), "TDacAdoQuery.GetFieldAsString - No result set");
  EXPECT_EQ(Message([&] { q->GetFieldType(u"I"); }), "TDacAdoQuery.GetFieldType - No result set");
  q->SetFieldAsString(u"I", u"1");  // nothing without a recordset
  q->Prepare();
  EXPECT_TRUE(q->GetPrepared());
  q->Open();
  EXPECT_TRUE(q->GetActive());
  EXPECT_TRUE(q->Eof());
  // The columns are known even though the table has no row: the eleven of the fixture's T.
  EXPECT_EQ(q->FieldCount(), 11);
  q->Close();
  EXPECT_FALSE(q->GetActive());
}

TEST_F(AdoQueryTest, PrepareReportsAStatementTheProviderRefuses) {
  DacQueryRef q(new TDacAdoQuery());
  q->SetDatabase(db.get());
  // SetSQL takes the statement without asking the provider; the missing table is noticed in
  // Prepare, which alone runs inside Message.
  q->SetSQL(u"SELECT * FROM Nowhere");
  EXPECT_NE(Message([&] { q->Prepare(); }).find("no such table"), std::string::npos);
}

TEST_F(AdoQueryTest, CommandTypes) {
  Exec(u"INSERT INTO T (I) VALUES (5)");
  DacQueryRef q(new TDacAdoQuery());
  q->SetDatabase(db.get());
  EXPECT_EQ(q->GetCommandType(), u"QUERY");
  // A refused type leaves the earlier one in place.
  EXPECT_EQ(Message([&] { q->SetCommandType(u"proc"); }), "Unsupported command type proc");
  EXPECT_EQ(q->GetCommandType(), u"QUERY");
  q->SetCommandType(u"table");
  EXPECT_EQ(q->GetCommandType(), u"TABLE");
  // For the TABLE type the text is a bare table name and not a statement.
  q->SetSQL(u"T");
  q->Prepare();
  q->Open();
  EXPECT_EQ(q->GetFieldAsString(u"I"), u"5");
  q->Close();
  q->SetCommandType(u"");
  EXPECT_EQ(q->GetCommandType(), u"");
  // An empty type is accepted and kept as empty, and the command then treats its text as SQL.
  EXPECT_EQ(Ado(q)->Command()->CommandType(), adCmdText);
  q->SetCommandType(u"StoredProc");
  EXPECT_EQ(Ado(q)->Command()->CommandType(), adCmdStoredProc);
}

TEST_F(AdoQueryTest, Options) {
  for (int i = 0; i < 3; ++i) Exec(u"INSERT INTO T (I) VALUES (" + IntToStrW(i) + u")");
  TComPtr<TDacAdoQuery> q = MakeCom<TDacAdoQuery>();
  q->SetDatabase(db.get());
  q->SetSQL(u"SELECT I FROM T ORDER BY I");
  q->Prepare();
  // Set after SetSQL and Prepare, because SetSQL forgets the cursor location and Prepare
  // overwrites the timeout. Neither the names nor the words depend on case.
  q->SetParamType(u"CursorLocation", u"UseServer");
  q->SetParamType(u"lockType", u"LockOptimistic");
  q->SetParamType(u"COMMANDTIMEOUT", u"77");
  EXPECT_EQ(q->CursorLocation(), u"USESERVER");
  EXPECT_EQ(q->LockType(), adLockOptimistic);
  EXPECT_EQ(q->Command()->CommandTimeout(), 77);
  q->Open();
  EXPECT_EQ(q->Recordset()->CursorLocation(), adUseServer);
  EXPECT_EQ(q->Recordset()->RecordCount(), -1);  // a server cursor does not count
  q->Close();
  q->SetParamType(u"CommandTimeout", u"never");
  // A word that is not a number gives the default of 30 and does not keep the 77 set before.
  EXPECT_EQ(q->Command()->CommandTimeout(), 30);
  q->SetParamType(u"LockType", u"exclusive");
  EXPECT_EQ(q->LockType(), -1);
  // SetSQL forgets the cursor location; Prepare takes the connection's timeout.
  q->SetSQL(u"SELECT I FROM T ORDER BY I");
  EXPECT_EQ(q->CursorLocation(), u"");
  q->Prepare();
  EXPECT_EQ(q->Command()->CommandTimeout(), ado->Connection()->CommandTimeout());
  q->Open();
  EXPECT_EQ(q->Recordset()->CursorLocation(), adUseClient);
  // A client cursor has fetched the rows by now and can count them, where the server cursor above
  // answered -1.
  EXPECT_EQ(q->Recordset()->RecordCount(), 3);
  q->Close();

  // ShowPlan reads the result after the first one.
  q->SetSQL(u"SELECT 'plan' AS P; SELECT I FROM T ORDER BY I DESC");
  q->SetParamType(u"ShowPlan", u"True");
  EXPECT_TRUE(q->ShowPlan());
  q->Prepare();
  q->Open();
  EXPECT_EQ(q->GetFieldName(0), u"I");
  // The rows hold 0, 1 and 2, so in descending order the first is 2.
  EXPECT_EQ(q->GetFieldNoAsString(0), u"2");
  q->Close();
  q->SetParamType(u"SHOWPLAN", u"1");
  EXPECT_TRUE(q->ShowPlan());
  q->SetParamType(u"SHOWPLAN", u"yes");
  // "True" and "1" turn it on; "yes" turns it off without an error.
  EXPECT_FALSE(q->ShowPlan());
}

TEST_F(AdoQueryTest, NativeAdoLeavesTheParametersToTheLayer) {
  db->Close();
  // The new setting replaces the whole list, so SQLFormat=TEXT is given again to let Query pass
  // plain statements.
  ado->SetParams(
      ParamsText({u"ConnectionString=Provider=SQLite;Data Source=" + W(file), u"NativeADO=1", u"SQLFormat=TEXT"}));
  db->Open();
  Exec(u"INSERT INTO T (I, V) VALUES (3, 'three')");
  DacQueryRef q = Query(u"SELECT V FROM T WHERE I = :i AND V <> :v");
  ASSERT_EQ(q->ParamCount(), 2);
  EXPECT_EQ(q->GetParamName(0), u"i");  // the names the statement gave
  // The command names its parameters by position, and the driver keeps the statement's names
  // beside them. Both lists must stay in the same order for names to find their parameters.
  EXPECT_EQ(Ado(q)->Command()->GetParameters().Item(0).Name(), u"Param1");
  EXPECT_EQ(q->GetParamNoType(0), u"VARCHAR(0)");
  // The parameter has no type and goes as text. SQLite converts '3' to a number for the comparison
  // with the INTEGER column, so the row is found.
  q->SetParamAsString(u"i", u"3");
  q->SetParamAsString(u"v", u"x");
  q->Open();
  EXPECT_EQ(q->GetFieldAsString(u"V"), u"three");
}

TEST_F(AdoQueryTest, ProviderKindFromTheConnectionString) {
  db->Close();
  // The kinds are read from the whole connection string, so a file name
  // holding a provider's name gives its special cases on SQLite.
  const std::string oracleFile = dir.File("msdaora.db");
  ado->SetParams(ParamsText({u"ConnectionString=Provider=SQLite;Data Source=" + W(oracleFile), u"SQLFormat=TEXT"}));
  db->Open();
  Exec(u"CREATE TABLE O (V VARCHAR(5))");
  TComPtr<TDacAdoQuery> q = MakeCom<TDacAdoQuery>();
  q->SetDatabase(db.get());
  q->SetSQL(u"INSERT INTO O VALUES (:v)");
  q->Prepare();
  // The folder and file name are part of the connection string, so "msdaora" in the file name is
  // enough for this kind.
  EXPECT_EQ(q->ProviderKind(), u"MSDAORA");
  q->SetParamAsString(u"v", u"");
  EXPECT_EQ(q->GetParamAsString(u"v"), u"");
  q->ExecSQL();
  q->SetSQL(u"SELECT V FROM O");
  q->Prepare();
  q->Open();
  EXPECT_EQ(q->GetFieldAsString(u"V"), u"");
  q->Close();  // the command leaves its connection and comes back
  // After the close the command must be bound to the same connection again, or the Prepare below
  // would have nothing to run on.
  EXPECT_EQ(q->Command()->ActiveConnection(), ado->Connection());
  q->Prepare();
  q->Open();
  // The row with the empty text is there on the second run as well, so the command still works
  // after its return.
  EXPECT_FALSE(q->Eof());

  db->Close();
  ado->SetParams(
      ParamsText({u"ConnectionString=Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + W(dir.File("j.mdb"))}));
  db->Open();
  q->SetDatabase(db.get());
  q->SetSQL(u"SELECT 1");
  q->Prepare();
  // This time the provider's own name in the string gives the kind.
  EXPECT_EQ(q->ProviderKind(), u"JET");
}

TEST_F(AdoQueryTest, LateBoundCallsByName) {
  DacQueryRef q = Query(u"SELECT COUNT(*) AS N FROM T");
  IDispatch* disp = q.get();
  // Methods are called by name through IDispatch, with arguments and results as Variants. This
  // checks that the names and argument counts known to late-bound callers lead to the same
  // methods.
  EXPECT_EQ(VarToStr(DispCall(disp, u"GetCommandType")), u"QUERY");
  DispCall(disp, u"Open");
  EXPECT_EQ(VarToStr(DispCall(disp, u"GetFieldAsString", {Variant(u"N")})), u"0");
  IDispatch* database = db.get();
  EXPECT_TRUE(DispCall(database, u"GetConnected").ToBool());
}

TEST_F(AdoQueryTest, SetDatabaseBindsAndUnbinds) {
  TComPtr<TDacAdoQuery> q = MakeCom<TDacAdoQuery>();
  q->SetDatabase(db.get());
  q->SetSQL(u"SELECT I FROM T");
  q->Prepare();
  q->Open();
  q->SetDatabase(nullptr);  // closes, and clears the connection
  EXPECT_FALSE(q->GetActive());
  EXPECT_EQ(q->Command()->ActiveConnection(), nullptr);
  // Unbound, a statement is kept as given.
  q->SetSQL(u"SELECT :x");
  EXPECT_EQ(q->Command()->CommandText(), u"SELECT :x");
  // The ":x" was not taken for a parameter, as the search for them depends on a bound database.
  EXPECT_EQ(q->GetParamName(0), u"");
}

// ---- unixODBC ----------------------------------------------------------------------------------

TEST(AdoDriverOdbc, SqliteOdbcDriver) {
  const char* driver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
  // The macro returns from the function it stands in, so it has to be in the test's body and not
  // in a helper with a result.
  if (!std::filesystem::exists(driver)) TAVRIK_MISSING() << "the SQLite ODBC driver (libsqliteodbc) is absent";
  testsupport::ScratchFolder dir;
  TComPtr<TDacAdoDatabase> ado = MakeCom<TDacAdoDatabase>();
  DacDatabaseRef db(ado.get());
  db->SetParams(ParamsText(
      {u"ConnectionString=Driver=" + W(driver) + u";Database=" + W(dir.File("odbc.db")), u"SQLFormat=TEXT"}));
  db->Open();
  // The same order as the fixture's Query: database, statement, Prepare. This test has no fixture
  // and brings its own.
  auto run = [&](const WideString& sql) {
    DacQueryRef q(new TDacAdoQuery());
    q->SetDatabase(db.get());
    q->SetSQL(sql);
    q->Prepare();
    return q;
  };
  run(u"CREATE TABLE P (Id INTEGER PRIMARY KEY, Name VARCHAR(20), Price DOUBLE)")->ExecSQL();
  // Opened before the insert is prepared, so the row goes through a transaction of the ODBC driver
  // as well.
  db->StartTransaction();
  DacQueryRef ins = run(u"INSERT INTO P (Id, Name, Price) VALUES (:id, :name, :price)");
  ins->SetParamType(u"id", u"INTEGER");
  ins->SetParamType(u"price", u"FLOAT");
  ins->SetParamAsString(u"id", u"1");
  // The name has no declared type and goes as text; the non-ASCII letter must survive the ODBC
  // driver both ways.
  ins->SetParamAsString(u"name", u"Zoë");
  ins->SetParamAsString(u"price", u"2,25");
  ins->ExecSQL();
  db->Commit();
  EXPECT_EQ(Items(db->GetTableNames()), std::vector<WideString>{u"P"});
  EXPECT_EQ(db->GetFieldDefs(u"P"), u"Id=INTEGER,Name=VARCHAR(20),Price=FLOAT");
  DacQueryRef q = run(u"SELECT Id, Name, Price FROM P WHERE Id = :id");
  q->SetParamType(u"id", u"INTEGER");
  q->SetParamAsString(u"id", u"1");
  q->Open();
  EXPECT_EQ(q->GetFieldAsString(u"Name"), u"Zoë");
  EXPECT_EQ(q->GetFieldAsString(u"Price"), u"2,25");
  EXPECT_EQ(q->GetFieldType(u"Id"), u"INTEGER");
}

// ---- through the components ------------------------------------------------------------------

// A table T (Id, Name) of two rows, and the database component on its file.
class AdoComponentTest : public AdoDriverTest {
 protected:
  void SetUp() override {
    AdoDriverTest::SetUp();
    Exec(u"CREATE TABLE T (Id INTEGER, Name VARCHAR(10))");
    Exec(u"INSERT INTO T VALUES (1, 'one')");
    Exec(u"INSERT INTO T VALUES (2, 'two')");
    // Closes the fixture's connection, so that in the tests only the component's own is open on
    // the file.
    db->Close();
  }
  // The middleware's name chooses the driver and the parameters reach it at Open, so both are set
  // before.
  void OpenComponent(TDacDatabase& component, const char16_t* middleware) {
    component.SetName(u"db");
    component.SetMiddleware(middleware);
    component.Params().Add(u"ConnectionString=Provider=SQLite;Data Source=" + W(file));
    component.Open();
  }
};

TEST_F(AdoComponentTest, ComponentsUseTheDriverByMiddlewareName) {
  TDacDatabase component;
  OpenComponent(component, u"ado");
  ASSERT_TRUE(component.Connected());
  // The cast back from the interface succeeds only for the ADO driver, so a wrong choice of
  // middleware shows here.
  EXPECT_NE(TDacAdoDatabase::FromInterface(component.DriverDatabase().get()), nullptr);
  TDacQuery query;
  query.SetName(u"q");
  query.SetDatabase(&component);
  query.SQL().SetText(u"SELECT Name FROM T WHERE Id > :id ORDER BY Id");
  // The type is listed before Prepare and is in force by the time the bad value below is set.
  query.ParamTypes().Add(u"id=INTEGER");
  query.Prepare();
  // A value the parameter's type cannot take: the failure names the parameter.
  EXPECT_EQ(Message([&] { query.SetParamAsString(u"id", u"twelve"); }),
            "Could not convert variant of type (OleStr) into type (Integer)\r\n"
            "The value of parameter id (INTEGER) of query q");
  // The refused value did no harm to the query: the next one is taken and the statement runs.
  query.SetParamAsString(u"id", u"0");
  query.Open();
  std::vector<WideString> names;
  for (; !query.Eof(); query.Next()) names.push_back(query.GetFieldAsString(u"Name"));
  EXPECT_EQ(names, (std::vector<WideString>{u"one", u"two"}));
  query.Close();
  TWideStrings fields;
  component.GetFieldDefs(u"T", fields);
  EXPECT_EQ(fields.GetCommaText(), u"Id=INTEGER,Name=VARCHAR(10)");
  component.Close();
}

// The references and the copies read the same, with the same failures.
TEST_F(AdoComponentTest, FieldReferences) {
  TDacDatabase component;
  OpenComponent(component, u"ADO");
  TDacQuery query;
  query.SetName(u"q");
  query.SetDatabase(&component);
  query.SQL().SetText(u"SELECT Id, Name FROM T ORDER BY Id");
  query.Open();
  // Held across the Next below on purpose, to check that a field's name does not move with the
  // row.
  const WideString& name = query.FieldNameRef(1);
  EXPECT_EQ(name, u"Name");
  EXPECT_EQ(query.GetFieldName(1), u"Name");
  EXPECT_EQ(query.FieldTextRef(1), u"one");
  query.Next();
  EXPECT_EQ(query.FieldTextRef(1), u"two");
  EXPECT_EQ(query.GetFieldNoAsString(0), u"2");
  EXPECT_EQ(name, u"Name");  // still the name while the result stays
  // The unary plus turns the two lambdas into function pointers of one type, which the braced list
  // needs. rfind with position 0 tests how the message begins, as more text follows the first
  // line. The reference form reports itself under the name of the copying form.
  for (auto read : {+[](TDacQuery& q) { q.FieldNameRef(5); }, +[](TDacQuery& q) { q.GetFieldName(5); }})
    EXPECT_EQ(Message([&] { read(query); }).rfind("TDacQuery.GetFieldName - q Index[5]\r\n", 0), 0u)
        << Message([&] { read(query); });
  // An index below zero is refused like one that is too high. The component raises an error here,
  // while the driver's UTF-8 call just answers false.
  for (auto read : {+[](TDacQuery& q) { q.FieldTextRef(-1); }, +[](TDacQuery& q) { q.GetFieldNoAsString(-1); }})
    EXPECT_EQ(Message([&] { read(query); }).rfind("TDacQuery.GetFieldNoAsString - q Index[-1]\r\n", 0), 0u)
        << Message([&] { read(query); });
  query.Close();
  EXPECT_EQ(query.FieldNameRef(0), u"");  // no result: the driver's empty name
  component.Close();
}

}  // namespace

// The MySQL driver without a server: version routing (through a fake client
// library), client flags, type words, markers, literals and settings.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "MySQLTestUtil.h"
#include "data_access/DacMySQL.h"
#include "data_access/DacMySQLText.h"
#include "platform/win/Exceptions.h"

using namespace dacmysql;

// Runs the driver's text functions over tables of inputs, then its database and query objects
// against a fake client library, and last the loading of the library itself. The fixture steers
// the fake through environment variables, and each must be set before the call it should affect:
// the client version before a database is created, the server version before Open. The fake counts
// the calls that reach it, which shows what the driver's own state cannot. In this first table a
// version becomes major * 100 + minor, so 10.11 gives 1011 and sorts above 5.1 with 501, while
// text without both parts gives -1 and belongs to neither protocol.
TEST(MySQLText, VersionsCompareAsNumbers) {
  struct {
    const char16_t* Text;
    int Number;
    bool TextProtocol, Prepared;
  } cases[] = {
      {u"3.23.58", 323, true, false}, {u"4.0.20", 400, true, false}, {u"4.1.22", 401, false, true},
      {u"5.0.27", 500, false, true},  {u"5.1.30", 501, false, true}, {u"10.11.6-MariaDB", 1011, false, true},
      {u"3.3.20", 303, true, false},  {u"", -1, false, false},       {u"abc", -1, false, false},
      {u"5", -1, false, false},
  };
  for (const auto& c : cases) {
    int n = VersionNumber(c.Text);
    EXPECT_EQ(n, c.Number) << WideToUtf8(c.Text);
    EXPECT_EQ(IsTextProtocolVersion(n), c.TextProtocol) << WideToUtf8(c.Text);
    EXPECT_EQ(IsPreparedVersion(n), c.Prepared) << WideToUtf8(c.Text);
  }
}

// Each name adds its bit whatever its letter case: CLIENT_COMPRESS is 32 and CLIENT_FOUND_ROWS is
// 2, so the pair gives 34. An unknown name adds nothing and raises no error.
TEST(MySQLText, ClientFlagNames) {
  EXPECT_EQ(ClientFlagBits(u"client_compress"), 32u);
  EXPECT_EQ(ClientFlagBits(u"CLIENT_COMPRESS,CLIENT_FOUND_ROWS"), 34u);
  EXPECT_EQ(ClientFlagBits(u"CLIENT_NO_SCHEMA,CLIENT_ODBC,CLIENT_LOCAL_FILES,CLIENT_IGNORE_SPACE"),
            16u + 64 + 128 + 256);
  EXPECT_EQ(ClientFlagBits(u"CLIENT_INTERACTIVE,CLIENT_SSL,CLIENT_MULTI_STATEMENTS,"
                           u"CLIENT_MULTI_RESULTS"),
            1024u + 2048 + 65536 + 131072);
  EXPECT_EQ(ClientFlagBits(u"CLIENT_NOTHING"), 0u);
  EXPECT_EQ(ClientFlagBits(u""), 0u);
}

// Both word sets agree except for codes 0 and 246, which are FLOAT in the older set and MONEY in
// the newer one. The length 12 shows up only in the VARCHAR words, and a code without a word gives
// an empty string.
TEST(MySQLText, TypeWords) {
  struct {
    unsigned Type;
    const char16_t* Word323;
    const char16_t* Word41;
  } cases[] = {
      {0, u"FLOAT", u"MONEY"},
      {246, u"FLOAT", u"MONEY"},
      {1, u"INTEGER", u"INTEGER"},
      {2, u"INTEGER", u"INTEGER"},
      {3, u"INTEGER", u"INTEGER"},
      {9, u"INTEGER", u"INTEGER"},
      {13, u"INTEGER", u"INTEGER"},
      {4, u"FLOAT", u"FLOAT"},
      {5, u"FLOAT", u"FLOAT"},
      {6, u"", u""},
      {7, u"DATE", u"DATE"},
      {10, u"DATE", u"DATE"},
      {11, u"DATE", u"DATE"},
      {12, u"DATE", u"DATE"},
      {14, u"DATE", u"DATE"},
      {8, u"INT64", u"INT64"},
      {247, u"VARCHAR(12)", u"VARCHAR(12)"},
      {248, u"VARCHAR(12)", u"VARCHAR(12)"},
      {253, u"VARCHAR(12)", u"VARCHAR(12)"},
      {254, u"VARCHAR(12)", u"VARCHAR(12)"},
      {249, u"BLOB", u"BLOB"},
      {250, u"BLOB", u"BLOB"},
      {251, u"BLOB", u"BLOB"},
      {252, u"BLOB", u"BLOB"},
      {15, u"", u""},
      {16, u"", u""},
      {255, u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldTypeWord(c.Type, 12, false), c.Word323) << c.Type;
    EXPECT_EQ(FieldTypeWord(c.Type, 12, true), c.Word41) << c.Type;
  }
}

// The expected numbers are zero-based byte offsets. In "SELECT '?', ?" the first question mark
// sits inside a literal, so only offset 12 counts. Doubled quotes and a backslash before a quote
// keep a literal open, and a literal that never closes hides everything after it.
TEST(MySQLText, MarkersSkipLiteralsAndComments) {
  struct {
    const char* Sql;
    std::vector<size_t> Markers;
  } cases[] = {
      {"SELECT ?, ?", {7, 10}},
      {"SELECT '?', ?", {12}},
      {"SELECT \"a?\", `b?`, ?", {19}},
      {"SELECT 'it''s ?', ?", {18}},
      {"SELECT 'back\\' ?', ?", {19}},
      {"SELECT `x``?`, ?", {15}},
      {"SELECT ? -- why?\n, ?", {7, 19}},
      {"SELECT ? # why?\n, ?", {7, 18}},
      {"SELECT /* ? */ ?", {15}},
      {"SELECT 1--?", {10}},  // "--" without a blank is no comment
      {"SELECT 'open ?", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FindMarkers(c.Sql), c.Markers) << c.Sql;
}

// The whole text has to be a number, with digits on both sides of a point and after an exponent.
// This keeps "1 OR 1=1" from passing because it starts with a digit, and a decimal comma, a
// leading blank or a hex form fails too.
TEST(MySQLText, NumberLiterals) {
  for (const char16_t* yes : {u"42", u"-7", u"+3.5", u"3.5", u"1e10", u"2.5E-3", u"0"})
    EXPECT_TRUE(IsNumberLiteral(yes)) << WideToUtf8(yes);
  for (const char16_t* no : {u"", u"1 OR 1=1", u"3,5", u".5", u"5.", u"1e", u"--1", u"0x10", u" 1"})
    EXPECT_FALSE(IsNumberLiteral(no)) << WideToUtf8(no);
}

// A dot separates parts that are quoted one by one, and a backquote inside a name is doubled, so
// the name cannot end its own quoting early.
TEST(MySQLText, QuotedIdentifiers) {
  EXPECT_EQ(QuotedIdentifier(u"T"), u"`T`");
  EXPECT_EQ(QuotedIdentifier(u"db.T"), u"`db`.`T`");
  EXPECT_EQ(QuotedIdentifier(u"a`b; DROP"), u"`a``b; DROP`");
}

// The format fixes the order of day, month and year, so 01/03/2005 under dd/mm/yyyy is 1 March.
// The time part is optional and so are its seconds: 10:20 reads as 10:20:00.
TEST(MySQLText, DateReading) {
  TDateTime v = 0;
  ASSERT_TRUE(TryReadDateTime(u"01/03/2005", u"dd/mm/yyyy", u'/', u':', v));
  EXPECT_EQ(v, EncodeDate(2005, 3, 1));
  ASSERT_TRUE(TryReadDateTime(u"01/03/2005 10:20:30", u"dd/mm/yyyy", u'/', u':', v));
  EXPECT_EQ(v, ComposeDateTime(EncodeDate(2005, 3, 1), EncodeTime(10, 20, 30, 0)));
  ASSERT_TRUE(TryReadDateTime(u"2005-03-01 10:20", u"yyyy-mm-dd", u'-', u':', v));
  EXPECT_EQ(v, ComposeDateTime(EncodeDate(2005, 3, 1), EncodeTime(10, 20, 0, 0)));
  ASSERT_TRUE(TryReadDateTime(u"03/01/05", u"mm/dd/yy", u'/', u':', v));
  EXPECT_EQ(v, EncodeDate(2005, 3, 1));
  // Impossible days, hour 25, trailing characters and a missing day all make the read return
  // false; none of them is rounded or cut to a valid date.
  for (const char16_t* bad : {u"", u"0000-00-00", u"2005-02-30", u"2005-03-01x", u"2005-03-01 25:00", u"2005-03"})
    EXPECT_FALSE(TryReadDateTime(bad, u"yyyy-mm-dd", u'-', u':', v)) << WideToUtf8(bad);
}

// ---- driver objects over the fake client library ------------------------------

class MySQLFake : public ::testing::Test {
 protected:
  // Library name and versions are in place before the database is created, because the constructor
  // loads the library and picks its routines by the client version. The failure variable is
  // cleared since the environment is shared by the whole process and an earlier test may have left
  // it set.
  void SetUp() override {
    saved_ = MySQLLibraryName();
    SetMySQLLibraryName(Utf8ToWide(FAKE_MYSQL_LIBRARY));
    setenv("FAKE_MYSQL_CLIENT", "5.0.27", 1);
    setenv("FAKE_MYSQL_SERVER", "5.0.27", 1);
    unsetenv("FAKE_MYSQL_FAIL");
    db_ = new TDacMySQLDatabase();
    // RTLD_NOLOAD returns a handle only if the library is already in memory, so a non-null result
    // proves that the driver loaded the fake, and the counters read here are those of the driver's
    // own copy.
    void* lib = dlopen(FAKE_MYSQL_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    count_ = reinterpret_cast<int (*)(const char*)>(dlsym(lib, "fake_mysql_count"));
    // Counting starts after construction, so calls made while the database was created do not show
    // up in a test's numbers.
    reinterpret_cast<void (*)()>(dlsym(lib, "fake_mysql_reset"))();
  }
  void TearDown() override { SetMySQLLibraryName(saved_); }
  // Makes a further database under another client version; db_ keeps the one chosen in SetUp.
  TComPtr<TDacMySQLDatabase> Create(const char* client) {
    setenv("FAKE_MYSQL_CLIENT", client, 1);
    return TComPtr<TDacMySQLDatabase>(new TDacMySQLDatabase());
  }

  WideString saved_;
  TComPtr<TDacMySQLDatabase> db_;
  int (*count_)(const char*) = nullptr;
};

// The client version alone decides here, as no connection is opened. From 4.1 on both choices
// switch to the newer routines; an unreadable version such as "junk" stays with the older ones.
TEST_F(MySQLFake, ClientVersionChoosesRoutines) {
  struct {
    const char* Client;
    bool Routines41;
  } cases[] = {{"3.23.58", false}, {"4.0.20", false}, {"4.1.22", true}, {"5.0.27", true},
               {"5.1.30", true},   {"10.11.6", true}, {"junk", false}};
  for (const auto& c : cases) {
    auto db = Create(c.Client);
    EXPECT_EQ(db->ClientVersion(), Utf8ToWide(c.Client));
    EXPECT_EQ(db->UsesTransactionRoutines41(), c.Routines41) << c.Client;
    EXPECT_EQ(db->UsesFieldTypeWord41(), c.Routines41) << c.Client;
  }
}

// Client 5.0.27 meets server 4.0.20. Opening the connection takes the newer transaction routines
// away again, while the type words still follow the client.
TEST_F(MySQLFake, OldServerSwitchesTransactionsOffButKeepsTheMapper) {
  setenv("FAKE_MYSQL_SERVER", "4.0.20", 1);
  db_->Open();
  EXPECT_TRUE(db_->GetConnected());
  EXPECT_EQ(db_->ServerVersion(), u"4.0.20");
  EXPECT_FALSE(db_->UsesTransactionRoutines41());
  EXPECT_TRUE(db_->UsesFieldTypeWord41());
  db_->StartTransaction();
  db_->StartTransaction();
  // The nesting level is counted even when no transaction call goes to the library, so paired
  // calls in the calling code still balance.
  EXPECT_EQ(db_->TransactionLevel(), 2);
  db_->Commit();
  db_->Commit();
  EXPECT_EQ(db_->TransactionLevel(), 0);
  EXPECT_EQ(count_("autocommit0") + count_("commit"), 0);

  // Queries take the text path for such a server.
  TComPtr<TDacMySQLQuery> q(new TDacMySQLQuery());
  q->SetDatabase(db_.get());
  EXPECT_FALSE(q->UsesPreparedRoutines());
  db_->Close();
  EXPECT_FALSE(db_->GetConnected());
  EXPECT_EQ(db_->ServerVersion(), u"");
}

TEST_F(MySQLFake, NewServerTakesThePreparedPath) {
  db_->Open();
  TComPtr<TDacMySQLQuery> q(new TDacMySQLQuery());
  q->SetDatabase(db_.get());
  EXPECT_TRUE(q->UsesPreparedRoutines());
  db_->Close();
  // A database not yet opened: the text path.
  q->SetDatabase(db_.get());
  // The client is still 5.0.27, but without an open connection there is no server version to
  // justify the prepared path.
  EXPECT_FALSE(q->UsesPreparedRoutines());
}

// Only the outermost pair reaches the library: the first StartTransaction turns autocommit off,
// and the Commit that brings the level from 1 to 0 commits and turns it on again. The counts add
// up over the whole test.
TEST_F(MySQLFake, NestedTransactionsCommitOnceAndAutocommitReturns) {
  db_->Open();
  db_->StartTransaction();
  db_->StartTransaction();
  EXPECT_EQ(count_("autocommit0"), 1);
  db_->Commit();
  EXPECT_EQ(count_("commit"), 0);
  EXPECT_EQ(db_->TransactionLevel(), 1);
  db_->Commit();
  EXPECT_EQ(count_("commit"), 1);
  EXPECT_EQ(count_("autocommit1"), 1);
  db_->Commit();  // level 0: nothing
  EXPECT_EQ(count_("commit"), 1);

  db_->StartTransaction();
  db_->StartTransaction();
  // Rollback, unlike Commit, ends all levels at once: from 2 straight to 0 with a single call. The
  // Commit after it finds level 0 and does nothing.
  db_->Rollback();
  EXPECT_EQ(db_->TransactionLevel(), 0);
  EXPECT_EQ(count_("rollback"), 1);
  EXPECT_EQ(count_("autocommit1"), 2);
  db_->Commit();
  EXPECT_EQ(count_("commit"), 1);

  db_->StartTransaction();
  db_->StartTransaction();
  // ForceCommit also drops from level 2 to 0, but commits the work, which makes the second commit
  // in total.
  db_->ForceCommit();
  EXPECT_EQ(db_->TransactionLevel(), 0);
  EXPECT_EQ(count_("commit"), 2);
  EXPECT_EQ(count_("autocommit1"), 3);
}

TEST_F(MySQLFake, FailuresCarryTheirContext) {
  db_->Open();
  TComPtr<IDacDatabase> idb(db_.get());
  setenv("FAKE_MYSQL_FAIL", "autocommit", 1);
  // When autocommit cannot be turned off, the level stays at 0, so no Commit is owed for a
  // transaction that never began.
  EXPECT_EQ(MessageOf([&] { idb->StartTransaction(); }), u"TDacMySQLDatabase.StartTransaction41 - fake failure");
  EXPECT_EQ(db_->TransactionLevel(), 0);

  unsetenv("FAKE_MYSQL_FAIL");
  db_->StartTransaction();
  setenv("FAKE_MYSQL_FAIL", "commit", 1);
  // Each layer puts its own name in front, outer method first, with a line break between them. The
  // comparison covers the whole text, so the driver's wording must match to the letter.
  EXPECT_EQ(MessageOf([&] { db_->Commit(); }),
            u"TDacMySQLDatabase.Commit\r\nTDacMySQLDatabase.Commit41 - fake failure");
  EXPECT_EQ(db_->TransactionLevel(), 0);
  // What the failed commit left is rolled back and autocommit is on again.
  EXPECT_EQ(count_("rollback"), 1);
  EXPECT_EQ(count_("autocommit1"), 1);

  unsetenv("FAKE_MYSQL_FAIL");
  db_->StartTransaction();
  setenv("FAKE_MYSQL_FAIL", "rollback", 1);
  EXPECT_EQ(MessageOf([&] { db_->Rollback(); }),
            u"TDacMySQLDatabase.Rollback\r\nTDacMySQLDatabase.Rollback41 - fake failure");
  unsetenv("FAKE_MYSQL_FAIL");
  db_->StartTransaction();
  setenv("FAKE_MYSQL_FAIL", "commit", 1);
  // The second line of the message names Commit41, which shows that ForceCommit runs the same
  // inner routine as Commit.
  EXPECT_EQ(MessageOf([&] { db_->ForceCommit(); }),
            u"TDacMySQLDatabase.ForceCommit\r\nTDacMySQLDatabase.Commit41 - fake failure");
  EXPECT_EQ(db_->TransactionLevel(), 0);
  EXPECT_EQ(MessageOf([&] { idb->GetProcedureNames(u""); }),
            u"TDacMySQLDatabase.GetProcedureNames not implemented. Stored procedure are "
            u"implemtend only in MySQL 5.0");
}

TEST_F(MySQLFake, FailedConnectLeavesTheDatabaseClosed) {
  setenv("FAKE_MYSQL_FAIL", "connect", 1);
  EXPECT_EQ(MessageOf([&] { db_->Open(); }), u"fake failure");
  EXPECT_FALSE(db_->GetConnected());
  // The client handle is closed once although the connect failed, so a failed Open leaves no
  // handle behind.
  EXPECT_EQ(count_("close"), 1);
  // GetIndexDefs never fails, also when the connect does.
  EXPECT_EQ(db_->GetIndexDefs(u"T"), u"");
}

// With support off, StartTransaction does not even raise the level, unlike the case of an old
// server, where levels are still counted. Support is on when the setting is absent.
TEST_F(MySQLFake, TransactionSupportSwitch) {
  db_->Open();
  for (const char16_t* off : {u"0", u"false", u"Disabled"}) {
    db_->SetParams(WideString(u"TransactionSupport=") + off);
    EXPECT_FALSE(db_->TransactionSupport());
    db_->StartTransaction();
    EXPECT_EQ(db_->TransactionLevel(), 0);
    db_->Commit();
    db_->Rollback();
  }
  EXPECT_EQ(count_("autocommit0") + count_("commit") + count_("rollback"), 0);
  db_->SetParams(u"TransactionSupport=yes");
  EXPECT_TRUE(db_->TransactionSupport());
  db_->SetParams(u"");
  EXPECT_TRUE(db_->TransactionSupport());
}

// Each SetParams replaces the earlier settings as a whole: the last call no longer names
// CheckDuplicatedParams, so it is back to true. A port that is not a number falls back to 3306.
TEST_F(MySQLFake, Params) {
  db_->SetParams(u"Port=abc");
  EXPECT_EQ(db_->Port(), 3306);
  db_->SetParams(u"Host=h");
  EXPECT_EQ(db_->Port(), 3306);
  db_->SetParams(u"Port=3307,ClientFlag=client_compress,CheckDuplicatedParams=0");
  EXPECT_EQ(db_->Port(), 3307);
  EXPECT_EQ(db_->ClientFlag(), 32u);
  EXPECT_FALSE(db_->CheckDuplicatedParams());
  // The quotes keep the comma inside one entry, so both flags arrive and give 32 + 2 = 34.
  // ClientFlag2 is a different key and does not disturb ClientFlag.
  db_->SetParams(u"\"ClientFlag=CLIENT_COMPRESS,CLIENT_FOUND_ROWS\",ClientFlag2=x");
  EXPECT_EQ(db_->ClientFlag(), 34u);
  EXPECT_TRUE(db_->CheckDuplicatedParams());
}

// The database is never opened, so this covers what a query can do from its own lists, and the
// errors it raises where a connection would be needed.
TEST_F(MySQLFake, QueryListsAndOptionsWithoutAServer) {
  TComPtr<TDacMySQLQuery> q(new TDacMySQLQuery());
  q->SetDatabase(db_.get());
  TComPtr<IDacQuery> iq(q.get());
  q->SetSQL(u"SELECT * FROM T WHERE a = :a AND b = :b");
  EXPECT_EQ(q->ParamCount(), 2);
  EXPECT_EQ(q->GetParamName(1), u"b");
  EXPECT_EQ(q->GetParamName(2), u"");
  // This name sets an option of the query instead of a parameter's type, and the value is stored
  // in upper case. The parameter names below are found in any letter case.
  q->SetParamType(u"cursorlocation", u"useserver");
  EXPECT_EQ(q->CursorLocation(), u"USESERVER");
  q->SetParamType(u"A", u"INTEGER");
  EXPECT_EQ(q->GetParamType(u"a"), u"INTEGER");
  EXPECT_EQ(q->GetParamType(u"zz"), u"");
  // An empty type removes the parameter, so the count goes from 2 to 1.
  q->SetParamNoType(0, u"");
  EXPECT_EQ(q->ParamCount(), 1);
  EXPECT_FALSE(q->GetPrepared());
  q->Prepare();  // text path: only the flag
  EXPECT_TRUE(q->GetPrepared());
  EXPECT_TRUE(q->Eof());
  EXPECT_FALSE(q->GetActive());
  EXPECT_EQ(q->FieldCount(), 0);
  EXPECT_EQ(q->GetFieldAsString(u"x"), u"");
  q->SetCommandType(u"TEXT");
  EXPECT_EQ(q->GetCommandType(), u"TEXT");
  EXPECT_EQ(MessageOf([&] { iq->GetParamAsString(u"a"); }), u"GetParamAsString323 not implemented");
  EXPECT_EQ(MessageOf([&] { iq->GetParamNoAsString(0); }), u"GetParamNoAsString323 not implemented");
  EXPECT_EQ(MessageOf([&] { iq->SetFieldAsString(u"a", u"1"); }), u"SetFieldAsString323 not implemented");
  EXPECT_EQ(MessageOf([&] { iq->SetFieldNoAsString(0, u"1"); }), u"SetFieldNoAsString323 not implemented");
  EXPECT_EQ(MessageOf([&] { iq->Open(); }), u"TDacMySQLQuery.Open323 - Database not connected");
  // Switches the query to the newer routines by hand; the same calls now fail with messages ending
  // in 41 where they had 323.
  q->Use41Routines();
  EXPECT_EQ(MessageOf([&] { iq->GetParamAsString(u"a"); }), u"GetParamAsString41 not implemented");
  EXPECT_EQ(MessageOf([&] { iq->ExecSQL(); }), u"TDacMySQLQuery.ExecSQL41 - Database not connected");
  EXPECT_EQ(MessageOf([&] { q->SetSQL(u"x = :a, y = :a"); }), u"PreprocessSQL - Duplicated ParamName[a]");
}

// The old name is put back before the check. MessageOf catches the exception, so that line is
// reached, and later tests find the usual library. Only the start of the message is compared, as
// the loader's own text follows it.
TEST(MySQLLibrary, LoadFailureNamesTheFile) {
  WideString saved = MySQLLibraryName();
  SetMySQLLibraryName(u"libnot-a-mysql-client.so.9");
  WideString message = MessageOf([] { TComPtr<TDacMySQLDatabase> db(new TDacMySQLDatabase()); });
  SetMySQLLibraryName(saved);
  EXPECT_EQ(message.rfind(u"Error loading library libnot-a-mysql-client.so.9 ", 0), 0u) << WideToUtf8(message);
}

// Runs outside the fixture and so loads the library that the driver names by default, which must
// be installed on the machine.
TEST(MySQLLibrary, MariaDBClientCountsAsANewClient) {
  TComPtr<TDacMySQLDatabase> db(new TDacMySQLDatabase());
  EXPECT_TRUE(IsPreparedVersion(VersionNumber(db->ClientVersion()))) << WideToUtf8(db->ClientVersion());
  EXPECT_TRUE(db->UsesTransactionRoutines41());
  EXPECT_TRUE(db->UsesFieldTypeWord41());
  EXPECT_FALSE(db->GetConnected());
}

// The PostgreSQL driver against a real server. scripts/test starts one and
// exports TAVRIK_PG_HOST, _PORT, _DB, _USER (a superuser) and _PASSWORD;
// without them every test here skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "FakeDriver.h"
#include "data_access/DacDatabase.h"
#include "data_access/DacPostgreSQL.h"
#include "data_access/DacPostgreSQLLib.h"
#include "data_access/DacQuery.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"
#include "tests/common/Exceptions.h"
#include "tests/common/Missing.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  // Callers therefore see an unset and an empty variable alike.
  return v ? v : "";
}

// Comma text of Params for the test server, with other user and password when given.
WideString ServerParams(const WideString& user = {}, const WideString& password = {}) {
  TWideStrings p;
  p.Add(u"host=" + W(Env("TAVRIK_PG_HOST")));
  p.Add(u"port=" + W(Env("TAVRIK_PG_PORT")));
  p.Add(u"dbname=" + W(Env("TAVRIK_PG_DB")));
  // An empty argument means the server's own user or password, so a test cannot ask for an empty
  // one through this helper.
  p.Add(u"user=" + (user.empty() ? W(Env("TAVRIK_PG_USER")) : user));
  p.Add(u"password=" + (password.empty() ? W(Env("TAVRIK_PG_PASSWORD")) : password));
  // SetParams takes comma text and splits it again, so a value holding blanks or quotes has to be
  // quoted here to come back as one entry.
  return p.GetCommaText();
}

using testsupport::MessageOf;

// Sets the process's time zone to Central European Time while it lives.
class CentralEuropeanTime {
 public:
  CentralEuropeanTime() {
    const char* saved = std::getenv("TZ");
    had_ = saved != nullptr;
    // The old value is copied before setenv below, which may overwrite or free the storage that
    // getenv pointed into.
    if (saved) old_ = saved;
    // POSIX zone rule: one hour ahead of UTC, two in summer, from the last Sunday of March to the
    // last Sunday of October at 03:00. Spelling the rule out needs no zone files on the test
    // machine.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // The C library keeps its own copy of the zone; tzset makes it read TZ again.
    tzset();
  }
  ~CentralEuropeanTime() {
    // had_ keeps an unset TZ apart from an empty one: an empty TZ usually means UTC, while an
    // unset one means the system's zone.
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Each test gets a connection of its own, but all share one server. Tables and roles outlive a
// test that stops halfway, which is why tests drop leftovers before creating and drop again at the
// end.
class PostgreSQL : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("TAVRIK_PG_HOST").empty())
      TAVRIK_MISSING() << "TAVRIK_PG_HOST is not set: no PostgreSQL test server (scripts/test starts one)";
    db = MakeCom<TDacPostgreSQLDatabase>();
    db->SetParams(ServerParams());
    db->Open();
  }
  void TearDown() override {
    // TearDown also runs when SetUp skipped the test, and db is still null then.
    if (db) db->Close();
  }

  // A query bound to db (or another database) with its statement prepared.
  TComPtr<TDacPostgreSQLQuery> Query(const WideString& sql, TDacPostgreSQLDatabase* on = nullptr) {
    auto q = MakeCom<TDacPostgreSQLQuery>();
    // The database is set before the text because SetSQL consults it on repeated parameter names,
    // and Prepare fails without one.
    q->SetDatabase(on ? on : db.get());
    q->SetSQL(sql);
    q->Prepare();
    return q;
  }
  // The query is a temporary, released at the end of this statement, and its prepared statement
  // goes from the server with it. A failure throws out of here, so a setup step cannot fail
  // unnoticed.
  void Exec(const WideString& sql, TDacPostgreSQLDatabase* on = nullptr) { Query(sql, on)->ExecSQL(); }
  // The first column of the first row.
  WideString Scalar(const WideString& sql, TDacPostgreSQLDatabase* on = nullptr) {
    // Like Exec, this leaves no prepared statement behind once it returns. A NULL in the first
    // column reads as empty text.
    auto q = Query(sql, on);
    q->Open();
    return q->GetFieldNoAsString(0);
  }

  TComPtr<TDacPostgreSQLDatabase> db;
};

}  // namespace

TEST_F(PostgreSQL, ConnectsInUtf8WithIntegerDateTimes) {
  EXPECT_TRUE(db->GetConnected());
  EXPECT_TRUE(db->IntegerDateTimes());
  EXPECT_EQ(Scalar(u"SELECT current_setting('client_encoding')"), u"UTF8");
  // Characters Windows-1252 lacks survive both ways.
  auto q = Query(u"SELECT CAST(:t AS text) || '!'");
  // Omega and the Chinese character have no Windows-1252 code and would be lost in a conversion
  // through that code page; the euro sign has one there, but at a byte that is not its UTF-8 form.
  q->SetParamNoAsString(0, u"\u03a9 \u20ac \u4e2d");
  q->Open();
  EXPECT_EQ(q->GetFieldNoAsString(0), u"\u03a9 \u20ac \u4e2d!");
  db->Close();
  EXPECT_FALSE(db->GetConnected());
  db->Close();  // closing a closed connection does nothing
}

TEST_F(PostgreSQL, PasswordWithBlankAndQuote) {
  // The C++ literal holds one backslash. A connection string needs both the quote and the
  // backslash escaped, so the password fails if either is passed raw. In the SQL below only the
  // quote is doubled, as a backslash is plain text in a standard string literal.
  const WideString password = u"it's a \\secret pass";
  Exec(u"DROP ROLE IF EXISTS \"pgt user\"");
  Exec(u"CREATE ROLE \"pgt user\" LOGIN PASSWORD 'it''s a \\secret pass'");
  auto other = MakeCom<TDacPostgreSQLDatabase>();
  other->SetParams(ServerParams(u"pgt user", password));
  other->Open();
  EXPECT_EQ(Scalar(u"SELECT current_user", other.get()), u"pgt user");
  other->Close();

  other->SetParams(ServerParams(u"pgt user", u"it's a secret"));
  // This needs a server that asks for passwords; one set to trust local connections would let the
  // wrong password in.
  WideString message = MessageOf([&] { other->Open(); });
  EXPECT_NE(message.find(u"password authentication failed"), WideString::npos) << U8(message);
  EXPECT_FALSE(other->GetConnected());  // a failed connect leaves no connection
  Exec(u"DROP ROLE \"pgt user\"");
}

TEST_F(PostgreSQL, KeysPassAsWrittenAndTtyIsNotSent) {
  auto other = MakeCom<TDacPostgreSQLDatabase>();
  // libpq matches option names by case, so the capital H has to arrive unchanged to be refused
  // under that very spelling.
  other->SetParams(u"Host=" + W(Env("TAVRIK_PG_HOST")) + u",dbname=x");
  EXPECT_EQ(MessageOf([&] { other->Open(); }), u"invalid connection option \"Host\"");
  // tty is refused by current libpq; the driver leaves it out.
  other->SetParams(ServerParams() + u",tty=/dev/null");
  other->Open();
  EXPECT_TRUE(other->GetConnected());
  other->Close();
}

TEST_F(PostgreSQL, NestedTransactions) {
  Exec(u"DROP TABLE IF EXISTS pgt_tx");
  Exec(u"CREATE TABLE pgt_tx (id integer)");
  // A second connection sees only committed rows, so its count tells a real commit on the server
  // from a mere change of level in db.
  auto watcher = MakeCom<TDacPostgreSQLDatabase>();
  watcher->SetParams(ServerParams());
  watcher->Open();
  auto count = [&] { return Scalar(u"SELECT count(*)::int FROM pgt_tx", watcher.get()); };

  db->StartTransaction();
  db->StartTransaction();
  EXPECT_EQ(db->TransactionLevel(), 2);
  Exec(u"INSERT INTO pgt_tx VALUES (1)");
  // Level 2 drops to 1 and the row stays uncommitted; only the Commit that takes the level from 1
  // to 0 reaches the server.
  db->Commit();
  EXPECT_EQ(count(), u"0");  // still inside the outer level
  db->Commit();
  EXPECT_EQ(count(), u"1");
  EXPECT_EQ(db->TransactionLevel(), 0);
  db->Commit();  // level 0: nothing

  db->StartTransaction();
  db->StartTransaction();
  Exec(u"INSERT INTO pgt_tx VALUES (2)");
  // Rollback is not the mirror of Commit: from level 2 it goes straight to 0 and undoes
  // everything. The Commit after it finds level 0 and does nothing, so row 2 never appears.
  db->Rollback();
  EXPECT_EQ(db->TransactionLevel(), 0);
  db->Commit();
  EXPECT_EQ(count(), u"1");

  db->StartTransaction();
  Exec(u"INSERT INTO pgt_tx VALUES (3)");
  db->ForceCommit();
  EXPECT_EQ(db->TransactionLevel(), 0);
  // Rows 1 and 3 are there; row 2 was rolled back.
  EXPECT_EQ(count(), u"2");
  Exec(u"DROP TABLE pgt_tx");
}

TEST_F(PostgreSQL, CommitOfAnAbortedTransactionFails) {
  Exec(u"DROP TABLE IF EXISTS pgt_abort");
  Exec(u"CREATE TABLE pgt_abort (id integer primary key)");
  for (bool force : {false, true}) {
    db->StartTransaction();
    Exec(u"INSERT INTO pgt_abort VALUES (1)");
    // The duplicate key puts the server's transaction into the aborted state. A COMMIT sent then
    // is answered with a rollback and no error, so the driver has to look at the answer to report
    // the loss.
    EXPECT_THROW(Exec(u"INSERT INTO pgt_abort VALUES (1)"), EDatabaseError);
    WideString message = MessageOf([&] { force ? db->ForceCommit() : db->Commit(); });
    WideString prefix = force ? u"TDacPostgreSQLDatabase.ForceCommit\r\n" : u"TDacPostgreSQLDatabase.Commit\r\n";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << U8(message);
    // Some text must follow the prefix, or the caller would learn where it failed but not why.
    EXPECT_GT(message.size(), prefix.size());
    EXPECT_EQ(db->TransactionLevel(), 0);
    // The first insert is gone as well. That is also what lets the second round insert the same
    // key again.
    EXPECT_EQ(Scalar(u"SELECT count(*)::int FROM pgt_abort"), u"0");
  }
  // A failing command keeps the level of StartTransaction.
  auto closed = MakeCom<TDacPostgreSQLDatabase>();
  // The first 40 characters are the 39 of the method name and the carriage return that starts the
  // line break; the rest is left unchecked.
  EXPECT_EQ(MessageOf([&] { closed->StartTransaction(); }).substr(0, 40), u"TDacPostgreSQLDatabase.StartTransaction\r");
  EXPECT_EQ(closed->TransactionLevel(), 0);
  Exec(u"DROP TABLE pgt_abort");
}

TEST_F(PostgreSQL, MetadataLists) {
  Exec(u"DROP TABLE IF EXISTS pgt_orders");
  Exec(
      u"CREATE TABLE pgt_orders (id serial PRIMARY KEY, name varchar(40), note varchar, "
      u"memo text, flag boolean, total numeric(10,2), at timestamp, code uuid, data bytea)");
  Exec(u"CREATE INDEX pgt_orders_name ON pgt_orders (name)");
  TWideStrings tables;
  tables.SetCommaText(db->GetTableNames());
  EXPECT_GE(tables.IndexOf(u"pgt_orders"), 0);
  // System catalogs are kept out of the list.
  EXPECT_LT(tables.IndexOf(u"pg_class"), 0);

  // The name is found whatever its case, although the server stored it in lower case. Only a
  // varchar with a declared length shows one: varchar(40) gives VARCHAR(40), plain varchar gives
  // VARCHAR, and text becomes MEMO.
  EXPECT_EQ(db->GetFieldDefs(u"PGT_Orders"),
            u"id=INTEGER,name=VARCHAR(40),note=VARCHAR,memo=MEMO,flag=INTEGER,total=FLOAT,"
            u"at=DATE,code=VARCHAR,data=BLOB");
  TWideStrings indexes;
  indexes.SetCommaText(db->GetIndexDefs(u"pgt_ORDERS"));
  // The list holds name=definition entries, looked up by index name. The primary key's index is
  // listed too, under the name the server gave it.
  EXPECT_EQ(indexes.GetValue(u"pgt_orders_pkey"),
            u"CREATE UNIQUE INDEX pgt_orders_pkey ON public.pgt_orders USING btree (id)");
  EXPECT_EQ(indexes.GetValue(u"pgt_orders_name"),
            u"CREATE INDEX pgt_orders_name ON public.pgt_orders USING btree (name)");
  EXPECT_EQ(db->GetFieldDefs(u"pgt_none"), u"");
  // Called on the object itself the message ends in a full stop; through the driver interface the
  // same failure arrives without it.
  EXPECT_EQ(MessageOf([&] { db->GetProcedureNames(u""); }),
            u"TDacPostgreSQLDatabase.GetProcedureNames not implemented.");

  // Listing opens a closed connection first.
  db->Close();
  EXPECT_NE(db->GetIndexDefs(u"pgt_orders"), u"");
  EXPECT_TRUE(db->GetConnected());
  Exec(u"DROP TABLE pgt_orders");
}

TEST_F(PostgreSQL, EveryDecodedType) {
  // Values of timestamptz are shown in the process's zone, so the expected texts hold only under a
  // fixed one: 12:00 UTC reads 14:00 in July and 13:00 in January.
  CentralEuropeanTime cet;  // local time for the test
  // The bigint cases differ by operator: 2 ^ 40 is computed as double precision and reads FLOAT,
  // while 2 << 39 stays bigint and reads INT64, both 1099511627776. Money reads as a whole number
  // of cents, 12.34 as 1234, down to the smallest 64-bit value. Numerics keep their scale, so
  // -0.05 as numeric(6,3) gives -0,050.
  struct Case {
    const char16_t* expression;
    // A WideString with an explicit length, since the bytea case starts with a zero character, at
    // which a plain pointer would end.
    WideString text;
    const char16_t* type;
  } cases[] = {
      {u"1", u"1", u"INTEGER"},
      {u"(-7)::int2", u"-7", u"INTEGER"},
      {u"2::bigint ^ 40", u"1099511627776", u"FLOAT"},
      {u"(2::bigint << 39)", u"1099511627776", u"INT64"},
      {u"true", u"True", u"INTEGER"},
      {u"false", u"False", u"INTEGER"},
      {u"0.5::real", u"0,5", u"FLOAT"},
      {u"0.1::real", u"0,1", u"FLOAT"},
      {u"-2.25::float8", u"-2,25", u"FLOAT"},
      {u"12345.678::numeric", u"12345,678", u"FLOAT"},
      {u"(-0.05)::numeric(6,3)", u"-0,050", u"FLOAT"},
      {u"100000000::numeric", u"100000000", u"FLOAT"},
      {u"'NaN'::numeric", u"NaN", u"FLOAT"},
      {u"4294967295::oid", u"4294967295", u"VARCHAR"},
      {u"'\\x00ff41'::bytea", WideString(u"\u0000\u00ffA", 3), u"BLOB"},
      {u"12.34::money", u"1234", u"MONEY"},
      {u"'-92233720368547758.08'::money", u"-9223372036854775808", u"MONEY"},
      {u"'caf\u00e9'::text", u"caf\u00e9", u"MEMO"},
      {u"'ab'::varchar(5)", u"ab", u"VARCHAR"},
      {u"'ab'::char(4)", u"ab  ", u"VARCHAR"},
      {u"'pg_class'::name", u"pg_class", u"VARCHAR"},
      {u"'12345678-9abc-def0-0123-456789abcdef'::uuid", u"12345678-9abc-def0-0123-456789abcdef", u"VARCHAR"},
      {u"'{\"a\": 1}'::jsonb", u"{\"a\": 1}", u"VARCHAR"},
      {u"'2000-01-01'::date", u"01/01/2000", u"DATE"},
      {u"'1999-12-31'::date", u"31/12/1999", u"DATE"},
      {u"'0001-01-01'::date", u"01/01/0001", u"DATE"},
      {u"'infinity'::date", u"infinity", u"DATE"},
      {u"'-infinity'::date", u"-infinity", u"DATE"},
      {u"'23:59:59.999'::time", u"23:59:59", u"DATE"},
      {u"'10:20:30+02'::timetz", u"10:20:30", u"DATE"},
      {u"'2000-01-01 00:00:00'::timestamp", u"01/01/2000", u"DATE"},
      {u"'2005-03-01 10:20:30.75'::timestamp", u"01/03/2005 10:20:30", u"DATE"},
      {u"'2000-01-01'::timestamp - interval '1 microsecond'", u"31/12/1999 23:59:59", u"DATE"},
      {u"'1900-02-28 12:00'::timestamp", u"28/02/1900 12:00:00", u"DATE"},
      {u"'infinity'::timestamp", u"infinity", u"DATE"},
      {u"'-infinity'::timestamptz", u"-infinity", u"DATE"},
      {u"'2005-07-01 12:00:00+00'::timestamptz", u"01/07/2005 14:00:00", u"DATE"},
      {u"'2005-01-01 12:00:00+00'::timestamptz", u"01/01/2005 13:00:00", u"DATE"},
      {u"'1 year 2 mons 3 days 04:05:06'::interval", u"1 year 2 mons 3 days 04:05:06", u"DATE"},
      {u"'-1 days +23:59:59'::interval", u"-1 days +23:59:59", u"DATE"},
      {u"NULL::integer", u"", u"INTEGER"},
      {u"NULL::timestamp", u"", u"DATE"},
  };
  // A timestamp at midnight shows the date alone, and fractions of a second are cut, not rounded:
  // 10:20:30.75 gives 10:20:30. One microsecond before 2000-01-01, where the server's count
  // starts, must give 31/12/1999 23:59:59, so negative counts have to round down and not towards
  // zero.
  for (const Case& c : cases) {
    auto q = Query(u"SELECT " + WideString(c.expression) + u" AS v");
    q->Open();
    EXPECT_EQ(q->GetFieldNoAsString(0), c.text) << U8(c.expression);
    // The type comes from the column and not from the value, so the NULL cases still report
    // INTEGER and DATE.
    EXPECT_EQ(q->GetFieldNoType(0), c.type) << U8(c.expression);
  }
  // Intervals read as the server writes them.
  for (const char16_t* iv : {u"'0'", u"'-00:00:01'", u"'1 mon -1 day'", u"'-1 year -1 mon'", u"'100 hours'",
                             u"'-3 days -04:05:06'", u"'1 day 1 second'"}) {
    // The first column goes through the driver's interval decoding, the second is the server's own
    // text. The inputs mix signs and units; 100 hours, for one, is not carried over into days.
    auto q = Query(u"SELECT " + WideString(iv) + u"::interval, " + iv + u"::interval::text");
    q->Open();
    EXPECT_EQ(q->GetFieldNoAsString(0), q->GetFieldNoAsString(1)) << U8(iv);
  }
}

TEST_F(PostgreSQL, ParametersAndRows) {
  auto q = Query(
      u"SELECT CAST(:id AS int) AS Total, CAST(:name AS text) AS name, "
      u"CAST(:f AS float8) AS f, CAST(:d AS timestamp) AS d UNION ALL "
      u"SELECT 2, 'b', 0, NULL");
  // Each named marker becomes a numbered one in order of appearance. The numbers start at 1 but
  // the indexes of the methods at 0, so index 1 is $2, name.
  EXPECT_EQ(q->StatementText(),
            u"SELECT CAST($1 AS int) AS Total, CAST($2 AS text) AS name, CAST($3 AS float8) AS f, "
            u"CAST($4 AS timestamp) AS d UNION ALL SELECT 2, 'b', 0, NULL");
  ASSERT_EQ(q->ParamCount(), 4);
  EXPECT_EQ(q->GetParamName(1), u"name");
  // Asking for a name past the end gives empty text, while setting a value past the end throws, as
  // the last check of this test shows.
  EXPECT_EQ(q->GetParamName(4), u"");
  // Parameter names match in any case: the type set under F is read back under f.
  q->SetParamType(u"F", u"FLOAT");
  q->SetParamNoType(3, u"DATE");
  EXPECT_EQ(q->GetParamType(u"f"), u"FLOAT");
  EXPECT_EQ(q->GetParamNoType(3), u"DATE");
  q->SetParamAsString(u"id", u"1");
  q->SetParamAsString(u"NAME", u"a");
  q->SetParamAsString(u"unknown", u"x");  // nothing
  // The FLOAT type set above is what lets a decimal comma through; the server itself expects 1.25.
  q->SetParamAsString(u"f", u"1,25");
  q->SetParamAsString(u"d", u"25/12/2024 10:20:30");
  q->Open();
  EXPECT_TRUE(q->GetActive());
  ASSERT_EQ(q->FieldCount(), 4);
  // Column names are given in upper case, yet lookups by name accept any case.
  EXPECT_EQ(q->GetFieldName(0), u"TOTAL");
  EXPECT_EQ(q->GetFieldName(9), u"");
  EXPECT_EQ(q->GetFieldAsString(u"total"), u"1");
  EXPECT_EQ(q->GetFieldAsString(u"TOTAL"), u"1");
  EXPECT_EQ(q->GetFieldAsString(u"missing"), u"");
  EXPECT_EQ(q->GetFieldAsString(u"name"), u"a");
  EXPECT_EQ(q->GetFieldAsString(u"f"), u"1,25");
  EXPECT_EQ(q->GetFieldAsString(u"d"), u"25/12/2024 10:20:30");
  EXPECT_EQ(q->GetFieldType(u"D"), u"DATE");
  EXPECT_FALSE(q->Eof());
  q->Next();
  EXPECT_EQ(q->GetFieldNoAsString(1), u"b");
  EXPECT_EQ(q->GetFieldNoAsString(3), u"");
  q->Next();
  EXPECT_TRUE(q->Eof());
  EXPECT_EQ(q->GetFieldNoAsString(0), u"");  // every column reads empty at Eof
  EXPECT_EQ(q->FieldCount(), 4);
  EXPECT_EQ(q->GetFieldName(1), u"NAME");
  q->Open();
  q->Close();
  EXPECT_FALSE(q->GetActive());
  EXPECT_TRUE(q->Eof());  // no result set, no current row

  // Empty values are NULL, DATE ones too.
  for (int i = 0; i < 4; ++i) q->SetParamNoAsString(i, u"");
  q->Open();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q->GetFieldNoAsString(i), u"") << i;
  // The four parameters have indexes 0 to 3, so 4 is the first one refused.
  EXPECT_EQ(MessageOf([&] { q->SetParamNoAsString(4, u"x"); }), u"List index out of bounds (4)");
}

TEST_F(PostgreSQL, ByteaParametersTravelAsTheirBytes) {
  // Every byte value, a backslash and a zero byte included, as bytea results give them.
  WideString bytes;
  // Byte b becomes the character the code page gives it, so 0x41 becomes A. The string is built
  // with a length of 1 so that byte 0 counts as a character too.
  for (int b = 0; b < 256; ++b) bytes += AnsiToWide(std::string(1, char(b)));
  Exec(u"DROP TABLE IF EXISTS pgt_bytes");
  Exec(u"CREATE TABLE pgt_bytes (id int, data bytea, note text)");
  auto insert = Query(u"INSERT INTO pgt_bytes VALUES (:id, :data, :note)");
  insert->SetParamAsString(u"id", u"1");
  // In the server's text form of bytea a backslash starts an escape and a zero byte ends the
  // value, so these bytes would not survive being sent as text.
  insert->SetParamAsString(u"data", bytes);
  insert->SetParamAsString(u"note", u"a\\b");  // text parameters keep their text form
  insert->ExecSQL();
  insert->SetParamAsString(u"id", u"2");
  insert->SetParamAsString(u"data", u"");  // NULL, as every empty value
  insert->ExecSQL();
  auto q = Query(u"SELECT data, length(data), note FROM pgt_bytes ORDER BY id");
  q->Open();
  EXPECT_EQ(q->GetFieldNoAsString(0), bytes);
  // The server counts the bytes itself, which shows that none was escaped, dropped or widened on
  // the way in.
  EXPECT_EQ(q->GetFieldNoAsString(1), u"256");
  EXPECT_EQ(q->GetFieldNoAsString(2), u"a\\b");
  q->Next();
  // The length tells NULL from an empty bytea: NULL has no length and reads empty, while an empty
  // value would read 0.
  EXPECT_EQ(q->GetFieldNoAsString(1), u"");
  // A statement the server types bytea from a cast reads the same way.
  auto cast = Query(u"SELECT CAST(:b AS bytea) = '\\x5c00ff'::bytea");
  // Three characters, given by length because of the zero in the middle; the backslash is byte 5c
  // in the literal compared with.
  cast->SetParamNoAsString(0, WideString(u"\\\u0000\u00ff", 3));
  cast->Open();
  EXPECT_EQ(cast->GetFieldNoAsString(0), u"True");
  Exec(u"DROP TABLE pgt_bytes");
}

TEST_F(PostgreSQL, TimestampWithTimeZoneParametersAreLocalTime) {
  CentralEuropeanTime cet;       // local time for the test
  // This setting lasts as long as the session. It makes the server write moments with +00, and a
  // driver that left the conversion to the server would be two hours off in summer.
  Exec(u"SET TIME ZONE 'UTC'");  // the server's zone is not the process's
  // Written and read back in local time, summer and winter; the server holds the true moment.
  struct Case {
    const char16_t* local;
    const char16_t* utc;
  } cases[] = {{u"01/07/2005 14:00:00", u"2005-07-01 12:00:00+00"},
               {u"01/01/2005 14:00:00", u"2005-01-01 13:00:00+00"},
               {u"2005-07-01 12:00:00+00", u"2005-07-01 12:00:00+00"}};  // a zone given stays
  for (const Case& c : cases) {
    // The same text goes in three ways: read back through the driver, written out by the server in
    // UTC, and cast to a type without a zone. For 01/07/2005 14:00:00 these give 14:00, 12:00+00
    // and 14:00.
    auto q = Query(
        u"SELECT CAST(:d AS timestamptz), CAST(CAST(:d2 AS timestamptz) AS text), "
        u"CAST(:d3 AS timestamp)");
    for (int i = 0; i < 3; ++i) {
      q->SetParamNoType(i, u"DATE");
      q->SetParamNoAsString(i, c.local);
    }
    q->Open();
    EXPECT_EQ(q->GetFieldNoAsString(1), c.utc) << U8(c.local);
    // Only the day/month/year cases have a slash at index 2. The case with its own zone is written
    // year first, so it would not read back in the form it was given.
    if (c.local[2] == u'/') {
      EXPECT_EQ(q->GetFieldNoAsString(0), c.local);
      EXPECT_EQ(q->GetFieldNoAsString(2), c.local);  // without a zone nothing moves
    }
  }
}

TEST_F(PostgreSQL, MoneyParametersKeepTheirCents) {
  auto q = Query(u"SELECT CAST(CAST(:m AS money) AS text), CAST(CAST(:n AS numeric(10,2)) AS text)");
  q->SetParamNoType(0, u"MONEY");
  q->SetParamNoType(1, u"MONEY");
  struct Case {
    // A lone comma is the decimal sign, so 12,34 is twelve and 34 cents. With a point present as
    // well, the comma groups thousands: 1,234.5 is $1,234.50.
    const char16_t* value;
    const char16_t* money;
    const char16_t* numeric;
  } cases[] = {{u"12,34", u"$12.34", u"12.34"},
               {u"-0,5", u"-$0.50", u"-0.50"},
               {u"12.34", u"$12.34", u"12.34"},
               {u"1,234.5", u"$1,234.50", nullptr}};
  for (const Case& c : cases) {
    q->SetParamNoAsString(0, c.value);
    // The numeric type takes no grouping commas, and a refused second parameter would fail the
    // whole query. A plain 0 stands in for such values.
    q->SetParamNoAsString(1, c.numeric ? c.value : u"0");
    q->Open();
    // The dollar sign and the grouping come from the server's monetary locale.
    EXPECT_EQ(q->GetFieldNoAsString(0), c.money) << U8(c.value);
    if (c.numeric) EXPECT_EQ(q->GetFieldNoAsString(1), c.numeric) << U8(c.value);
  }
}

TEST_F(PostgreSQL, AStatementThatReturnsRowsRunsThroughExecSQL) {
  Exec(u"DROP SEQUENCE IF EXISTS pgt_execsql_seq");
  Exec(u"CREATE SEQUENCE pgt_execsql_seq");
  auto q = Query(u"SELECT setval('pgt_execsql_seq', 41)");
  q->ExecSQL();
  EXPECT_FALSE(q->GetActive());
  // The next value is 42 only if the SELECT really ran and set the sequence to 41.
  EXPECT_EQ(Scalar(u"SELECT nextval('pgt_execsql_seq')"), u"42");
  Exec(u"DROP SEQUENCE pgt_execsql_seq");
}

TEST_F(PostgreSQL, FailuresAndUnsupportedOperations) {
  auto unbound = MakeCom<TDacPostgreSQLQuery>();
  unbound->SetSQL(u"SELECT 1");
  EXPECT_THROW(unbound->Prepare(), EDatabaseError);
  EXPECT_THROW(unbound->Open(), EDatabaseError);
  EXPECT_THROW(unbound->ExecSQL(), EDatabaseError);

  auto q = Query(u"SELECT 1/CAST(:n AS int)");
  // Query has prepared this statement already. A second Prepare sends the same name again on the
  // same connection, and the server refuses it.
  WideString message = MessageOf([&] { q->Prepare(); });
  EXPECT_EQ(message.substr(0, 30), u"TDacPostgreSQLQuery.Prepare - ");
  EXPECT_NE(message.find(u"already exists"), WideString::npos) << U8(message);
  // The division fails when the statement runs, not when it is prepared. The statement stays
  // prepared, so ExecSQL below fails in the same way under its own prefix.
  q->SetParamNoAsString(0, u"0");
  message = MessageOf([&] { q->Open(); });
  EXPECT_EQ(message.substr(0, 27), u"TDacPostgreSQLQuery.Open - ");
  EXPECT_NE(message.find(u"division by zero"), WideString::npos) << U8(message);
  EXPECT_FALSE(q->GetActive());
  EXPECT_EQ(MessageOf([&] { q->ExecSQL(); }).substr(0, 30), u"TDacPostgreSQLQuery.ExecSQL - ");

  auto bad = MakeCom<TDacPostgreSQLQuery>();
  bad->SetDatabase(db.get());
  bad->SetSQL(u"SELEKT 1");
  EXPECT_EQ(MessageOf([&] { bad->Prepare(); }).substr(0, 30), u"TDacPostgreSQLQuery.Prepare - ");
  EXPECT_FALSE(bad->GetPrepared());

  EXPECT_EQ(MessageOf([&] { q->GetParamAsString(u"n"); }), u"GetParamAsString not implemented");
  EXPECT_EQ(MessageOf([&] { q->GetParamNoAsString(0); }), u"GetParamNoAsString not implemented");
  EXPECT_EQ(MessageOf([&] { q->SetFieldAsString(u"a", u""); }), u"SetFieldAsString not implemented");
  EXPECT_EQ(MessageOf([&] { q->SetFieldNoAsString(0, u""); }), u"SetFieldNoAsString not implemented");
  EXPECT_EQ(q->GetCommandType(), u"");

  auto dup = MakeCom<TDacPostgreSQLQuery>();
  dup->SetDatabase(db.get());
  // Repeated names are refused as soon as the text is set, before anything goes to the server.
  EXPECT_EQ(MessageOf([&] { dup->SetSQL(u"x = :a, y = :a"); }), u"PreprocessSQL - Duplicated ParamName[a]");
  auto lenient = MakeCom<TDacPostgreSQLDatabase>();
  lenient->SetParams(ServerParams() + u",CheckDuplicatedParams=0");
  // The setting belongs to the database, so the query is bound to it before the text is set again.
  // The database is never opened, as the check needs only its parameters.
  dup->SetDatabase(lenient.get());
  dup->SetSQL(u"x = :a, y = :a");
  // With the check off, each occurrence gets a number of its own and so a value of its own.
  EXPECT_EQ(dup->StatementText(), u"x = $1, y = $2");
}

TEST_F(PostgreSQL, StatementNamesAreUniqueAndDroppedWithTheQuery) {
  // The server's view lists the statements of the current session only, and it includes the one
  // doing the counting. A session with nothing else prepared therefore counts 1.
  auto count = [&] { return Scalar(u"SELECT count(*)::int FROM pg_prepared_statements"); };
  WideString before = count();  // the counting statement itself is gone again
  auto a = Query(u"SELECT 1");
  auto b = Query(u"SELECT 1");
  EXPECT_NE(a->StatementName(), b->StatementName());
  EXPECT_EQ(std::stoi(U8(count())), std::stoi(U8(before)) + 2);
  a->SetSQL(u"SELECT 2");  // the old statement goes with the old text
  EXPECT_EQ(std::stoi(U8(count())), std::stoi(U8(before)) + 1);
  a->Prepare();
  a.reset();
  b.reset();
  EXPECT_EQ(count(), before);

  // A query outliving its connection's reopening does not touch the new one.
  auto c = Query(u"SELECT 3");
  db->Close();
  db->Open();
  // The statement died with the old session. Dropping it by name now could fail, or hit a
  // statement of the new session.
  c.reset();
  EXPECT_EQ(count(), u"1");  // the counting statement alone

  // A prepared query runs again after a reconnect: it is prepared on the new connection.
  auto d = Query(u"SELECT CAST(:n AS int) + 1");
  d->SetParamNoAsString(0, u"6");
  d->Open();
  EXPECT_EQ(d->GetFieldNoAsString(0), u"7");
  db->Close();
  // Unlike the metadata lists, a query does not open a closed connection by itself.
  EXPECT_EQ(MessageOf([&] { d->Open(); }), u"TDacPostgreSQLQuery.Open - Not connected");
  db->Open();
  d->Open();
  // The parameter value 6 was kept across the reconnect and is not set again.
  EXPECT_EQ(d->GetFieldNoAsString(0), u"7");
  // Prepared here but not run, so the setting read below can only come from ExecSQL on the new
  // connection.
  auto e = Query(u"SET application_name TO 'dac'");
  db->Close();
  db->Open();
  e->ExecSQL();
  EXPECT_EQ(Scalar(u"SELECT current_setting('application_name')"), u"dac");
  d.reset();
  e.reset();
  EXPECT_EQ(count(), u"1");
}

TEST_F(PostgreSQL, ComponentsReachTheDriverByMiddlewareName) {
  RegisterPostgreSQLDriver();
  // Drivers are looked up in any case: POSTGRESQL here and PostgreSQL below find the same one.
  ASSERT_NE(FindDacDriver(u"POSTGRESQL"), nullptr);
  TDacDatabase database;
  database.SetMiddleware(u"POSTGRESQL");
  database.Params().SetCommaText(ServerParams());
  database.Open();
  TDacQuery query;
  query.SetDatabase(&database);
  query.SQL().SetText(u"SELECT CAST(:a AS int) + 1 AS n, 'x' AS t");
  query.Prepare();
  query.SetParamAsString(u"a", u"41");
  query.Open();
  EXPECT_EQ(query.GetFieldAsString(u"N"), u"42");
  EXPECT_EQ(query.GetFieldName(1), u"T");
  query.Close();
  database.Close();

  // Through the interface a failure carries the driver's message only.
  DacDatabaseRef driver = FindDacDriver(u"PostgreSQL")->CreateDatabase();
  try {
    driver->GetProcedureNames(u"");
    // Reached only when nothing was thrown; it ends the test as failed.
    FAIL();
  } catch (const EOleException& e) {
    EXPECT_EQ(e.Message(), u"TDacPostgreSQLDatabase.GetProcedureNames not implemented");
  }
  // A query is bound to PostgreSQL databases only.
  DacQueryRef q = FindDacDriver(u"PostgreSQL")->CreateQuery();
  q->SetDatabase(driver.get());
  // Binding needs no open connection, for the driver's database has not been opened here.
  EXPECT_NE(dynamic_cast<TDacPostgreSQLQuery*>(q.get())->Database(), nullptr);
  RegisterFakeDriver(u"PgTestFake");
  DacDatabaseRef foreign = FindDacDriver(u"PgTestFake")->CreateDatabase();
  try {
    // The foreign database offers the same interface, so the query has to check what kind of
    // object it was given.
    q->SetDatabase(foreign.get());
    FAIL();
  } catch (const EOleException& e) {
    EXPECT_EQ(e.Message(), u"TDacPostgreSQLQuery.SetDatabase - not a PostgreSQL database");
  }
  // Late binding by name reaches the same operations.
  EXPECT_EQ(DispCall(driver.get(), u"GetConnected").ToBool(), false);
}

// "::" is a cast: it reaches the server as written, also right after a
// parameter, and is never a parameter marker.
TEST_F(PostgreSQL, CastsReachTheServer) {
  // The first colon starts the parameter, whose name ends at the double colon, so the server gets
  // $1::int. The double colon within the quoted text stays as it is.
  auto q = Query(u"SELECT :a::int + 1 AS n, '5'::int * 2 AS m, 'x::y'::text AS t");
  ASSERT_EQ(q->ParamCount(), 1);
  EXPECT_EQ(q->GetParamName(0), u"a");
  q->SetParamNoAsString(0, u"41");
  q->Open();
  EXPECT_EQ(q->GetFieldNoAsString(0), u"42");
  EXPECT_EQ(q->GetFieldNoAsString(1), u"10");
  EXPECT_EQ(q->GetFieldNoAsString(2), u"x::y");
}

// The connection string the driver builds holds the parameters whole.
TEST(PostgreSQLParams, ConnInfoKeepsEveryCharacter) {
  // No fixture and no Open: the string is built from the parameters alone, so this test runs
  // without a server.
  auto db = MakeCom<TDacPostgreSQLDatabase>();
  TWideStrings params;
  params.Add(u"password=has\u0142o \u0416");
  params.Add(u"dbname=\u0431\u0430\u0437\u0430");
  db->SetParams(params.GetCommaText());
  // The keys come out with dbname first although password was added first. Each value is in single
  // quotes and followed by a blank, the last one too.
  EXPECT_EQ(db->ConnInfo(), u"dbname='\u0431\u0430\u0437\u0430' password='has\u0142o \u0416' ");
}

// A password and a database name outside Windows-1252 reach the server
// whole through the database component's hand-off to the driver.
TEST_F(PostgreSQL, ConnectionParametersKeepEveryCharacter) {
  const WideString password = u"has\u0142o \u0416\u0443\u043A \u20AC";
  const WideString dbName = u"\u0431\u0430\u0437\u0430_\u0142";
  Exec(u"DROP ROLE IF EXISTS pgt_u16");
  Exec(u"CREATE ROLE pgt_u16 LOGIN PASSWORD '" + password + u"'");
  Exec(u"DROP DATABASE IF EXISTS \"" + dbName + u"\"");
  // The server refuses CREATE DATABASE inside a transaction block, so no transaction may be open
  // on db here.
  Exec(u"CREATE DATABASE \"" + dbName + u"\" OWNER pgt_u16");
  RegisterPostgreSQLDriver();
  // Starts from the server's parameters and replaces three by name. A refused connect throws out
  // of here, and the component is freed on the way.
  const auto connect = [&](const WideString& pw) {
    auto database = std::make_unique<TDacDatabase>();
    database->SetMiddleware(u"POSTGRESQL");
    TWideStrings params;
    params.SetCommaText(ServerParams());
    params.SetValue(u"user", u"pgt_u16");
    params.SetValue(u"password", pw);
    params.SetValue(u"dbname", dbName);
    database->SetParams(params);
    database->Open();
    return database;
  };
  {
    auto database = connect(password);
    TDacQuery query;
    query.SetDatabase(database.get());
    query.SQL().SetText(u"SELECT current_user, current_database()");
    query.Open();
    EXPECT_EQ(query.GetFieldNoAsString(0), u"pgt_u16");
    EXPECT_EQ(query.GetFieldNoAsString(1), dbName);
    query.Close();
    // The server does not drop a database that still has sessions, so this one closes before the
    // clean-up below.
    database->Close();
  }
  // The same password through the code page is another password.
  WideString message = MessageOf([&] { connect(AnsiToWide(WideToAnsi(password))); });
  // Characters missing from the code page are replaced on the way there and do not come back, so
  // the server sees a different password.
  EXPECT_NE(message.find(u"password authentication failed"), WideString::npos) << U8(message);
  // The database goes first, because a role that still owns one cannot be dropped.
  Exec(u"DROP DATABASE \"" + dbName + u"\"");
  Exec(u"DROP ROLE pgt_u16");
}

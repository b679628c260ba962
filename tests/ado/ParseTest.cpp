/*
 * Checks the text handling beneath the database layer, with no connection or file involved.
 * Connection strings are split into pairs and values are quoted so that they survive that split.
 * Jet SQL is rewritten into what SQLite accepts, parameter markers are counted, and dates go to
 * ISO text and back. The rewriting and the counting share one rule: what stands inside quotes,
 * brackets or comments is left alone.
 */
#include <gtest/gtest.h>

#include "platform/ado/ConnectionString.h"
#include "platform/ado/JetSql.h"

using namespace ado;

TEST(AdoConnectionString, PairsQuotesAndCase) {
  const WideString text =
      u"Provider=Microsoft.Jet.OLEDB.4.0;User ID=admin;Data Source=c:\\projects\\bdvo\\bdmarlune.mdb;"
      u"Mode=Share Deny None;Extended Properties=\"\";Jet OLEDB:System database=\"\";"
      u"Password='it''s';Quoted=\"a;b\"\"c\";  Spaced  =  v w  ;Eq==Key=x;;junk;Data Source=later";
  ConnectionString cs(text);
  EXPECT_EQ(cs.Text(), text);
  EXPECT_EQ(cs.Value(u"provider"), u"Microsoft.Jet.OLEDB.4.0");
  EXPECT_EQ(cs.Value(u"USER ID"), u"admin");
  EXPECT_EQ(cs.Value(u"Data Source"), u"later");  // the last one wins
  EXPECT_EQ(cs.Value(u"Mode"), u"Share Deny None");
  EXPECT_TRUE(cs.Has(u"Extended Properties"));
  // A key that is present with an empty value gives that empty value. The default, here x, is only
  // for a key that is absent.
  EXPECT_EQ(cs.Value(u"Extended Properties", u"x"), u"");
  // Inside quotes a doubled quote of the same kind stands for one, so 'it''s' reads as it's. The
  // next line has the same with double quotes, where the semicolon also stays part of the value.
  EXPECT_EQ(cs.Value(u"Password"), u"it's");
  EXPECT_EQ(cs.Value(u"Quoted"), u"a;b\"c");
  EXPECT_EQ(cs.Value(u"spaced"), u"v w");
  // A doubled equals sign belongs to the key: Eq==Key=x is the key Eq=Key with the value x.
  EXPECT_EQ(cs.Value(u"Eq=Key"), u"x");
  // A piece without an equals sign is dropped, and so is the empty piece between two semicolons.
  // Neither stops the pairs after it from being read.
  EXPECT_FALSE(cs.Has(u"junk"));
  EXPECT_EQ(cs.Value(u"Missing", u"def"), u"def");
}

TEST(AdoConnectionString, QuotedValuesReadBack) {
  for (const char16_t* v : {u"plain", u"", u"a;b", u" lead", u"say \"hi\"", u"'single'",
                            u"\x01"
                            u"control",
                            u"control\x1f", u"tab\t", u"=x", u"a=b"}) {
    // The pair after K shows that the quoted value ended where it should. A semicolon or quote
    // that leaked out of K would damage Next as well.
    ConnectionString cs(u"K=" + QuoteConnectionValue(v) + u";Next=1");
    EXPECT_EQ(cs.Value(u"K"), WideString(v));
    EXPECT_EQ(cs.Value(u"Next"), u"1");
  }
}

TEST(AdoJetSql, Rewrite) {
  struct {
    const char16_t* jet;
    const char16_t* sqlite;
  } cases[] = {
      {u"DELETE * FROM tVO WHERE (idVO>= 100000 And idVO<199999);",
       u"DELETE FROM tVO WHERE (idVO>= 100000 And idVO<199999);"},
      {u"delete  *  from [tVO - FreVO] WHERE (((idVO)>= 0))", u"delete from [tVO - FreVO] WHERE (((idVO)>= 0))"},
      {u"DELETE tVO.* FROM tVO", u"DELETE FROM tVO"},
      {u"DELETE FROM t", u"DELETE FROM t"},
      {u"SELECT * FROM t WHERE d = #03/07/2004#", u"SELECT * FROM t WHERE d = '2004-03-07 00:00:00'"},
      {u"SELECT #12/31/1999 23:59:58#, #1999-01-02#, #1/2/2003 2:05 PM#",
       u"SELECT '1999-12-31 23:59:58', '1999-01-02 00:00:00', '2003-01-02 14:05:00'"},
      {u"INSERT INTO t ( a, b ) Select 'x #01/02/2003# y', #01/02/2003#",
       u"INSERT INTO t ( a, b ) Select 'x #01/02/2003# y', '2003-01-02 00:00:00'"},
      {u"SELECT 'DELETE * FROM x', \"#01/02/2003#\", [odd #name#] FROM [VO - Liens Images]",
       u"SELECT 'DELETE * FROM x', \"#01/02/2003#\", [odd #name#] FROM [VO - Liens Images]"},
      {u"SELECT 'it''s #1/1/2000#' -- #1/1/2000#\n", u"SELECT 'it''s #1/1/2000#' -- #1/1/2000#\n"},
      {u"SELECT #13/45/2000#", u"SELECT #13/45/2000#"},  // not a date: left for the engine to refuse
      // Jet groups text without regard to case.
      {u"SELECT VO.Site FROM VO GROUP BY VO.Site HAVING (((VO.Site) Is Not Null)) ORDER BY Count(VO.idVO) DESC;",
       u"SELECT VO.Site FROM VO GROUP BY VO.Site COLLATE NOCASE HAVING (((VO.Site) Is Not Null)) ORDER BY "
       u"Count(VO.idVO) DESC;"},
      {u"SELECT a FROM t group by a, f(b, c)\nORDER BY 1",
       u"SELECT a FROM t group by a COLLATE NOCASE, f(b, c) COLLATE NOCASE\nORDER BY 1"},
      {u"SELECT * FROM (SELECT a FROM t GROUP BY [a b] /* x */) q GROUP BY a;",
       u"SELECT * FROM (SELECT a FROM t GROUP BY [a b] COLLATE NOCASE /* x */) q GROUP BY a COLLATE NOCASE;"},
      {u"SELECT a FROM t GROUP BY a COLLATE BINARY", u"SELECT a FROM t GROUP BY a COLLATE BINARY"},
      {u"SELECT 'GROUP BY a' FROM t GROUP BY b", u"SELECT 'GROUP BY a' FROM t GROUP BY b COLLATE NOCASE"},
  };
  // Slashed dates are read month first, so #03/07/2004# becomes 7 March, and 2:05 PM becomes
  // 14:05:00. A date without a time gets midnight, which gives stored and compared texts one form.
  for (const auto& c : cases) EXPECT_EQ(RewriteJetSql(c.jet).Sql, c.sqlite) << U8(c.jet);
}

TEST(AdoJetSql, CountsMarkersOutsideLiterals) {
  // Of the five question marks only two count: the others stand in a text, in a bracketed name and
  // in a comment.
  EXPECT_EQ(RewriteJetSql(u"SELECT * FROM t WHERE a = ? AND b = '?' AND [c?] = ? -- ?").Markers, 2);
  EXPECT_EQ(CountMarkers(u"INSERT INTO t VALUES (?, ?, \"?\", ? )"), 3);
  EXPECT_EQ(CountMarkers(u"/* ? */ SELECT 1"), 0);
}

TEST(AdoJetSql, IsoDates) {
  TDateTime dt = ComposeDateTime(EncodeDate(2004, 3, 7), EncodeTime(14, 30, 5, 250));
  EXPECT_EQ(DateToIsoText(dt), u"2004-03-07 14:30:05.250");
  // Day zero of the date type is 30 December 1899. The milliseconds are written only when they are
  // not zero.
  EXPECT_EQ(DateToIsoText(EncodeDate(1899, 12, 30)), u"1899-12-30 00:00:00");
  // The extra 1e-10 of a day is about 9 microseconds. It must not carry the time over into the
  // next day.
  EXPECT_EQ(DateToIsoText(EncodeTime(23, 59, 59, 999) + 1e-10), u"1899-12-30 23:59:59.999");
  TDateTime back = 0;
  ASSERT_TRUE(TryIsoTextToDate("2004-03-07 14:30:05.250", back));
  EXPECT_NEAR(back, dt, 1e-9);
  ASSERT_TRUE(TryIsoTextToDate("2004-03-07T14:30", back));
  EXPECT_EQ(DateToIsoText(back), u"2004-03-07 14:30:00");
  // A date before day zero is a negative number and still has to come back as the same day.
  ASSERT_TRUE(TryIsoTextToDate("1850-06-01", back));
  EXPECT_EQ(DateToIsoText(back), u"1850-06-01 00:00:00");
  // The whole text must be a real date: month 13, 30 February, hour 25 and a trailing letter each
  // make it fail.
  for (const char* bad : {"", "2004-13-01", "2004-02-30", "hello world", "2004-03-07 25:00", "2004-03-07x"})
    EXPECT_FALSE(TryIsoTextToDate(bad, back)) << bad;
}

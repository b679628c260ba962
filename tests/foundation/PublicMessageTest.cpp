#include "foundation/PublicMessage.h"

#include <gtest/gtest.h>

namespace {

struct PublicCase {
  const char16_t* message;
  const char16_t* shown;
};

}  // namespace

// Paths of the server, in every form its messages give them, go; what
// tells the failure stays.
TEST(PublicMessage, PathsBecomeTheirBaseNames) {
  const PublicCase cases[] = {
      {u"XSL file not found \"Z:\\srv\\app\\Sample\\Missing.xsl\".", u"XSL file not found \"Missing.xsl\"."},
      {u"TXMLCursor.Load FileName[Z:\\srv\\app\\x.xmlgram] does not exists",
       u"TXMLCursor.Load FileName[x.xmlgram] does not exists"},
      {u"Name=BadSQL - FileName=C:/data/app/BadSQL.xmlgram", u"Name=BadSQL - FileName=BadSQL.xmlgram"},
      {u"failed to load \"/srv/app/data/Security.xml\": No such file",
       u"failed to load \"Security.xml\": No such file"},
      {u"/srv/app/x.xml: cannot open", u"x.xml: cannot open"},
      {u"share \\\\fileserver\\apps\\shop\\a.xml gone", u"share a.xml gone"},
      {u"read file:///etc/passwd", u"read passwd"},
      {u"a folder Z:\\srv\\app\\", u"a folder app"},
      // Not paths: an action's address, an address, a date, a relative
      // name the client sent, a word with a colon.
      {u"Component \"/List\" not found.", u"Component \"/List\" not found."},
      {u"at http://example.org/a/b", u"at http://example.org/a/b"},
      {u"on 25/12/2026 and/or later", u"on 25/12/2026 and/or later"},
      {u"Stylesheet outside the XML folder: ..\\XMLAdm\\FormError.xsl",
       u"Stylesheet outside the XML folder: ..\\XMLAdm\\FormError.xsl"},
      {u"The file: x is missing", u"The file: x is missing"},
  };
  for (const PublicCase& c : cases) EXPECT_EQ(PublicErrorMessage(c.message), c.shown) << U8(c.message);
}

// A database's quote of the statement, or of the rows, goes; the error
// stays. Secrets are masked as everywhere.
TEST(PublicMessage, StatementTextAndSecretsGo) {
  const PublicCase cases[] = {
      {u"TDacQuery.GetPreparedQuery - near \"NOSUCHTABLE\": syntax error",
       u"TDacQuery.GetPreparedQuery - near \"...\": syntax error"},
      {u"You have an error in your SQL syntax; check the manual for the right syntax to use near "
       u"'FROMM ITEMS WHERE NAME='bob'' at line 1",
       u"You have an error in your SQL syntax; check the manual for the right syntax to use near '...' at line 1"},
      {u"ERROR:  syntax error at or near \"FROMM\"\nLINE 1: SELECT SECRETCOLUMN FROMM ITEMS\n"
       u"                             ^",
       u"ERROR:  syntax error at or near \"...\""},
      {u"ERROR:  duplicate key value violates unique constraint \"users_email\"\r\n"
       u"DETAIL:  Key (email)=(bob@example.org) already exists.",
       u"ERROR:  duplicate key value violates unique constraint \"users_email\""},
      {u"TDacQuery.ExecSQL - no such table: T\r\nTDBExtract.DoProcess - Name=X\r\nTXMLGram.Process",
       u"TDacQuery.ExecSQL - no such table: T\r\nTDBExtract.DoProcess - Name=X\r\nTXMLGram.Process"},
      {u"login failed for access_token=abc123 api_key=k1", u"login failed for access_token=******** api_key=********"},
  };
  for (const PublicCase& c : cases) EXPECT_EQ(PublicErrorMessage(c.message), c.shown) << U8(c.message);
}

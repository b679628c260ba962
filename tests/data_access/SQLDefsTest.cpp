/*
 * Pins the exact text and values that the SQL helpers give for fixed input, with no database
 * involved. PreprocessSQL takes a statement with :name parameters, returns it with "?" or "$n"
 * markers, and fills the caller's list with the names in marker order, so a name's place in the
 * list ties it to its marker. The dialect chooses the marker style and also what counts as a
 * literal or a comment, where colons are left alone. The other helpers turn field types, type
 * words and index options into SQL words or parameter kinds, and replace text without regard to
 * case.
 */
#include "data_access/SQLDefs.h"

#include "platform/win/WideStrings.h"

#include <gtest/gtest.h>

#include "platform/win/Exceptions.h"

namespace {

// One statement with both of its expected rewrites. The names are listed in marker order, without
// the colon and without the quotes of a quoted name, so the nth name belongs to the nth "?" and to
// $n.
struct PreprocessCase {
  const char* sql;
  const char* question;  // rewritten with "?" markers
  const char* dollar;    // rewritten with "$n" markers
  std::vector<const char*> names;
};

std::vector<WideString> Wide(const std::vector<const char*>& v) {
  std::vector<WideString> out;
  for (const char* s : v) out.push_back(W(s));
  return out;
}

// In these rows a name runs on to a space, a comma, a semicolon, a closing parenthesis or a line
// break, and other characters stay in it: ":a+1" gives the single name "a+1", and a tab does not
// end a name either. A lone colon still yields a marker, with an empty name. A double colon that
// follows other text is no parameter: "a::b" becomes "a:b" with "?" markers but keeps both colons
// with "$n" markers, where they are the PostgreSQL cast.
TEST(PreprocessSQL, Table) {
  const PreprocessCase cases[] = {
      {"SELECT * FROM T WHERE A = :a AND B = ':b' AND C::D = :c",
       "SELECT * FROM T WHERE A = ? AND B = ':b' AND C:D = ?",
       "SELECT * FROM T WHERE A = $1 AND B = ':b' AND C::D = $2",
       {"a", "c"}},
      {"SELECT 1 FROM T", "SELECT 1 FROM T", "SELECT 1 FROM T", {}},
      {"x = ':a' and y = '::b'", "x = ':a' and y = '::b'", "x = ':a' and y = '::b'", {}},
      {"a::b", "a:b", "a::b", {}},
      {"f(:a)", "f(?)", "f($1)", {"a"}},
      {"x = :a+1", "x = ?", "x = $1", {"a+1"}},
      {"x = :a\tb", "x = ?", "x = $1", {"a\tb"}},
      {"v(:a,:b;:c\r\n:d)", "v(?,?;?\r\n?)", "v($1,$2;$3\r\n$4)", {"a", "b", "c", "d"}},
      {"x = :\"first name\" + 1", "x = ? + 1", "x = $1 + 1", {"first name"}},
      {"x = :'a b',y", "x = ?,y", "x = $1,y", {"a b"}},
      {"x = :", "x = ?", "x = $1", {""}},
      {"x = : ", "x = ? ", "x = $1 ", {""}},
      // A doubled quote stays inside its literal.
      {"x = 'it''s :no' and y = :p", "x = 'it''s :no' and y = ?", "x = 'it''s :no' and y = $1", {"p"}},
      // A quote only closes the literal it opened.
      {"x = 'O\"Brien' and y = :p and z = \"a'b\" and w = :q",
       "x = 'O\"Brien' and y = ? and z = \"a'b\" and w = ?",
       "x = 'O\"Brien' and y = $1 and z = \"a'b\" and w = $2",
       {"p", "q"}},
      {"x = `:c` or y = :d", "x = `:c` or y = ?", "x = `:c` or y = $1", {"d"}},
      // Comments are copied; a quote inside one does not hide later names.
      {"x = :a -- don't :b\n and y = :c",
       "x = ? -- don't :b\n and y = ?",
       "x = $1 -- don't :b\n and y = $2",
       {"a", "c"}},
      {"/* it's :z */ y = :c /* open", "/* it's :z */ y = ? /* open", "/* it's :z */ y = $1 /* open", {"c"}},
      {"x - :a", "x - ?", "x - $1", {"a"}},
      {"'unterminated :a", "'unterminated :a", "'unterminated :a", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<WideString> names;
    // The same list goes through all three calls without being cleared here, so the comparisons
    // hold only if each call replaces its content instead of appending. The call without a dialect
    // must give the same "?" text as MySQL.
    EXPECT_EQ(U8(PreprocessSQL(W(c.sql), names, true)), c.question);
    EXPECT_EQ(names, Wide(c.names));
    EXPECT_EQ(U8(PreprocessSQL(W(c.sql), names, true, TSqlDialect::MySQL)), c.question);
    EXPECT_EQ(names, Wide(c.names));
    EXPECT_EQ(U8(PreprocessSQL(W(c.sql), names, true, TSqlDialect::PostgreSQL)), c.dollar);
    EXPECT_EQ(names, Wide(c.names));
  }
}

// What each dialect reads as a literal or a comment, where they differ.
TEST(PreprocessSQL, DialectLiteralsAndComments) {
  // Each row names its dialect because the same text can split differently. In 'a\' the backslash
  // escapes the quote for MySQL, which would leave the literal open, while for Ado the literal
  // ends there and :y is a parameter.
  const struct {
    TSqlDialect dialect;
    const char* sql;
    const char* rewritten;
    std::vector<const char*> names;
  } cases[] = {
      // MySQL: a backslash escapes a quote inside '...' and "...".
      {TSqlDialect::MySQL, "x = 'it\\'s :x' and y = :y", "x = 'it\\'s :x' and y = ?", {"y"}},
      {TSqlDialect::MySQL, "x = \"a\\\" :x\" and y = :y", "x = \"a\\\" :x\" and y = ?", {"y"}},
      {TSqlDialect::MySQL, "x = 'a\\\\' and y = :y", "x = 'a\\\\' and y = ?", {"y"}},
      {TSqlDialect::MySQL, "x = `a\\` and y = :y", "x = `a\\` and y = ?", {"y"}},
      // MySQL: "#" comments; "--" only before a blank.
      {TSqlDialect::MySQL, "x = :a # it's :b\n and y = :c", "x = ? # it's :b\n and y = ?", {"a", "c"}},
      {TSqlDialect::MySQL, "x = 5--:a", "x = 5--?", {"a"}},
      {TSqlDialect::MySQL, "x = 5--\t:a", "x = 5--\t:a", {}},
      // Elsewhere a backslash is a plain character and "#" is no comment.
      {TSqlDialect::Ado, "x = 'a\\' and y = :y", "x = 'a\\' and y = ?", {"y"}},
      {TSqlDialect::Ado, "x = :a # :b", "x = ? # ?", {"a", "b"}},
      {TSqlDialect::PostgreSQL, "x = 'a\\' and y = :y", "x = 'a\\' and y = $1", {"y"}},
      // PostgreSQL: E'...' takes escapes, dollar quotes are literals, block
      // comments nest.
      {TSqlDialect::PostgreSQL, "x = E'it\\'s :x' and y = :y", "x = E'it\\'s :x' and y = $1", {"y"}},
      {TSqlDialect::PostgreSQL, "x = NONE'a\\' and y = :y", "x = NONE'a\\' and y = $1", {"y"}},
      {TSqlDialect::PostgreSQL, "DO $$BEGIN x := 1; END$$; SELECT :a", "DO $$BEGIN x := 1; END$$; SELECT $1", {"a"}},
      {TSqlDialect::PostgreSQL, "SELECT $f$ :x $$ :y $f$, :a", "SELECT $f$ :x $$ :y $f$, $1", {"a"}},
      {TSqlDialect::PostgreSQL, "SELECT a$b$c, :a", "SELECT a$b$c, $1", {"a"}},
      {TSqlDialect::PostgreSQL, "/* a /* :b */ :c */ :d", "/* a /* :b */ :c */ $1", {"d"}},
      {TSqlDialect::Ado, "/* a /* :b */ :c */ :d", "/* a /* :b */ ? */ ?", {"c", "d"}},
      // A PostgreSQL name ends at a cast; elsewhere "::" belongs to it.
      {TSqlDialect::PostgreSQL, "SELECT :a::text, ''::date, :b", "SELECT $1::text, ''::date, $2", {"a", "b"}},
      {TSqlDialect::Ado, "SELECT :a::text, :b", "SELECT ?, ?", {"a::text", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<WideString> names;
    EXPECT_EQ(U8(PreprocessSQL(W(c.sql), names, false, c.dialect)), c.rewritten);
    EXPECT_EQ(names, Wide(c.names));
  }
}

// The third argument decides what a repeated name does. With true it raises, comparing names
// without regard to case and reporting the later spelling, here A after a. With false each
// occurrence keeps its own entry and its own marker, so PostgreSQL gets $1 and $2 for the same
// name and a value has to be supplied for both.
TEST(PreprocessSQL, Duplicates) {
  std::vector<WideString> names;
  try {
    PreprocessSQL(u"x = :a, y = :A", names, true);
    // Reached only when nothing was raised; it ends the test there, before the checks below use
    // the list.
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"PreprocessSQL - Duplicated ParamName[A]");
  }
  EXPECT_EQ(PreprocessSQL(u"x = :a, y = :a", names, false), u"x = ?, y = ?");
  EXPECT_EQ(names, (std::vector<WideString>{u"a", u"a"}));
  EXPECT_EQ(PreprocessSQL(u"x = :a, y = :a", names, false, TSqlDialect::PostgreSQL), u"x = $1, y = $2");
  EXPECT_EQ(names.size(), 2u);
}

TEST(PreprocessSQL, ShortTextIsEmptyForDollarMarkers) {
  // The list starts with an old entry so that the check below can tell a cleared list from one
  // left untouched. For the two-character text ":a" the "$n" path returns an empty statement and
  // no names, while the "?" path converts the same text normally.
  std::vector<WideString> names{u"old"};
  EXPECT_EQ(PreprocessSQL(u":a", names, true, TSqlDialect::PostgreSQL), u"");
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(PreprocessSQL(u":a", names, true), u"?");
  EXPECT_EQ(names.size(), 1u);
}

// The size shows up only in the VARCHAR words, for ftString and ftGuid; the other types are asked
// with 0 and give a bare word. Several types share a word with a wider meaning, such as INTEGER
// for a boolean and FLOAT for ftFMTBcd.
TEST(FieldTypeToSQL, Words) {
  EXPECT_EQ(FieldTypeToSQL(ftString, 30), u"VARCHAR(30)");
  EXPECT_EQ(FieldTypeToSQL(ftGuid, 38), u"VARCHAR(38)");
  EXPECT_EQ(FieldTypeToSQL(ftVariant, 0), u"Variant");
  EXPECT_EQ(FieldTypeToSQL(ftGraphic, 0), u"BLOB");
  EXPECT_EQ(FieldTypeToSQL(ftBoolean, 0), u"INTEGER");
  EXPECT_EQ(FieldTypeToSQL(ftLargeint, 0), u"INT64");
  EXPECT_EQ(FieldTypeToSQL(ftFMTBcd, 0), u"FLOAT");
  EXPECT_EQ(FieldTypeToSQL(ftCurrency, 0), u"MONEY");
  EXPECT_EQ(FieldTypeToSQL(ftTimeStamp, 0), u"DATE");
  EXPECT_EQ(FieldTypeToSQL(ftFmtMemo, 0), u"MEMO");
  EXPECT_EQ(FieldTypeToSQL(ftUnknown, 0), u"Unknown");
  EXPECT_EQ(FieldTypeToSQL(ftIDispatch, 0), u"IDispatch");
  // Pins the number behind the enumerator: adding or removing one before it would shift the value
  // and fail here.
  EXPECT_EQ(int(ftFMTBcd), 37);
}

// MEMO and VARCHAR(10) both come back as Text, so a word with a length in parentheses needs no
// stripping by the caller.
TEST(ParamKindOfTypeWord, OnlyFiveWordsAreTyped) {
  EXPECT_EQ(ParamKindOfTypeWord(u"INT64"), TParamKind::Int64);
  EXPECT_EQ(ParamKindOfTypeWord(u"DATE"), TParamKind::Date);
  EXPECT_EQ(ParamKindOfTypeWord(u"MEMO"), TParamKind::Text);
  EXPECT_EQ(ParamKindOfTypeWord(u"VARCHAR(10)"), TParamKind::Text);
}

// An empty search text leaves the input unchanged rather than matching everywhere, and case is
// ignored beyond ASCII too, so É matches é.
TEST(ReplaceAllText, CaseInsensitive) {
  EXPECT_EQ(ReplaceAllText(u"a;B;c", u";", u","), u"a,B,c");
  EXPECT_EQ(ReplaceAllText(u"Hello hELLo", u"hello", u"x"), u"x x");
  // The search resumes after each match and does not look at the replacement again: "aa" at
  // position 0 becomes "b", one "a" is left, and the result is "ba".
  EXPECT_EQ(ReplaceAllText(u"aaa", u"aa", u"b"), u"ba");
  EXPECT_EQ(ReplaceAllText(u"abc", u"", u"x"), u"abc");
  EXPECT_EQ(ReplaceAllText(u"", u"a", u"x"), u"");
  EXPECT_EQ(ReplaceAllText(u"éÉ", u"é", u"e"), u"ee");
}

}  // namespace

namespace {

// This overload fills a string list with "name=" items. The old item is dropped first, each value
// starts empty, and the names can then be looked up in any case: B is found at index 1 although it
// was written as b.
TEST(PreprocessSQL, FillsNameItems) {
  TWideStrings params;
  params.Add(u"stale=1");
  EXPECT_EQ(PreprocessSQL(u"x = :a and y = :b", params, true), u"x = ? and y = ?");
  EXPECT_EQ(params.GetCommaText(), u"a=,b=");
  EXPECT_EQ(params.IndexOfName(u"B"), 1);
}

// Field names may be separated by semicolons or commas, even mixed, and come out joined by a comma
// and a space. Of the options, ixUnique and ixDescending each add a word, in that order, while
// ixPrimary adds none of its own: all three together give UNIQUE DESCENDING.
TEST(BuildCreateIndexSQL, Texts) {
  EXPECT_EQ(BuildCreateIndexSQL(u"T", u"IX", u"A", 0), u"CREATE INDEX IX ON T(A)");
  EXPECT_EQ(BuildCreateIndexSQL(u"T", u"IX", u"A;B", ixUnique), u"CREATE UNIQUE INDEX IX ON T(A, B)");
  EXPECT_EQ(BuildCreateIndexSQL(u"T", u"PK", u"A,B;C", ixPrimary | ixUnique | ixDescending),
            u"CREATE UNIQUE DESCENDING INDEX PK ON T(A, B, C)");
  EXPECT_EQ(BuildCreateIndexSQL(u"T", u"IX", u"\"First Name\";B", 0), u"CREATE INDEX IX ON T(First Name, B)");
}

}  // namespace
